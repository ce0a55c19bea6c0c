// Taking the listeners (driver profiles, audio manager, knob) down while the bus is busy
// with them, on a private bus with dabpeers: a signal's call into the owner that is still
// running when the listener is destroyed on another thread, a subscription still on its way
// when the listener goes, and a listener closed from inside its own callback.
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/listeners/CAudioManagerHandler.h"
#include "app/listeners/CDriverABListener.h"
#include "app/listeners/CICSKnobListener.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersBusTest.h"
#include "tests/support/NamelessClient.h"
#include "tests/support/ThreadState.h"

namespace {

using testsupport::eventually;

// Holds the thread that enters it (the dispatcher) until the test lets it go.
class Hold {
public:
    void arm()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmed = true;
    }
    // Returns at once when not armed; otherwise waits (bounded, so that a broken
    // teardown fails the test instead of hanging it) until released.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mArmed) {
            return;
        }
        mArmed = false;
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mReleased; });
    }
    bool awaitEntered()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mEntered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArmed = false;
    bool mEntered = false;
    bool mReleased = false;
};

// What the owner of a listener keeps for its calls; freed by the test once the listener's
// destruction has returned, as the station service closes its database after its listeners.
struct OwnerState {
    std::vector<std::string> calls;
};

// Stands for the station service and the knob's station list: records each call and
// may hold one of them.
class Owner : public IStationListenerOwner, public IKnobStepper {
public:
    CVQCriticalSection& stationLock() override { return mLock; }
    void saveDriverSetting(unsigned int driverIndex) override { add("save " + std::to_string(driverIndex)); }
    void restoreDriverSetting(unsigned int driverIndex) override { add("restore " + std::to_string(driverIndex)); }
    void setUserMute(bool muted) override { add(muted ? "mute 1" : "mute 0"); }
    void stepStations(int offset) override { add("step " + std::to_string(offset)); }

    Hold hold;
    // Run on the calling thread after the call is recorded (and released, when held).
    std::function<void()> onCall;
    // Whether the listener's destruction had returned when a held call was let go.
    std::atomic<bool> listenerGone{false};
    std::atomic<bool> goneWhileHeld{false};

    bool waitFor(std::string const& call)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::string const& c : mState->calls) {
                if (c == call) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mState->calls;
    }
    void freeState()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState.reset();
    }

private:
    void add(std::string call)
    {
        // Taken on entry, as a call keeps what it works on: one that outlives its listener
        // writes into freed memory.
        OwnerState* const state = mState.get();
        hold.pass();
        goneWhileHeld = goneWhileHeld || listenerGone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            state->calls.push_back(call);
            mChanged.notify_all();
        }
        if (onCall) {
            onCall();
        }
    }
    CVQCriticalSection mLock;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::unique_ptr<OwnerState> mState = std::make_unique<OwnerState>();
};

// One listener kind: how it is made, subscribed, fired and closed.
struct Kind {
    char const* name;
    // Makes, initialises and returns the listener behind type-erased handles.
    std::function<void(Owner&)> make;
    std::function<bool()> subscribed;
    std::function<void()> destroy;
    std::function<void()> close;
    // A signal that makes the call `call`, and one that makes `marker`.
    std::function<bool(int)> fire;
    char const* call;
    char const* marker;
    char const* objectPath;
    char const* signal;
};

class ListenerTeardown : public testsupport::DabPeersBusTest {
protected:
    ListenerTeardown() : DabPeersBusTest("driverab,audiomanager") {}

    bool emit(std::string const& role, std::string const& signal, std::string const& data)
    {
        return mPeers.ok("emit " + role + " " + signal + " " + data);
    }
    static bool emitKnob(int value)
    {
        std::string const data = "{\"knob\":2,\"value\":" + std::to_string(value) + "}";
        return testsupport::emitAsOwner("com.kestro.service.ICS", "/com/kestro/service/ICS", "knob", data.c_str());
    }

    // 0: the signal of `call`, 1: the signal of `marker`.
    std::vector<Kind> kinds()
    {
        std::vector<Kind> all;
        all.push_back(Kind{
            "driver profiles",
            [this](Owner& owner) {
                mDriver = std::make_unique<CDriverABListener>(owner);
                ASSERT_TRUE(mDriver->init());
            },
            [this] { return mDriver->isSubscribed(); }, [this] { mDriver.reset(); }, [this] { mDriver->close(); },
            [this](int which) {
                return emit("driverab", "driverSettingsAB",
                            which == 0 ? R"({"driverSetting":"restore","driver":1})"
                                       : R"({"driverSetting":"save","driver":2})");
            },
            "restore 0", "save 1", CDriverABListener::DRIVER_AB_OBJECT_PATH, CDriverABListener::DRIVER_AB_SIGNAL_NAME});
        all.push_back(Kind{
            "audio manager",
            [this](Owner& owner) {
                mAudio = std::make_unique<CAudioManagerHandler>(owner);
                ASSERT_TRUE(mAudio->init());
            },
            [this] { return mAudio->isSubscribed(); }, [this] { mAudio.reset(); }, [this] { mAudio->close(); },
            [this](int which) {
                return emit("audiomanager", "userMuteState", which == 0 ? R"({"state":true})" : R"({"state":false})");
            },
            "mute 1", "mute 0", CAudioManagerHandler::AUDIO_MANAGER_OBJECT_PATH,
            CAudioManagerHandler::SIGNAL_USER_MUTE_STATE});
        all.push_back(Kind{"knob",
                           [this](Owner& owner) {
                               mKnob = std::make_unique<DABICSListener>(owner);
                               mKnob->init();
                               mKnob->enable();
                           },
                           [] { return DABICSListener::isSubscribed(); }, [this] { mKnob.reset(); },
                           [this] { mKnob->close(); }, [](int which) { return emitKnob(which == 0 ? 3 : -1); },
                           "step 3", "step -1", DABICSListener::ICS_OBJECT_PATH, DABICSListener::KNOB});
        return all;
    }

    std::unique_ptr<CDriverABListener> mDriver;
    std::unique_ptr<CAudioManagerHandler> mAudio;
    std::unique_ptr<DABICSListener> mKnob;
};

// The listener is destroyed on another thread while its signal's call into the owner is
// held on the dispatcher thread. The destruction must not return before that call has
// ended: the owner frees what the call uses as soon as it does.
TEST_F(ListenerTeardown, DestructionWaitsForTheCallbackUnderWay)
{
    for (Kind const& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        auto owner = std::make_unique<Owner>();
        kind.make(*owner);
        ASSERT_TRUE(eventually(kind.subscribed));
        owner->hold.arm();
        ASSERT_TRUE(kind.fire(0));
        ASSERT_TRUE(owner->hold.awaitEntered());

        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread destroyer([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            kind.destroy();
            owner->listenerGone = true;
            owner->freeState();
            done = true;
        });
        // Let the destruction run as far as it goes before the call ends.
        EXPECT_TRUE(eventually([&] { return done || (tid != 0 && testsupport::threadSleeps(tid)); }));
        owner->hold.release();
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        destroyer.join();
        EXPECT_FALSE(owner->goneWhileHeld) << "the destruction returned while the callback was inside";
    }
}

// Destroyed right after init(), with the subscription still on its way: the subscription
// must be dropped, not left on the connection, where it would go on handing each signal to
// whichever listener of the kind comes next, nor its match rule with the bus daemon.
TEST_F(ListenerTeardown, DestroyedWhileSubscribingLeavesNoSubscriptionBehind)
{
    for (Kind const& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Owner owner;
        kind.make(owner);
        kind.destroy();
        // A subscription of the test on the same connection: once it is in place, the
        // listener's, asked for before it, has completed too.
        vivizutest::Events seen;
        VIVIZU_tSubscription mine = nullptr;
        ASSERT_EQ(VIVIZU_subscribe(mConn, kind.objectPath, kind.signal, &vivizutest::onSignal, &seen, &mine),
                  VIVIZU_ERR_OK);
        // The next listener of the kind must hear each signal once.
        kind.make(owner);
        ASSERT_TRUE(eventually(kind.subscribed));
        ASSERT_TRUE(kind.fire(0));
        ASSERT_TRUE(kind.fire(1));
        ASSERT_TRUE(owner.waitFor(kind.marker));
        std::vector<std::string> calls = owner.calls();
        calls.resize(std::find(calls.begin(), calls.end(), kind.marker) - calls.begin() + 1);
        EXPECT_EQ(calls, (std::vector<std::string>{kind.call, kind.marker}));
        kind.destroy();
        EXPECT_EQ(VIVIZU_unsubscribe(mine), VIVIZU_ERR_OK);
        // Nor is a match rule of the listener's left with the bus daemon.
        testsupport::ToolResult const rules = testsupport::DBusDaemon::run(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
        ASSERT_EQ(rules.exitCode, 0) << rules.err;
        EXPECT_EQ(rules.out.find(kind.objectPath), std::string::npos) << rules.out;
    }
}

// close() from inside the listener's own callback (on the dispatcher thread) returns at
// once; the listener hears nothing more, and closing again, or destroying it, is harmless.
TEST_F(ListenerTeardown, ClosedFromItsOwnCallbackHearsNothingMore)
{
    for (Kind const& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Owner owner;
        kind.make(owner);
        ASSERT_TRUE(eventually(kind.subscribed));
        std::atomic<bool> closed{false};
        owner.onCall = [&] {
            if (!closed.exchange(true)) {
                kind.close();
            }
        };
        vivizutest::Events seen;
        VIVIZU_tSubscription mine = nullptr;
        ASSERT_EQ(VIVIZU_subscribe(mConn, kind.objectPath, kind.signal, &vivizutest::onSignal, &seen, &mine),
                  VIVIZU_ERR_OK);
        ASSERT_TRUE(kind.fire(0));
        ASSERT_TRUE(owner.waitFor(kind.call));
        // Both signals reach the test's own subscription; the closed listener hears neither.
        ASSERT_TRUE(kind.fire(1));
        ASSERT_TRUE(kind.fire(1));
        ASSERT_TRUE(seen.waitFor(3));
        EXPECT_EQ(owner.calls(), std::vector<std::string>{kind.call});
        EXPECT_FALSE(kind.subscribed());
        kind.close();
        kind.destroy();
        EXPECT_EQ(VIVIZU_unsubscribe(mine), VIVIZU_ERR_OK);
    }
}

} // namespace
