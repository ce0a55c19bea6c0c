// The station engine's life: nothing calls into it before it is whole and
// started, and while it goes an expiry or a signal already inside it is waited
// for, with the preset database still open, before anything of it goes.
#include "tests/app/station/TuningRig.h"
#include "tests/support/ThreadState.h"

#include "framework/CVQThreadCtrl.h"

namespace tuningtest {
namespace {

using PresetInfo = CDabPresetPersistency::PresetInfo;

// Which entry into the engine the gate holds.
enum class Entry { eTimer, eSignal };

// Shared by the engine's entries and the thread that destroys it; outlives
// both, and the engine the rig keeps after the test.
struct Gate {
    static Gate& instance()
    {
        static Gate* const gate = new Gate();
        return *gate;
    }
    std::atomic<bool> armed{false};
    std::atomic<Entry> entry{Entry::eTimer};
    std::atomic<bool> entered{false};
    std::atomic<int> teardownTid{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> databaseOpen{false};
    std::atomic<bool> callEnded{false};
    std::atomic<bool> callEndedBeforeDestroyed{false};
};

// The engine with its timer and signal entries watched: what existed while its
// most-derived part was being built, every call with whether that part was
// whole, and one entry held at the gate.
class WatchedStation : public RecordingStation {
public:
    explicit WatchedStation(Gate& gate) : mGate(gate)
    {
        timerThreadsWhileBuilt = threadsNamed("SimpleTimerServ");
        timersWhileBuilt = mForceUpdateTimer != nullptr || mSeekTimer != nullptr || mTuneTimer != nullptr ||
                           mNoStationInfoTimer != nullptr || mPresetCopyTimer != nullptr;
        subscribedWhileBuilt = mDriverABListener.isSubscribed() || mAudioManagerHandler.isSubscribed();
        databaseWhileBuilt = mDBState != 0;
        mWhole = true;
    }
    ~WatchedStation() override
    {
        disconnect();
        mGate.teardownTid = CVQThreadCtrl::getCurrentThreadId();
        stop();
    }

    void processTimerEvent(int const* handle) override
    {
        entries.add(mWhole.load());
        hold(Entry::eTimer);
        RecordingStation::processTimerEvent(handle);
        ended(Entry::eTimer);
    }
    // The driver-profile and audio-manager listeners take it before each call into the engine.
    CVQCriticalSection& stationLock() override
    {
        entries.add(mWhole.load());
        hold(Entry::eSignal);
        return RecordingStation::stationLock();
    }
    void restoreDriverSetting(unsigned int driver) override
    {
        RecordingStation::restoreDriverSetting(driver);
        ended(Entry::eSignal);
    }

    int timerThreadsWhileBuilt = -1;
    bool timersWhileBuilt = true;
    bool subscribedWhileBuilt = true;
    bool databaseWhileBuilt = true;
    // One item per timer or signal entry: whether the object was whole then.
    Recorder<bool> entries;

private:
    // The first entry of the gate's kind after it was armed waits until the
    // destroying thread has returned or waits itself, then reads the presets
    // as an expiry or a driver switch does.
    void hold(Entry entry)
    {
        if (mGate.entry != entry || !mGate.armed.exchange(false))
            return;
        mGate.entered = true;
        EXPECT_TRUE(eventually([&] {
            int const tid = mGate.teardownTid.load();
            return mGate.destroyed.load() || (tid != 0 && testsupport::threadSleeps(tid));
        }));
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        TVQVector<PresetInfo> presets(kPresetCount);
        (void)presets.resize(kPresetCount);
        mGate.databaseOpen = mPresetPersistency.retrievePresetList(mCurrentDriver, presets) == 0;
        mHolding = true;
    }
    void ended(Entry entry)
    {
        if (mGate.entry == entry && mHolding.exchange(false))
            mGate.callEnded = true;
    }

    Gate& mGate;
    std::atomic<bool> mWhole{false};
    std::atomic<bool> mHolding{false};
};

class EngineLifetime : public TuningRig {
protected:
    std::unique_ptr<RecordingStation> buildEngine() override { return std::make_unique<WatchedStation>(mGate); }
    WatchedStation& watched() { return static_cast<WatchedStation&>(*mStation); }

    // Destroys the engine on a thread of its own, as the bridge's thread does.
    void destroyEngine()
    {
        RecordingStation* const engine = mStation.release();
        std::thread owner([&] {
            delete engine;
            mGate.callEndedBeforeDestroyed = mGate.callEnded.load();
            mGate.destroyed = true;
        });
        owner.join();
    }

    Gate& mGate = Gate::instance();
};

TEST_F(EngineLifetime, NothingCallsInBeforeStartAndEveryCallFindsTheEngineWhole)
{
    WatchedStation& station = watched();
    // While the most-derived part was built there was nothing that could call into it.
    EXPECT_EQ(station.timerThreadsWhileBuilt, 0);
    EXPECT_FALSE(station.timersWhileBuilt);
    EXPECT_FALSE(station.subscribedWhileBuilt);
    EXPECT_FALSE(station.databaseWhileBuilt);

    // Started, a timer expiry and a driver-profile signal both come in.
    EXPECT_EQ(threadsNamed("SimpleTimerServ"), 1);
    ASSERT_TRUE(eventually([&] { return station.mDriverABListener.isSubscribed(); }));
    locked([](RecordingStation& s) { s.switchToDriverAB(1); });
    ASSERT_GE(station.entries.waitFor([](bool) { return true; }), 0);
    const size_t before = station.entries.size();
    ASSERT_TRUE(mPeers.ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":1}"));
    ASSERT_GE(station.entries.waitFor([](bool) { return true; }, before), 0);
    for (bool whole : station.entries.all())
        EXPECT_TRUE(whole);
}

// One entry held inside the engine while it is destroyed.
struct HeldCase {
    char const* name;
    Entry entry;
    std::function<void(EngineLifetime&, RecordingStation&)> trigger;
};

void PrintTo(HeldCase const& c, std::ostream* out)
{
    *out << c.name;
}

class EngineTeardown : public EngineLifetime, public ::testing::WithParamInterface<HeldCase> {
public:
    using EngineLifetime::destroyEngine;
    using EngineLifetime::locked;
    using EngineLifetime::setList;
    using TuningRig::mPeers;
};

std::vector<Station> threeStations()
{
    return {makeStation(225648, 0xCE1500E1, 0xC221, "Alpha"), makeStation(225648, 0xCE1500E1, 0xC222, "Bravo"),
            makeStation(225648, 0xCE1500E1, 0xC223, "Charlie")};
}

// The destructor waits for the held call, which finds the database still open,
// and nothing of the engine is touched after it went.
TEST_P(EngineTeardown, DestructionWaitsForTheCallInsideAndClosesTheDatabaseAfter)
{
    HeldCase const& c = GetParam();
    // Off the bus first, as the bridge takes it before it destroys it: the
    // dispatcher thread, which a held signal keeps, unregisters services.
    mStation->disconnect();
    mGate.entry = c.entry;
    mGate.armed = true;
    c.trigger(*this, *mStation);
    ASSERT_TRUE(eventually([&] { return mGate.entered.load(); })) << c.name;
    destroyEngine();
    EXPECT_TRUE(mGate.databaseOpen.load()) << c.name;
    EXPECT_TRUE(mGate.callEndedBeforeDestroyed.load()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Held, EngineTeardown,
    ::testing::Values(
        // The preset-copy timer of a driver switch, which hands the copies to the key/value client.
        HeldCase{"PresetCopyTimer", Entry::eTimer,
                 [](EngineLifetime& rig, RecordingStation&) {
                     static_cast<EngineTeardown&>(rig).locked([](RecordingStation& s) { s.switchToDriverAB(1); });
                 }},
        // The seek timer of a knob step, which tunes through the device operation.
        HeldCase{"SeekTimer", Entry::eTimer,
                 [](EngineLifetime& rig, RecordingStation&) {
                     auto& t = static_cast<EngineTeardown&>(rig);
                     t.setList(threeStations(), 0);
                     t.locked([](RecordingStation& s) { s.seekStationByOffset(1); });
                 }},
        // A driver-profile signal, which switches the presets in the database.
        HeldCase{"DriverProfileSignal", Entry::eSignal,
                 [](EngineLifetime& rig, RecordingStation& station) {
                     auto& t = static_cast<EngineTeardown&>(rig);
                     ASSERT_TRUE(eventually([&] { return station.mDriverABListener.isSubscribed(); }));
                     ASSERT_TRUE(
                         t.mPeers.ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":1}"));
                 }}),
    [](::testing::TestParamInfo<HeldCase> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace tuningtest
