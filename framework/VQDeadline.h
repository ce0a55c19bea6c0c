// Absolute deadlines on a given clock, for the timed waits of pthreads and
// clock_nanosleep.
#pragma once

#include <time.h>

inline timespec VQDeadlineAfter(clockid_t clock, unsigned long milliseconds)
{
    timespec deadline{};
    (void)clock_gettime(clock, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000UL);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000UL) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// The moment so many milliseconds before deadline, on its clock.
inline timespec VQDeadlineBefore(timespec deadline, unsigned long milliseconds)
{
    deadline.tv_sec -= static_cast<time_t>(milliseconds / 1000UL);
    deadline.tv_nsec -= static_cast<long>(milliseconds % 1000UL) * 1000000L;
    if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000L;
    }
    return deadline;
}

// Whether deadline a comes no later than b, both on one clock.
inline bool VQDeadlineNotAfter(timespec const& a, timespec const& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// The earlier of two deadlines on one clock.
inline timespec VQDeadlineEarlier(timespec const& a, timespec const& b)
{
    return VQDeadlineNotAfter(a, b) ? a : b;
}

// The deadline, taken on the same clock, has come.
inline bool VQDeadlinePassed(clockid_t clock, timespec const& deadline)
{
    timespec now{};
    (void)clock_gettime(clock, &now);
    return VQDeadlineNotAfter(deadline, now);
}
