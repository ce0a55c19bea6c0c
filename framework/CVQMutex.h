// A POSIX mutex, recursive by default, with its creation helpers and the
// scoped helper that unlocks an already locked mutex early.
#pragma once

#include <pthread.h>

namespace VQMutexAccess {

// Initialises the mutex (process-shared and recursive as asked) and, when
// startUnlocked is false, locks it for the calling thread. Failures raise
// cheap assertions.
void create(pthread_mutex_t& mutex, bool startUnlocked, bool processShared, bool recursive);
void destroy(pthread_mutex_t& mutex);

} // namespace VQMutexAccess

class CVQMutex {
public:
    enum RecursionMode {
        Recursive = 0,
        NonRecursive = 1,
    };

    explicit CVQMutex(bool startUnlocked = true, RecursionMode mode = Recursive);
    ~CVQMutex();
    CVQMutex(const CVQMutex&) = delete;
    CVQMutex& operator=(const CVQMutex&) = delete;

    void lock() { (void)pthread_mutex_lock(&mMutex); }
    void unlock() { (void)pthread_mutex_unlock(&mMutex); }
    // Locks only when that needs no wait; true when the mutex is held then.
    [[nodiscard]] bool tryLock() { return pthread_mutex_trylock(&mMutex) == 0; }

private:
    pthread_mutex_t mMutex;
};

// Holds a locked mutex; unlock() releases it once, the end of the scope
// releases it only when unlock() was not called.
template <class Lock = CVQMutex>
class TVQAutoUnLocker {
public:
    explicit TVQAutoUnLocker(Lock* locked) : mLock(locked) {}
    ~TVQAutoUnLocker() { unlock(); }
    TVQAutoUnLocker(const TVQAutoUnLocker&) = delete;
    TVQAutoUnLocker& operator=(const TVQAutoUnLocker&) = delete;

    void unlock()
    {
        if (mLock != nullptr) {
            mLock->unlock();
            mLock = nullptr;
        }
    }

private:
    Lock* mLock;
};
