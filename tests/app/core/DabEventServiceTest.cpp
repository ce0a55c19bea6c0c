// The event service: which consumers each target reaches, the registration
// rules, and consumers that come and go while events are being delivered.
#include "app/core/CDabEventSender.h"
#include "app/core/CDabEventService.h"
#include "framework/CVQThreadCtrl.h"
#include "platform/QnxMsg.h"
#include "tests/app/core/CoreTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::ChildProcess;

namespace {

constexpr uint32_t kMarkerId = 0xFEED;

struct Delivery {
    std::string consumer;
    uint32_t id;
    uint32_t data;
    int tid;
    bool operator==(Delivery const& o) const { return consumer == o.consumer && id == o.id && data == o.data; }
};

std::ostream& operator<<(std::ostream& out, Delivery const& d)
{
    return out << d.consumer << ":" << d.id << "/" << d.data;
}

// Every consumer of a test writes into one shared log, in delivery order.
class Log {
public:
    void add(Delivery const& d)
    {
        auto lock = mMonitor.lock();
        mDeliveries.push_back(d);
        mMonitor.notify();
    }
    // Sends a marker to every consumer and waits until one consumer saw it:
    // every event posted before has then been delivered.
    std::vector<Delivery> settle()
    {
        const uint32_t serial = ++mSerial;
        EXPECT_TRUE(CDabEventSender::send(eDabEventTargetAll, CDabEvent(kMarkerId, serial)));

        EXPECT_TRUE(mMonitor.waitFor([&] {
            for (auto const& d : mDeliveries)
                if (d.id == kMarkerId && d.data == serial)
                    return true;
            return false;
        }));
        auto lock = mMonitor.lock();
        std::vector<Delivery> real;
        for (auto const& d : mDeliveries)
            if (d.id != kMarkerId)
                real.push_back(d);
        mDeliveries.clear();
        return real;
    }

private:
    coretest::Monitor mMonitor;
    std::vector<Delivery> mDeliveries;
    uint32_t mSerial = 0;
};

class Consumer : public IDabEventConsumer {
public:
    Consumer(std::string name, Log& log) : mName(std::move(name)), mLog(log) {}
    void processDabEvent(CDabEvent const* event) override
    {
        mLog.add({mName, event->id, event->data, CVQThreadCtrl::getCurrentThreadId()});
    }

private:
    std::string mName;
    Log& mLog;
};

// Unregisters a consumer when its scope ends: a test that ends early (a failed
// ASSERT) leaves no consumer registered that its stack takes away. Declared
// right after the consumer, so that it goes first.
class UnregisterAtExit {
public:
    explicit UnregisterAtExit(IDabEventConsumer& consumer) : mConsumer(consumer) {}
    ~UnregisterAtExit() { (void)CDabEventService::getMe()->unregisterConsumer(mConsumer); }
    UnregisterAtExit(UnregisterAtExit const&) = delete;
    UnregisterAtExit& operator=(UnregisterAtExit const&) = delete;

private:
    IDabEventConsumer& mConsumer;
};

// Sends events to every consumer from a thread of its own, never more than a
// few ahead of their delivery: the channel's queue is bounded and a pulse that
// does not fit is refused.
class Flood : public IDabEventConsumer {
public:
    explicit Flood(uint32_t id) : mId(id)
    {
        CDabEventService::getMe()->registerConsumer(eDabEventTargetAll, *this);
        mThread = std::thread([this] {
            long sent = 0;
            while (!mDone.load()) {
                if (sent - mDelivered.load() < 8 && CDabEventSender::send(eDabEventTargetAll, CDabEvent(mId, 0)))
                    ++sent;
                else
                    std::this_thread::yield();
            }
        });
    }
    ~Flood() override
    {
        mDone.store(true);
        mThread.join();
        CDabEventService::getMe()->unregisterConsumer(*this);
    }
    void processDabEvent(CDabEvent const* event) override
    {
        if (event->id == mId)
            mDelivered.fetch_add(1);
    }

private:
    uint32_t mId;
    std::atomic<bool> mDone{false};
    std::atomic<long> mDelivered{0};
    std::thread mThread;
};

class DabEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        mService = CDabEventService::getMe();
        ASSERT_NE(mService, nullptr);
        // The marker always has one receiver.
        ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAll, mMarker));
    }
    void TearDown() override
    {
        if (mService != nullptr) {
            mLog.settle();
            mService->unregisterConsumer(mMarker);
        }
    }
    // Deliveries to the named consumers only (the marker consumer is left out).
    std::vector<Delivery> settle()
    {
        std::vector<Delivery> all = mLog.settle();
        std::vector<Delivery> named;
        for (auto const& d : all)
            if (d.consumer != "marker")
                named.push_back(d);
        return named;
    }

    CDabEventService* mService = nullptr;
    Log mLog;
    Consumer mMarker{"marker", mLog};
};

TEST_F(DabEvents, EachTargetReachesItsConsumersOnTheEventThread)
{
    Consumer announcement("announcement", mLog);
    const UnregisterAtExit announcementGoes(announcement);
    Consumer slave("slave", mLog);
    const UnregisterAtExit slaveGoes(slave);
    Consumer both("both", mLog);
    const UnregisterAtExit bothGoes(both);
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, announcement));
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetFollowingSlave, slave));
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, both));
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetFollowingSlave, both));

    const struct {
        uint32_t target;
        std::vector<std::string> reached; // in registration order
    } cases[] = {
        {6, {"announcement", "both"}},
        {4, {"slave", "both"}},
        // Every registration: a consumer under two targets hears it twice.
        {7, {"announcement", "slave", "both", "both"}},
        {1, {}},
        {2, {}},
        {3, {}},
        {5, {}},
        // No such target: the event is dropped (and freed) without effect.
        {8, {}},
        {100, {}},
    };
    std::set<int> threads;
    for (auto const& c : cases) {
        const CDabEvent event(CDabEvent::kReceptionState, c.target * 10 + 1);
        EXPECT_TRUE(mService->sendEvent(eDabEventTargetID(c.target), event)) << c.target;
        std::vector<Delivery> expected;
        for (auto const& name : c.reached)
            expected.push_back({name, CDabEvent::kReceptionState, c.target * 10 + 1, 0});
        const std::vector<Delivery> got = settle();
        EXPECT_EQ(got, expected) << "target " << c.target;
        for (auto const& d : got)
            threads.insert(d.tid);
    }
    EXPECT_TRUE(mService->isRunning());
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), CVQThreadCtrl::getCurrentThreadId());
    // Linux keeps 15 characters of "DabEventServiceThread".
    EXPECT_EQ(coretest::threadName(*threads.begin()), "DabEventService");

    // Targets that do not fit a pulse code are refused.
    EXPECT_FALSE(mService->sendEvent(eDabEventTargetID(200), CDabEvent(1, 1)));
    EXPECT_FALSE(mService->sendEvent(eDabEventTargetID(0x106), CDabEvent(1, 1)));
    EXPECT_EQ(settle(), std::vector<Delivery>{});
}

TEST_F(DabEvents, RegistrationRules)
{
    coretest::TraceRecorder trace("radiomux_CDabEventService_registerConsumer");
    Consumer a("a", mLog);
    const UnregisterAtExit aGoes(a);
    Consumer b("b", mLog);
    const UnregisterAtExit bGoes(b);

    // Target 0 is reserved.
    EXPECT_FALSE(mService->registerConsumer(eDabEventTargetReserved, a));
    // A pair registered twice is kept once, true both times.
    EXPECT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, a));
    EXPECT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, a));
    EXPECT_TRUE(mService->registerConsumer(eDabEventTargetFollowingSlave, a));
    EXPECT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, b));
    EXPECT_TRUE(CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(1, 1)));
    EXPECT_EQ(settle(), (std::vector<Delivery>{{"a", 1, 1, 0}, {"b", 1, 1, 0}}));

    char address[16];
    std::snprintf(address, sizeof(address), "%08x", unsigned(reinterpret_cast<uintptr_t>(&a)));
    const std::string saved = std::string("CDabEventService::registerConsumer: consumer ") + address;
    const std::vector<std::string> traced = coretest::TraceRecorder::take();
    ASSERT_GE(traced.size(), 4u);
    EXPECT_EQ(traced[0], "CDabEventService::registerConsumer: the requested code is reserved. registration failed.");
    EXPECT_EQ(traced[1], saved + " for code 6 is saved");
    EXPECT_EQ(traced[2], saved + " for code 6 is already there");
    EXPECT_EQ(traced[3], saved + " for code 4 is saved");

    // Unregistering removes every entry of the consumer, whatever its target.
    EXPECT_TRUE(mService->unregisterConsumer(a));
    EXPECT_TRUE(mService->unregisterConsumer(a));
    for (uint32_t target : {4u, 6u, 7u})
        EXPECT_TRUE(CDabEventSender::send(eDabEventTargetID(target), CDabEvent(2, target)));
    EXPECT_EQ(settle(), (std::vector<Delivery>{{"b", 2, 6, 0}, {"b", 2, 7, 0}}));
}

TEST_F(DabEvents, SenderKeepsItsEventTheConsumerGetsACopy)
{
    Consumer a("a", mLog);
    const UnregisterAtExit aGoes(a);
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetFollowingSlave, a));
    {
        CDabEvent event(CDabEvent::kSourceActivityChanged, 2);
        EXPECT_TRUE(CDabEventSender::send(eDabEventTargetFollowingSlave, event));
        event.data = 0;
        EXPECT_TRUE(CDabEventSender::send(eDabEventTargetFollowingSlave, event));
    }
    EXPECT_EQ(settle(), (std::vector<Delivery>{{"a", 0, 2, 0}, {"a", 0, 0, 0}}));
}

// Registration reallocates the list while the event thread walks it.
TEST_F(DabEvents, ConsumersComeAndGoWhileEventsAreDelivered)
{
    std::atomic<long> delivered{0};
    class Counter : public IDabEventConsumer {
    public:
        explicit Counter(std::atomic<long>& n) : mN(n) {}
        // Left registered only by a round that failed.
        ~Counter() override { (void)CDabEventService::getMe()->unregisterConsumer(*this); }
        void processDabEvent(CDabEvent const*) override { mN.fetch_add(1); }
        std::atomic<long>& mN;
    };
    auto flood = std::make_unique<Flood>(3);
    std::vector<std::unique_ptr<Counter>> counters;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i) {
            counters.push_back(std::make_unique<Counter>(delivered));
            ASSERT_TRUE(mService->registerConsumer(eDabEventTargetID(1 + i % 7), *counters.back()));
        }
        for (auto& c : counters)
            mService->unregisterConsumer(*c);
        counters.clear();
    }
    flood.reset();
    settle();
    EXPECT_TRUE(mService->isRunning());
}

// Consumers unregister in their destructors: once unregisterConsumer returns,
// the consumer may be gone and must not be called again. A gate consumer ahead
// of it in the list holds a delivery until the test has seen it held and let
// go (or, when unregistering rightly waits for that delivery, for a while).
TEST_F(DabEvents, UnregisteredConsumerIsNeverCalledAgain)
{
    class Gate : public IDabEventConsumer {
    public:
        void processDabEvent(CDabEvent const*) override
        {
            auto lock = mMonitor.lock();
            if (!mArmed)
                return;
            mArmed = false;
            mHolding = true;
            mMonitor.notify();
            // Held until the test has seen the hold: one that ended before the
            // test looked would leave it waiting for a hold that never comes again.
            (void)mMonitor.waitLocked(lock, [&] { return mSeen; });
            (void)mMonitor.waitLocked(
                lock, [&] { return mOpen; }, 20);
            mHolding = false;
            mMonitor.notify();
        }
        coretest::Monitor mMonitor;
        bool mArmed = false;
        bool mHolding = false;
        bool mSeen = false;
        bool mOpen = false;
    };
    class Checked : public IDabEventConsumer {
    public:
        void processDabEvent(CDabEvent const*) override
        {
            if (mGone.load())
                mLate.fetch_add(1);
            mCalls.fetch_add(1);
        }
        std::atomic<bool> mGone{false};
        std::atomic<int> mLate{0};
        std::atomic<int> mCalls{0};
    };
    Gate gate;
    const UnregisterAtExit gateGoes(gate);
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAll, gate));
    auto flood = std::make_unique<Flood>(4);
    int late = 0;
    for (int round = 0; round < 5; ++round) {
        Checked consumer;
        const UnregisterAtExit consumerGoes(consumer);
        ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, consumer));
        ASSERT_TRUE(testsupport::eventually([&] { return consumer.mCalls.load() > 0; }));
        {
            auto lock = gate.mMonitor.lock();
            gate.mSeen = false;
            gate.mOpen = false;
            gate.mArmed = true;
        }
        ASSERT_TRUE(gate.mMonitor.waitFor([&] { return gate.mHolding; }));
        {
            auto lock = gate.mMonitor.lock();
            gate.mSeen = true;
        }
        gate.mMonitor.notify();
        // The event held at the gate is on its way to the consumer.
        mService->unregisterConsumer(consumer);
        consumer.mGone.store(true);
        {
            auto lock = gate.mMonitor.lock();
            gate.mOpen = true;
        }
        gate.mMonitor.notify();
        ASSERT_TRUE(gate.mMonitor.waitFor([&] { return !gate.mHolding; }));
        late += consumer.mLate.load();
    }
    flood.reset();
    settle();
    EXPECT_EQ(late, 0);
}

// A consumer may register and unregister from its own call.
TEST_F(DabEvents, ConsumerChangesTheListFromItsOwnCall)
{
    class Juggler : public IDabEventConsumer {
    public:
        Juggler(CDabEventService& s, IDabEventConsumer& other) : mService(s), mOther(other) {}
        void processDabEvent(CDabEvent const* event) override
        {
            mCalls.fetch_add(1);
            if (event->id == 10)
                mService.unregisterConsumer(mOther);
            else if (event->id == 11)
                mService.registerConsumer(eDabEventTargetFollowingSlave, mOther);
        }
        CDabEventService& mService;
        IDabEventConsumer& mOther;
        std::atomic<int> mCalls{0};
    };
    Consumer victim("victim", mLog);
    const UnregisterAtExit victimGoes(victim);
    Juggler juggler(*mService, victim);
    const UnregisterAtExit jugglerGoes(juggler);
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, juggler));
    ASSERT_TRUE(mService->registerConsumer(eDabEventTargetAnnouncement, victim));
    // The juggler comes first and removes the victim before its turn.
    EXPECT_TRUE(CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(10, 0)));
    EXPECT_EQ(settle(), std::vector<Delivery>{});
    EXPECT_TRUE(CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(11, 0)));
    EXPECT_TRUE(CDabEventSender::send(eDabEventTargetFollowingSlave, CDabEvent(12, 0)));
    EXPECT_EQ(settle(), (std::vector<Delivery>{{"victim", 12, 0, 0}}));
}

TEST(DabEventsForeign, PulsesOfAnotherProcessAreNeverLookedInto)
{
    // Forked before the event thread exists.
    ChildProcess child([](ChildProcess::Link& link) {
        long pid = 0, chid = 0;
        if (!link.get(pid) || !link.get(chid))
            return 10;
        const int coid = qnx::ConnectAttach(0, pid_t(pid), int(chid), qnx::SIDE_CHANNEL, 0);
        if (coid == -1)
            return 11;
        // Addresses that mean nothing here, and the code that ends the thread.
        for (int code : {6, 7, 4, 9, 0})
            if (qnx::MsgSendPulse(coid, -1, code, 0x10) == -1)
                return 12;
        return 0;
    });
    CDabEventService* service = CDabEventService::getMe();
    Log log;
    Consumer consumer("c", log);
    const UnregisterAtExit consumerGoes(consumer);
    ASSERT_TRUE(service->registerConsumer(eDabEventTargetAll, consumer));
    ASSERT_TRUE(child.link().put(getpid()));
    ASSERT_TRUE(child.link().put(service->getChannelId()));
    ASSERT_EQ(child.wait(), 0);
    // Pulses arrive in the order sent: the child's come first.
    const std::vector<Delivery> got = log.settle();
    EXPECT_EQ(got, std::vector<Delivery>{});
    EXPECT_TRUE(service->isRunning());
}

} // namespace
