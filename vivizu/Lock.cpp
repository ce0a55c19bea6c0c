/*
 * Wraps a recursive pthread mutex and turns each failing pthread call it checks into an exception,
 * so lock and unlock either return 0 or throw.
 */
#include "vivizu/Lock.h"

#include "vivizu/VivIzuError.h"

namespace vivizu {

MutexLock::MutexLock() : mMutex()
{
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0) {
        throw PosixError(rc);
    }
    rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutex_init(&mMutex, &attributes);
    }
    // Done before rc is examined, because a constructor that throws runs no destructor to release
    // the attributes.
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) {
        throw PosixError(rc);
    }
}

MutexLock::~MutexLock()
{
    pthread_mutex_destroy(&mMutex);
}

int MutexLock::lock()
{
    int const rc = pthread_mutex_lock(&mMutex);
    if (rc != 0) {
        throw LockError(rc);
    }
    return 0;
}

int MutexLock::unlock()
{
    int const rc = pthread_mutex_unlock(&mMutex);
    if (rc != 0) {
        throw UnlockError(rc);
    }
    return 0;
}

} // namespace vivizu
