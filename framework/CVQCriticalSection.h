// A process-private, non-recursive lock for data one thread holds briefly.
#pragma once

#include "framework/VQDeadline.h"

#include <pthread.h>
#include <time.h>

class CVQCriticalSection {
public:
    // Statically initialised, so a global critical section is usable before
    // any constructor of its unit has run.
    constexpr CVQCriticalSection() noexcept : mMutex(PTHREAD_MUTEX_INITIALIZER) {}
    ~CVQCriticalSection() { (void)pthread_mutex_destroy(&mMutex); }
    CVQCriticalSection(const CVQCriticalSection&) = delete;
    CVQCriticalSection& operator=(const CVQCriticalSection&) = delete;

    void lock() { (void)pthread_mutex_lock(&mMutex); }
    void unlock() { (void)pthread_mutex_unlock(&mMutex); }
    // Waits at most the given time; true when the section is held then. For the one
    // caller that must not wait on whoever holds it (the process ending on a lost bus).
    // The deadline is on the monotonic clock, so a step of the wall clock during the
    // wait does not change how long it is. The section is asked for again every
    // millisecond rather than waited for with pthread_mutex_clocklock: ThreadSanitizer
    // does not see that call take the lock, and the one caller waits once in the
    // process's life.
    [[nodiscard]] bool lockWithin(unsigned int milliseconds)
    {
        timespec const deadline = VQDeadlineAfter(CLOCK_MONOTONIC, milliseconds);
        for (;;) {
            if (pthread_mutex_trylock(&mMutex) == 0) {
                return true;
            }
            if (VQDeadlinePassed(CLOCK_MONOTONIC, deadline)) {
                return false;
            }
            timespec const next = VQDeadlineEarlier(VQDeadlineAfter(CLOCK_MONOTONIC, 1), deadline);
            (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

private:
    pthread_mutex_t mMutex;
};
