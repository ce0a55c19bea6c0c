// Base of a joinable POSIX thread that repeats its execute() until stopped.
#pragma once

#include <atomic>
#include <memory>
#include <pthread.h>

#include "vivizu/Lock.h"
#include "vivizu/Semaphore.h"

namespace vivizu {

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;

    // 0, 16 when running already, else an error number or a PosixError status.
    [[nodiscard]] unsigned int start(bool waitForStart);
    void stop();
    bool isRunning();
    [[nodiscard]] bool setPriority(int priority);
    int getPriority() const { return mPriority; }
    bool isCurrentThread() const;
    // Joins the thread when one was started and not yet joined; 0 when there is none.
    [[nodiscard]] int wait(int msec);

protected:
    // One pass of work; false ends the thread.
    virtual bool execute();
    // stop() was called: the current pass is the last one.
    bool stopRequested() const { return mStop; }

private:
    static void* body(void* self);
    bool applyPriority();

    pthread_t mHandle;
    std::unique_ptr<Semaphore> mStartSemaphore;
    mutable MutexLock mStateLock;
    int mPriority;
    bool mRunning;
    std::atomic<bool> mStop;
    // A created thread that nobody joined yet; joined even after it ended on its own.
    bool mJoinable;
    bool mJoining;
};

} // namespace vivizu
