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
    [[nodiscard]] bool lockWithin(unsigned int milliseconds)
    {
        timespec const deadline = VQDeadlineAfter(CLOCK_REALTIME, milliseconds);
        return pthread_mutex_timedlock(&mMutex, &deadline) == 0;
    }

private:
    pthread_mutex_t mMutex;
};
