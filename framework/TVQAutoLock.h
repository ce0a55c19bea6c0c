// The scoped lock for CVQCriticalSection and CVQMutex.
#pragma once

template <class Lock>
class TVQAutoLock {
public:
    explicit TVQAutoLock(Lock& lock) : mLock(lock) { mLock.lock(); }
    ~TVQAutoLock() { mLock.unlock(); }
    TVQAutoLock(const TVQAutoLock&) = delete;
    TVQAutoLock& operator=(const TVQAutoLock&) = delete;

private:
    Lock& mLock;
};
