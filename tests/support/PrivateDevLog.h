// A system logger of the test's own that a child sees as its /dev/log: the child runs in
// a mount namespace of its own (unshare) whose /dev holds every entry of the machine's
// /dev and, as log, the test's socket. The test decides whether the logger reads (a
// datagram socket it does not read, a stream listener whose backlog is full, as a stalled
// or restarting journal would be). Needs root for the namespace; ok() tells. One test
// thread uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class FullListenQueue;

class PrivateDevLog {
public:
    enum class Kind { Datagram, Stream };

    explicit PrivateDevLog(Kind kind);
    ~PrivateDevLog();
    PrivateDevLog(PrivateDevLog const&) = delete;
    PrivateDevLog& operator=(PrivateDevLog const&) = delete;

    // False, with the reason in why(), when no process can be given a /dev/log here.
    bool ok() const { return mWhy.empty(); }
    std::string const& why() const { return mWhy; }

    // The command line that runs a program (appended to it) with the socket as /dev/log.
    std::vector<std::string> launcher() const;

    // Stream only: the logger goes and comes back at its path (a restarting journal), the
    // new listener's backlog full of the test's own connections, so that the next
    // connection is refused at once; the lines read so far stay.
    bool restartWithFullBacklog();
    // Reads, without waiting, whatever the logger holds (accepting the connections waiting
    // for it, the test's own included); every line received so far, oldest first.
    std::vector<std::string> const& read();

private:
    bool listen();
    // A stream connection and its line not yet ended by its NUL.
    struct Connection {
        int fd;
        std::string partial;
    };
    void readFrom(int fd, std::string* partial);

    Kind mKind;
    std::string mDir;
    int mFd = -1;
    std::vector<Connection> mConnections;
    std::unique_ptr<FullListenQueue> mFillers; // the test's own connections
    std::vector<std::string> mLines;
    std::string mWhy;
};

} // namespace testsupport
