/*
 * Keeps deadlines as absolute times, so that a wait woken early works out what is left and goes on
 * without growing longer.
 */
#include "platform/QnxIoWait.h"
#include "platform/QnxMsg.h"

#include <poll.h>
#include <unistd.h>

namespace qnx {

uint64_t clockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool waitFd(int fd, short events, const Deadline& deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        timespec ts{};
        timespec* tsp = nullptr;
        if (deadline) {
            const uint64_t now = clockNs();
            // The unsigned difference would wrap once the deadline has passed; 0 instead makes
            // ppoll look once, so an event already there still counts.
            const uint64_t left = now >= *deadline ? 0 : *deadline - now;
            ts = {time_t(left / 1000000000u), long(left % 1000000000u)};
            tsp = &ts;
        }
        const int n = ::ppoll(&p, 1, tsp, nullptr);
        if (n > 0)
            return true;
        if (n == 0 && deadline && clockNs() >= *deadline)
            return false;
        // Woken before the deadline (coarse timer) or by a signal: wait again.
    }
}

Deadline takeDeadline(unsigned states)
{
    uint64_t deadline = 0;
    // A deadline of 0 is one that has passed, not a missing one.
    if (takeKernelTimeout(states, &deadline))
        return deadline;
    return std::nullopt;
}

void Fd::reset(int fd)
{
    // The old descriptor is closed first, so fd must not be the one already held.
    if (mFd >= 0)
        ::close(mFd);
    mFd = fd;
}

} // namespace qnx
