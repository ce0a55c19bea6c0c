// A process-private, non-recursive lock for data one thread holds briefly.
#pragma once

#include <pthread.h>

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

private:
    pthread_mutex_t mMutex;
};
