// Locking primitives of the engine: a recursive process-private mutex and its scoped guard.
#pragma once

#include <pthread.h>

namespace vivizu {

// Callers hold a lock through ScopedLock, which locks in its constructor and unlocks in its
// destructor, working on the ILockable interface that MutexLock implements.
class ILockable {
public:
    virtual ~ILockable() = default;
    virtual int lock() = 0;
    virtual int unlock() = 0;
};

class MutexLock : public ILockable {
public:
    MutexLock();
    ~MutexLock() override;
    MutexLock(MutexLock const&) = delete;
    MutexLock& operator=(MutexLock const&) = delete;

    int lock() override;
    int unlock() override;

private:
    pthread_mutex_t mMutex;
};

class ScopedLock {
public:
    explicit ScopedLock(ILockable& lockable) : mLockable(lockable) { mLockable.lock(); }
    // unlock may throw; a destructor is noexcept by default, which would turn that exception into
    // std::terminate.
    ~ScopedLock() noexcept(false) { mLockable.unlock(); }
    ScopedLock(ScopedLock const&) = delete;
    ScopedLock& operator=(ScopedLock const&) = delete;

private:
    ILockable& mLockable;
};

} // namespace vivizu
