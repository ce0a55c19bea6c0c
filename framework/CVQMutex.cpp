/*
 * Sets up and tears down POSIX mutexes, both for CVQMutex and for a pthread_mutex_t the caller
 * owns. The class only forwards to the two helpers, where a failed set-up, first lock or
 * destruction raises a cheap assertion instead of returning an error.
 */
#include "framework/CVQMutex.h"

#include "framework/CVQAsserter.h"

namespace VQMutexAccess {

void create(pthread_mutex_t& mutex, bool startUnlocked, bool processShared, bool recursive)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    // The chain stops at the first failing call, so the mutex is initialised only once both
    // attributes are set.
    bool ok =
        pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
        pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT) == 0 &&
        pthread_mutex_init(&mutex, &attr) == 0;
    (void)pthread_mutexattr_destroy(&attr);
    if (!ok) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    if (!startUnlocked && pthread_mutex_lock(&mutex) != 0) {
        doCheapAssert(__LINE__, __FILE__);
    }
}

void destroy(pthread_mutex_t& mutex)
{
    if (pthread_mutex_destroy(&mutex) != 0) {
        doCheapAssert(__LINE__, __FILE__);
    }
}

} // namespace VQMutexAccess

CVQMutex::CVQMutex(bool startUnlocked, RecursionMode mode)
{
    VQMutexAccess::create(mMutex, startUnlocked, false, mode == Recursive);
}

CVQMutex::~CVQMutex()
{
    VQMutexAccess::destroy(mMutex);
}
