// The timer service's owners going: a listener that is unregistered while its
// call runs is not freed under that call, and the thread is ended and reaped
// by the one who started it.
#include "app/core/CSimpleTimer.h"
#include "app/core/CSimpleTimerService.h"
#include "framework/CVQThreadCtrl.h"
#include "tests/app/core/CoreTestSupport.h"
#include "tests/support/ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <functional>
#include <thread>

namespace {

// The timer threads of this process ("SimpleTimerServiceThread", cut by the kernel).
int timerThreads()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.' && coretest::threadName(std::atoi(e->d_name)) == "SimpleTimerServ")
            ++count;
    }
    closedir(dir);
    return count;
}

// Counts its calls; what a test waits for.
class Counter : public ISimpleTimerListener {
public:
    void processTimerEvent(int const*) override
    {
        {
            auto lock = mMonitor.lock();
            ++mCalls;
        }
        mMonitor.notify();
    }
    bool waitForCalls(int n)
    {
        return mMonitor.waitFor([&] { return mCalls >= n; });
    }
    coretest::Monitor mMonitor;
    int mCalls = 0;
};

// A timer as the station engine keeps one: a member variable holds the handle
// and the pulse carries that member's address.
struct TimerSlot {
    int* handle = nullptr;
    void create(ISimpleTimerListener& listener)
    {
        CSimpleTimerService* service = CSimpleTimerService::getMe();
        handle = CSimpleTimer::createTimer(service->getChannelId(), CSimpleTimerService::kTimerPulseCode, &handle);
        EXPECT_TRUE(service->registerTimer(handle, listener));
    }
};

// What the listener under test and the thread that lets go of it share; it
// outlives both.
struct Shared {
    std::atomic<bool> entered{false};
    std::atomic<int> unregisteringTid{0};
    std::atomic<bool> unregistered{false};
    std::atomic<bool> callEnded{false};
    std::atomic<bool> callEndedWhenUnregistered{false};
};

// Holds its first call until the thread letting go of it has come back or
// waits, then goes on using its own state.
class HeldListener : public ISimpleTimerListener {
public:
    explicit HeldListener(Shared& shared) : mShared(shared) {}
    void processTimerEvent(int const*) override
    {
        if (mCalls++ != 0)
            return;
        mShared.entered = true;
        EXPECT_TRUE(testsupport::eventually([&] {
            int const tid = mShared.unregisteringTid.load();
            return mShared.unregistered.load() || (tid != 0 && testsupport::threadSleeps(tid));
        }));
        mTrail.push_back(mCalls);
        mShared.callEnded = true;
    }

private:
    Shared& mShared;
    int mCalls = 0;
    std::vector<int> mTrail;
};

class SimpleTimerTeardown : public ::testing::Test {
protected:
    void SetUp() override
    {
        mService = CSimpleTimerService::getMe();
        ASSERT_GT(mService->getChannelId(), 0);
        mService->start();
    }
    void TearDown() override
    {
        mService->stopAndJoin();
        CSimpleTimerService::releaseMe();
    }
    // Runs meanwhile once another timer has ticked a few times on the same thread
    // (so the thread has gone past every pulse sent before); the ticker's call under
    // way, if any, ends before the ticker goes.
    void whileAnotherTicks(std::function<void()> const& meanwhile)
    {
        Counter ticker;
        TimerSlot other;
        other.create(ticker);
        CSimpleTimer::setTimer(other.handle, 2);
        EXPECT_TRUE(ticker.waitForCalls(5));
        meanwhile();
        EXPECT_TRUE(mService->unregisterTimer(other.handle));
        CSimpleTimer::destroyTimer(other.handle);
    }
    CSimpleTimerService* mService = nullptr;
};

// Another thread unregisters the listener and deletes it while the timer
// thread is inside its call; the timer keeps expiring afterwards.
TEST_F(SimpleTimerTeardown, UnregisterWaitsForTheCallUnderWayThenNothingIsCalled)
{
    Shared shared;
    auto* listener = new HeldListener(shared);
    TimerSlot held;
    held.create(*listener);
    CSimpleTimer::setTimer(held.handle, 1);
    ASSERT_TRUE(testsupport::eventually([&] { return shared.entered.load(); }));

    std::thread owner([&] {
        shared.unregisteringTid = CVQThreadCtrl::getCurrentThreadId();
        EXPECT_TRUE(mService->unregisterTimer(held.handle));
        shared.callEndedWhenUnregistered = shared.callEnded.load();
        shared.unregistered = true;
        delete listener;
    });
    owner.join();
    EXPECT_TRUE(shared.callEndedWhenUnregistered.load());

    // The held timer, still armed every millisecond, reaches nobody while
    // another one ticks on the same thread.
    whileAnotherTicks([&] {
        EXPECT_FALSE(mService->unregisterTimer(held.handle));
        // Between calls a null handle, which no call is for, is refused at once.
        EXPECT_FALSE(mService->unregisterTimer(nullptr));
        CSimpleTimer::destroyTimer(held.handle);
    });
}

// A listener that unregisters itself inside its own call does not wait for
// that call, and hears nothing after it.
TEST_F(SimpleTimerTeardown, UnregisterFromInsideTheCallReturnsAtOnce)
{
    class SelfRemoving : public ISimpleTimerListener {
    public:
        void processTimerEvent(int const* timer) override
        {
            mResult = CSimpleTimerService::getMe()->unregisterTimer(timer);
            mCounter.processTimerEvent(timer);
        }
        bool mResult = false;
        Counter mCounter;
    } listener;
    TimerSlot slot;
    slot.create(listener);
    CSimpleTimer::setTimer(slot.handle, 1);
    ASSERT_TRUE(listener.mCounter.waitForCalls(1));

    whileAnotherTicks([] {});
    CSimpleTimer::destroyTimer(slot.handle);
    auto lock = listener.mCounter.mMonitor.lock();
    EXPECT_EQ(listener.mCounter.mCalls, 1);
    EXPECT_TRUE(listener.mResult);
}

// stopAndJoin leaves no timer thread behind at its return, whether the thread
// ran, never started or was joined already; one that never started leaves
// nothing behind that would end the next thread.
TEST(SimpleTimerStopAndJoin, EndsAndReapsTheThreadItStarted)
{
    CSimpleTimerService* service = CSimpleTimerService::getMe();
    service->stopAndJoin();
    EXPECT_EQ(timerThreads(), 0);

    service->start();
    Counter counter;
    TimerSlot slot;
    slot.create(counter);
    CSimpleTimer::setTimer(slot.handle, 1);
    ASSERT_TRUE(counter.waitForCalls(3));
    EXPECT_EQ(timerThreads(), 1);

    service->stopAndJoin();
    EXPECT_EQ(timerThreads(), 0);
    EXPECT_FALSE(service->isRunning());
    service->stopAndJoin();
    CSimpleTimer::clearTimer(slot.handle);
    CSimpleTimerService::releaseMe();
    EXPECT_NE(CSimpleTimerService::getMe(), nullptr);
}

} // namespace
