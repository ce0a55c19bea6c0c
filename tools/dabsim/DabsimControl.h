// dabsim's control socket: a Unix stream socket at the given path taking one
// JSON command per line and answering each with one JSON line (the commands
// are listed in README.md). One thread of its own serves every connection;
// commands run one at a time on it. The socket file is removed on close.
#pragma once

#include "tools/dabsim/DabsimTuner.h"

#include <string>
#include <thread>

namespace dabsim {

class ControlServer {
public:
    explicit ControlServer(Tuner& tuner) : mTuner(tuner) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds and listens (the path must not exist yet; the socket is private
    // to the user) and starts the thread; false with errno on failure.
    bool open(const std::string& path);
    void close();

    // One command line to its answer line (without the newline).
    std::string handle(const std::string& line);

private:
    void run();

    Tuner& mTuner;
    std::string mPath;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
};

} // namespace dabsim
