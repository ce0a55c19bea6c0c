// A process-private, non-recursive lock for data one thread holds briefly.
#pragma once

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
        timespec deadline{};
        (void)clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000U);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000U) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        return pthread_mutex_timedlock(&mMutex, &deadline) == 0;
    }

private:
    pthread_mutex_t mMutex;
};
