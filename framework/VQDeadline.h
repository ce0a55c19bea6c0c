// An absolute deadline a number of milliseconds from now on a given clock, for the
// timed waits of pthreads and clock_nanosleep.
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
