// The timer service: periodic monotonic timers whose listeners all run on the
// one timer thread, and timers that stay silent once cleared.
#include "app/core/CSimpleTimer.h"
#include "app/core/CSimpleTimerService.h"
#include "framework/CVQThreadCtrl.h"
#include "platform/QnxMsg.h"
#include "tests/app/core/CoreTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

using coretest::monoNs;
using testsupport::ChildProcess;

namespace {

// Records every call with its time and thread; may block a call until released.
class Recorder : public ISimpleTimerListener {
public:
    struct Call {
        int const* timer;
        uint64_t atNs;
        int tid;
    };

    void processTimerEvent(int const* timer) override
    {
        auto lock = mMonitor.lock();
        mCalls.push_back({timer, monoNs(), CVQThreadCtrl::getCurrentThreadId()});
        mMonitor.notify();
        if (mOnCall)
            mOnCall(timer, lock);
    }

    size_t count(int const* timer)
    {
        auto lock = mMonitor.lock();
        return countLocked(timer);
    }
    bool waitForCalls(int const* timer, size_t n)
    {
        return mMonitor.waitFor([&] { return countLocked(timer) >= n; });
    }
    std::vector<Call> calls()
    {
        auto lock = mMonitor.lock();
        return mCalls;
    }

    coretest::Monitor mMonitor;
    // Runs on the timer thread with the recorder's lock held.
    std::function<void(int const*, std::unique_lock<std::mutex>&)> mOnCall;

private:
    size_t countLocked(int const* timer) const
    {
        size_t n = 0;
        for (auto const& c : mCalls)
            n += c.timer == timer ? 1 : 0;
        return n;
    }
    std::vector<Call> mCalls;
};

// What the station engine does: a member holds each timer's handle and the
// pulse carries the member's address.
struct Owner {
    explicit Owner(ISimpleTimerListener& listener) : mListener(listener) {}
    int* add()
    {
        mHandles.push_back(nullptr);
        int*& slot = mHandles.back();
        slot = CSimpleTimer::createTimer(CSimpleTimerService::getMe()->getChannelId(),
                                         CSimpleTimerService::kTimerPulseCode, &slot);
        EXPECT_TRUE(CSimpleTimerService::getMe()->registerTimer(slot, mListener));
        return slot;
    }
    ISimpleTimerListener& mListener;
    std::deque<int*> mHandles; // stable addresses
};

// Ends the timer thread and waits for it, so that no listener call is still
// running when the test's listeners go away.
void quiesce()
{
    CSimpleTimerService* service = CSimpleTimerService::getMe();
    service->stop();
    EXPECT_TRUE(testsupport::eventually([&] { return !service->isRunning(); }));
    CSimpleTimerService::releaseMe();
}

class SimpleTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        mService = CSimpleTimerService::getMe();
        ASSERT_GT(mService->getChannelId(), 0);
        mService->start();
    }
    void TearDown() override { quiesce(); }
    CSimpleTimerService* mService = nullptr;
    Recorder mRecorder;
    Owner mOwner{mRecorder};
};

TEST_F(SimpleTimer, PeriodicTimersOnOneNamedThread)
{
    const struct {
        unsigned int ms;
    } periods[] = {{15}, {40}, {1}};
    std::vector<int*> timers;
    std::vector<uint64_t> armedAt;
    for (auto const& p : periods) {
        timers.push_back(mOwner.add());
        armedAt.push_back(monoNs());
        CSimpleTimer::setTimer(timers.back(), p.ms);
    }
    for (int* t : timers)
        ASSERT_TRUE(mRecorder.waitForCalls(t, 5));
    for (int* t : timers)
        CSimpleTimer::clearTimer(t);

    std::set<int> threads;
    std::map<int const*, int> nth;
    for (auto const& call : mRecorder.calls()) {
        threads.insert(call.tid);
        size_t i = 0;
        while (i < timers.size() && timers[i] != call.timer)
            ++i;
        ASSERT_LT(i, timers.size());
        // The k-th expiry of a periodic timer is never before k periods after arming.
        const int k = ++nth[call.timer];
        EXPECT_GE(call.atNs, armedAt[i] + uint64_t(k) * periods[i].ms * 1000000ull)
            << "period " << periods[i].ms << " call " << k;
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), CVQThreadCtrl::getCurrentThreadId());
    // Linux keeps 15 characters of "SimpleTimerServiceThread".
    EXPECT_EQ(coretest::threadName(*threads.begin()), "SimpleTimerServ");
}

TEST_F(SimpleTimer, TimerClearedInItsOwnCallbackStops)
{
    int* oneShot = mOwner.add();
    int* ticker = mOwner.add();
    mRecorder.mOnCall = [&](int const* timer, std::unique_lock<std::mutex>&) {
        if (timer == oneShot)
            CSimpleTimer::clearTimer(oneShot);
    };
    CSimpleTimer::setTimer(oneShot, 2);
    ASSERT_TRUE(mRecorder.waitForCalls(oneShot, 1));
    // Twenty of the one-shot's periods pass on the ticker.
    CSimpleTimer::setTimer(ticker, 4);
    ASSERT_TRUE(mRecorder.waitForCalls(ticker, 10));
    EXPECT_EQ(mRecorder.count(oneShot), 1u);

    // Armed again, it fires again.
    CSimpleTimer::setTimer(oneShot, 2);
    ASSERT_TRUE(mRecorder.waitForCalls(oneShot, 2));
    CSimpleTimer::clearTimer(ticker);
}

// Two timers expire together while the timer thread is held in a third
// timer's listener, so both pulses are queued at once; the first one's
// listener then holds the thread while the test changes the second timer,
// whose queued expiry belongs to the arming it replaced.
TEST_F(SimpleTimer, QueuedExpiryOfAClearedOrReArmedTimerIsDropped)
{
    enum class Change { eClear, eReArmLater };
    for (Change change : {Change::eClear, Change::eReArmLater}) {
        // Each case on a timer thread of its own (the previous one was ended).
        if (!CSimpleTimerService::getMe()->isRunning())
            CSimpleTimerService::getMe()->start();
        Recorder recorder;
        Owner owner(recorder);
        int* gate = owner.add();
        int* a = owner.add();
        int* b = owner.add();
        bool holdGate = true;
        int const* holder = nullptr; // the first of a and b to be called
        bool holdPair = true;
        recorder.mOnCall = [&](int const* timer, std::unique_lock<std::mutex>& lock) {
            if (timer == gate) {
                recorder.mMonitor.waitLocked(lock, [&] { return !holdGate; });
            } else if (holder == nullptr) {
                holder = timer;
                recorder.mMonitor.notify();
                recorder.mMonitor.waitLocked(lock, [&] { return !holdPair; });
            }
        };
        CSimpleTimer::setTimer(gate, 1);
        ASSERT_TRUE(recorder.waitForCalls(gate, 1));
        CSimpleTimer::clearTimer(gate);
        CSimpleTimer::setTimer(a, 1);
        CSimpleTimer::setTimer(b, 1);
        // Both deadlines pass while the thread is held.
        const uint64_t due = monoNs() + 3000000;
        while (monoNs() < due)
            std::this_thread::yield();
        {
            auto l = recorder.mMonitor.lock();
            holdGate = false;
        }
        recorder.mMonitor.notify();
        ASSERT_TRUE(recorder.mMonitor.waitFor([&] { return holder != nullptr; }));
        int* victim;
        {
            auto l = recorder.mMonitor.lock();
            victim = holder == a ? b : a;
        }
        if (change == Change::eClear)
            CSimpleTimer::clearTimer(victim);
        else
            CSimpleTimer::setTimer(victim, 60000);
        {
            auto l = recorder.mMonitor.lock();
            holdPair = false;
        }
        recorder.mMonitor.notify();
        // The holder goes on ticking behind the victim's queued pulse.
        int* survivor = victim == a ? b : a;
        ASSERT_TRUE(recorder.waitForCalls(survivor, 5));
        EXPECT_EQ(recorder.count(victim), 0u) << (change == Change::eClear ? "cleared" : "re-armed");
        CSimpleTimer::clearTimer(survivor);
        CSimpleTimer::clearTimer(victim);
        quiesce();
    }
}

TEST_F(SimpleTimer, PulsesThatNameNoRegisteredTimerCallNothing)
{
    int* ticker = mOwner.add();
    // A timer whose owner variable was set to 0.
    int* zeroed = nullptr;
    int* zeroedTimer = CSimpleTimer::createTimer(mService->getChannelId(), 1, &zeroed);
    ASSERT_TRUE(mService->registerTimer(zeroedTimer, mRecorder));
    // A timer nobody registered a listener for.
    int* unregistered = nullptr;
    unregistered = CSimpleTimer::createTimer(mService->getChannelId(), 1, &unregistered);
    // A timer pulsing with another code.
    int* otherCode = nullptr;
    otherCode = CSimpleTimer::createTimer(mService->getChannelId(), 5, &otherCode);
    ASSERT_TRUE(mService->registerTimer(otherCode, mRecorder));

    for (int* t : {zeroedTimer, unregistered, otherCode})
        CSimpleTimer::setTimer(t, 1);
    CSimpleTimer::setTimer(ticker, 5);
    ASSERT_TRUE(mRecorder.waitForCalls(ticker, 6));
    for (auto const& call : mRecorder.calls())
        EXPECT_EQ(call.timer, ticker);
    // The unregistered one gets its listener late and is then heard.
    ASSERT_TRUE(mService->registerTimer(unregistered, mRecorder));
    ASSERT_TRUE(mRecorder.waitForCalls(unregistered, 2));
    for (int* t : {zeroedTimer, unregistered, otherCode, ticker})
        CSimpleTimer::destroyTimer(t);
}

TEST_F(SimpleTimer, RegistrationRules)
{
    Recorder second;
    EXPECT_FALSE(mService->registerTimer(nullptr, mRecorder));
    int* timer = mOwner.add();
    ASSERT_TRUE(mService->registerTimer(timer, second));
    CSimpleTimer::setTimer(timer, 2);
    ASSERT_TRUE(second.waitForCalls(timer, 3));
    CSimpleTimer::clearTimer(timer);
    quiesce();
    EXPECT_EQ(mRecorder.count(timer), 0u);
}

TEST_F(SimpleTimer, OperationsOnUnknownHandlesDoNothing)
{
    int stray = 7;
    CSimpleTimer::setTimer(&stray, 1);
    CSimpleTimer::clearTimer(&stray);
    CSimpleTimer::destroyTimer(&stray);
    CSimpleTimer::destroyTimer(nullptr);
    CSimpleTimer::setTimer(nullptr, 1);
    EXPECT_EQ(stray, 7);

    // A destroyed timer stays silent, even when its old handle is armed again.
    int* timer = mOwner.add();
    int* ticker = mOwner.add();
    CSimpleTimer::setTimer(timer, 1);
    ASSERT_TRUE(mRecorder.waitForCalls(timer, 1));
    int* const old = timer;
    CSimpleTimer::destroyTimer(timer);
    const size_t calls = mRecorder.count(old);
    CSimpleTimer::setTimer(old, 1);
    CSimpleTimer::setTimer(ticker, 3);
    ASSERT_TRUE(mRecorder.waitForCalls(ticker, 5));
    // At most the call that was under way when it was destroyed.
    EXPECT_LE(mRecorder.count(old), calls + 1);
    CSimpleTimer::clearTimer(ticker);
}

TEST_F(SimpleTimer, StopAndRelease)
{
    const int channel = mService->getChannelId();
    // Running: release leaves the instance alone.
    CSimpleTimerService::releaseMe();
    EXPECT_EQ(CSimpleTimerService::getMe(), mService);
    EXPECT_EQ(mService->getChannelId(), channel);

    mService->stop();
    ASSERT_TRUE(testsupport::eventually([&] { return !mService->isRunning(); }));
    CSimpleTimerService::releaseMe();
    // A new instance with a channel of its own.
    CSimpleTimerService* fresh = CSimpleTimerService::getMe();
    EXPECT_NE(fresh->getChannelId(), channel);
    EXPECT_FALSE(fresh->isRunning());
}

TEST(SimpleTimerForeign, PulsesOfAnotherProcessAreNeverLookedInto)
{
    // Forked before any thread of the service exists.
    ChildProcess child([](ChildProcess::Link& link) {
        long pid = 0, chid = 0, address = 0;
        if (!link.get(pid) || !link.get(chid) || !link.get(address))
            return 10;
        const int coid = qnx::ConnectAttach(0, pid_t(pid), int(chid), qnx::SIDE_CHANNEL, 0);
        if (coid == -1)
            return 11;
        // An address that means nothing here, one that is a real handle
        // variable there, and the service's own stop code.
        if (qnx::MsgSendPulse(coid, -1, CSimpleTimerService::kTimerPulseCode, 0x10) == -1 ||
            qnx::MsgSendPulse(coid, -1, CSimpleTimerService::kTimerPulseCode, intptr_t(address)) == -1)
            return 12;
        for (int code = -128; code <= 127; ++code)
            (void)qnx::MsgSendPulse(coid, -1, code, 0);
        return 0;
    });
    CSimpleTimerService* service = CSimpleTimerService::getMe();
    service->start();
    Recorder recorder;
    Owner owner(recorder);
    int* timer = owner.add();
    ASSERT_TRUE(child.link().put(getpid()));
    ASSERT_TRUE(child.link().put(service->getChannelId()));
    ASSERT_TRUE(child.link().put(long(reinterpret_cast<intptr_t>(&owner.mHandles.front()))));
    ASSERT_EQ(child.wait(), 0);
    // Pulses arrive in the order sent: the child's come first.
    CSimpleTimer::setTimer(timer, 2);
    ASSERT_TRUE(recorder.waitForCalls(timer, 3));
    EXPECT_TRUE(service->isRunning());
    CSimpleTimer::clearTimer(timer);
    quiesce();
}

} // namespace
