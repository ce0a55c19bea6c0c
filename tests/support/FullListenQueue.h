// A listening Unix socket whose server takes no connections (a stopped process)
// with its queue of pending connections filled: the next connect waits for room.
// The connections are made without waiting and stay open until the object goes.
// Header only; one test thread uses it.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

class FullListenQueue {
public:
    explicit FullListenQueue(std::string const& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        for (;;) {
            int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                break;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                mFull = errno == EAGAIN;
                ::close(fd);
                break;
            }
            mFds.push_back(fd);
        }
    }
    ~FullListenQueue()
    {
        for (int fd : mFds) {
            ::close(fd);
        }
    }
    FullListenQueue(FullListenQueue const&) = delete;
    FullListenQueue& operator=(FullListenQueue const&) = delete;

    // The queue took connections and then refused one for want of room.
    bool full() const { return mFull && !mFds.empty(); }

private:
    std::vector<int> mFds;
    bool mFull = false;
};

} // namespace testsupport
