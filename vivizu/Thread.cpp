#include "vivizu/Thread.h"

#include <cerrno>
#include <sched.h>

#include "vivizu/VivIzuError.h"

namespace vivizu {

namespace {

constexpr int kDefaultPriority = 10;
constexpr int kMinPriority = 8;
constexpr int kMaxPriority = 22;

bool isRealTime(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Linux gives ordinary threads no priority of their own; they count as the default.
int currentPriority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || !isRealTime(policy)) {
        return kDefaultPriority;
    }
    return param.sched_priority;
}

} // namespace

Thread::Thread()
    : mHandle(),
      mStartSemaphore(new Semaphore(0)),
      mStateLock(),
      mPriority(currentPriority()),
      mRunning(false),
      mStop(false),
      mJoinable(false),
      mJoining(false)
{
}

Thread::~Thread()
{
    stop();
    (void)wait(-1);
}

bool Thread::execute()
{
    return false;
}

unsigned int Thread::start(bool waitForStart)
{
    try {
        ScopedLock guard(mStateLock);
        mStop = false;
        if (mRunning) {
            return 16;
        }
        if (mJoinable) {
            // The previous run ended on its own; collect it before starting anew.
            pthread_join(mHandle, nullptr);
            mJoinable = false;
        }
        pthread_t handle;
        int const rc = pthread_create(&handle, nullptr, &Thread::body, this);
        if (rc != 0) {
            return static_cast<unsigned int>(rc);
        }
        mHandle = handle;
        mJoinable = true;
        (void)applyPriority();
        if (waitForStart) {
            mStartSemaphore->wait();
            mRunning = true;
        }
        return 0;
    } catch (PosixError const& error) {
        return error.mStatus;
    }
}

void* Thread::body(void* self)
{
    Thread* const thread = static_cast<Thread*>(self);
    try {
        // The starter waits on the semaphore while holding the state lock: post first.
        thread->mStartSemaphore->post();
        {
            ScopedLock guard(thread->mStateLock);
            thread->mRunning = true;
        }
        while (!thread->mStop) {
            if (!thread->execute()) {
                break;
            }
        }
        ScopedLock guard(thread->mStateLock);
        thread->mRunning = false;
        thread->mStartSemaphore.reset(new Semaphore(0));
    } catch (std::exception const&) {
        // Nothing can be reported from here; the thread just ends.
    }
    return nullptr;
}

void Thread::stop()
{
    mStop = true;
}

bool Thread::isRunning()
{
    ScopedLock guard(mStateLock);
    return mRunning;
}

bool Thread::setPriority(int priority)
{
    if (priority < kMinPriority || priority > kMaxPriority) {
        return false;
    }
    ScopedLock guard(mStateLock);
    mPriority = priority;
    return mRunning ? applyPriority() : true;
}

bool Thread::applyPriority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(mHandle, &policy, &param) != 0) {
        return false;
    }
    if (!isRealTime(policy)) {
        // The value is only recorded: ordinary Linux threads cannot carry it.
        return true;
    }
    param.sched_priority = mPriority;
    return pthread_setschedparam(mHandle, policy, &param) == 0;
}

bool Thread::isCurrentThread() const
{
    ScopedLock guard(mStateLock);
    return mJoinable && pthread_equal(mHandle, pthread_self()) != 0;
}

int Thread::wait(int /*msec*/)
{
    pthread_t handle;
    {
        ScopedLock guard(mStateLock);
        if (!mJoinable || mJoining) {
            return 0;
        }
        mJoining = true;
        handle = mHandle;
    }
    // The handle stays valid while joining, so the thread still recognises itself
    // (and its blocking-call guard holds) until it has really ended.
    int const rc = pthread_join(handle, nullptr);
    ScopedLock guard(mStateLock);
    mJoining = false;
    mJoinable = false;
    return rc;
}

} // namespace vivizu
