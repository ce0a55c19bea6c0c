// Pieces shared by the stand-ins that wait on descriptors: an owned descriptor,
// the monotonic clock in ns and a wait that signals never cut short.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace qnx {

// An absolute CLOCK_MONOTONIC time in ns, or none for "wait for ever".
using Deadline = std::optional<uint64_t>;

uint64_t clockNs(clockid_t clock = CLOCK_MONOTONIC);

// Waits until fd reports one of events (or an error or hang-up). False once
// the deadline has passed; a signal never ends the wait.
bool waitFd(int fd, short events, const Deadline& deadline);

// The calling thread's armed time-out, if it covers one of the states; any
// armed time-out is consumed.
Deadline takeDeadline(unsigned states);

// Owns one descriptor and closes it.
class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

} // namespace qnx
