// Tuning of the station engine: the reception rule, start tune, the seek modes,
// the knob step, automatic browsing and the five timers, on a private bus with
// the engine's device requests recorded and its signals captured by a client.
#include "tests/app/station/TuningRig.h"

namespace tuningtest {
namespace {

constexpr unsigned int kFreqA = 225648;
constexpr unsigned int kEid = 0xCE1500E1;

Station stationNo(int i, unsigned int flags = 0x60000)
{
    static char const* const labels[] = {"Alpha", "Bravo", "Charlie", "Delta", "Echo"};
    return makeStation(kFreqA, kEid, 0xC220 + i, labels[i], flags);
}

std::vector<Station> fiveStations()
{
    std::vector<Station> out;
    for (int i = 0; i < 5; ++i) {
        out.push_back(stationNo(i));
    }
    return out;
}

bool isStartTune(DeviceCall const& c, unsigned int handle, unsigned int sid)
{
    return c.op == "startTune" && c.a == handle && c.sel.deviceType == 0x3F00 && ids(c.sel).size() == 3 &&
           ids(c.sel)[1] == sid;
}

std::string sidText(unsigned int sid)
{
    return "," + std::to_string(sid) + ",";
}

class TuningTest : public TuningRig {};

// Each row is one current-station information following the previous rows.
TEST_F(TuningTest, ReceptionRuleAcrossTuningAndTunedFlags)
{
    struct Row {
        char const* what;
        unsigned int type, flags;
        std::vector<unsigned int> quality;
        unsigned int state;    // mReceptionState afterwards
        bool signalled;        // "informationCurrentStation" emitted
        int announcementEvent; // data of the event to target 6, -1 none
        bool released;         // "releaseActiveAnnouncements" emitted
        bool tuneTimer;        // mbTuneTimerRunning afterwards
    };
    const Row rows[] = {
        {"tuned", 0x11, 0x60000, {80, 75, 99}, 1, true, 1, false, false},
        {"quality only", 0x11, 0x60000, {10, 20, 30}, 1, false, -1, false, false},
        {"a tune begins", 0x11, 0xF0000, {0, 0, 0}, 2, false, -1, false, true},
        {"still tuning", 0x11, 0xA0000, {0, 0, 0}, 2, false, -1, false, true},
        {"tuned again", 0x11, 0x60000, {80, 75, 99}, 1, true, 1, false, false},
        {"reception lost", 0x10, 0x60000, {80, 75, 99}, 3, false, 0, true, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t signals = mSignals.signals.size();
        const size_t events = mAnnouncementEvents.events.size();
        inform(makeStation(kFreqA, kEid, 0xC221, "Alpha", row.flags, row.type, 10, 10, row.quality));
        unsigned int state = 0, timer = 0;
        std::vector<unsigned int> quality;
        locked([&](RecordingStation& s) {
            state = s.mReceptionState;
            timer = s.mbTuneTimerRunning;
            for (int i = 0; i < s.mLastQuality.getSize(); ++i) {
                quality.push_back(*s.mLastQuality.get(i));
            }
        });
        EXPECT_EQ(state, row.state);
        EXPECT_EQ(timer != 0, row.tuneTimer);
        EXPECT_EQ(quality, row.quality);
        if (row.signalled) {
            EXPECT_GE(mSignals.waitFor("informationCurrentStation", {"\"receptionState\":1", sidText(0xC221)}, signals),
                      0);
        }
        if (row.announcementEvent >= 0) {
            EXPECT_GE(mAnnouncementEvents.waitFor(CDabEvent::kReceptionState, row.announcementEvent, events), 0);
        }
        if (row.released) {
            EXPECT_GE(mSignals.waitFor("releaseActiveAnnouncements", {"{}"}, signals), 0);
        }
    }
    // Nothing but the rows above was signalled as current.
    EXPECT_EQ(mSignals.named("informationCurrentStation").size(), 2u);
}

// The tune timer signals the current station once when no tuned information
// follows within its time; the no-station-info timer signals it once when
// nothing was signalled since the first information.
TEST_F(TuningTest, TuneAndNoStationInfoTimersSignalTheCurrentStation)
{
    // Not receivable first: nothing signalled, so the no-station-info timer does it.
    inform(makeStation(kFreqA, kEid, 0xC222, "Bravo", 0x60000, 0x10));
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {"\"receptionState\":3", sidText(0xC222)}, 0, 10000), 0);
    locked([](RecordingStation& s) { EXPECT_EQ(s.mbNoCurrentStationSent, 0); });

    // A tune that never completes: signalled with state 2 by the tune timer.
    const size_t before = mSignals.signals.size();
    inform(makeStation(kFreqA, kEid, 0xC223, "Charlie", 0xF0000));
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {"\"receptionState\":2", sidText(0xC223)}, before), 0);
    locked([](RecordingStation& s) { EXPECT_EQ(s.mbTuneTimerRunning, 0); });
}

// A force update of the current station opens a 5 s window; when nothing
// arrives in it the kept station is signalled again as it is (never the
// built-in default). The first force update also switches the source on.
TEST_F(TuningTest, ForceUpdateWindowKeepsTheCurrentStation)
{
    TKPTunerStation::SourceActivity activity = TKPTunerStation::SOURCE_ACTIVITY_OFF;
    locked([&](RecordingStation& s) { s.setDabSourceActivity(&activity); });
    const size_t before = informTuned(stationNo(3));
    locked([](RecordingStation& s) { s.processForceUpdateRequest(0x80000000u); });
    // At once: the current station, the device request and the source switched on.
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {sidText(0xC223)}, before), 0);
    auto calls = mStation->device.all();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "forceUpdate");
    EXPECT_EQ(calls[0].a, 0x80000000u);
    EXPECT_EQ(calls[1].op, "sourceActivity");
    EXPECT_EQ(calls[1].a, 2u);
    EXPECT_EQ(calls[1].b, 0u);
    EXPECT_EQ(calls[1].c, 0u);
    EXPECT_GE(mSlaveEvents.waitFor(CDabEvent::kSourceActivityChanged, 2), 0);
    locked([&](RecordingStation&) { EXPECT_EQ(activity, TKPTunerStation::SOURCE_ACTIVITY_ON); });

    // A second one within the window neither restarts it nor switches the source again.
    locked([](RecordingStation& s) { s.processForceUpdateRequest(0x80000000u); });
    EXPECT_EQ(mStation->device.size(), 3u);

    // At the window's end (the fourth current station): the kept station, not
    // the default (174928, no ids).
    ASSERT_TRUE(eventually([&] { return mSignals.named("informationCurrentStation").size() >= 4; }));
    auto const last = mSignals.named("informationCurrentStation").back();
    EXPECT_NE(last.data.find(sidText(0xC223)), std::string::npos) << last.data;
    EXPECT_EQ(last.data.find("174928"), std::string::npos) << last.data;
    locked([](RecordingStation& s) {
        EXPECT_EQ(s.mbForceUpdateRunning, 0);
        EXPECT_EQ(s.mCurrentStation.sel.frequency, kFreqA);
        ASSERT_EQ(s.mLastQuality.getSize(), 3);
        EXPECT_EQ(*s.mLastQuality.get(0), 80u);
    });
}

TEST_F(TuningTest, StartTuneByTheIdentityRule)
{
    setList(fiveStations());
    (void)informTuned(stationNo(1));

    struct Case {
        char const* what;
        std::vector<unsigned int> ids;
        bool sent;
        int index;            // browse position afterwards (-1: unchanged)
        unsigned int selType; // station type of mSelectedStation
    };
    const Case cases[] = {
        // The current station: signalled again, nothing sent.
        {"current, low byte left open", {kEid & 0xFFFFFF00u, 0xC221, 0}, false, -1, 0x11},
        {"list station", {kEid, 0xC223, 0}, true, 3, 0x11},
        {"not in the list", {kEid, 0xBEEF, 0}, true, -1, 0x1D},
        {"other low byte", {(kEid & 0xFFFFFF00u) | 0x02, 0xC224, 0}, true, -1, 0x1D},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t calls = mStation->device.size();
        const size_t signals = mSignals.signals.size();
        const int index = browseIndex();
        TVQVector<unsigned int> idv;
        for (unsigned int id : c.ids) {
            (void)idv.push_back(id);
        }
        locked([&](RecordingStation& s) { s.processStartTuneRequest(StationSelector(0, kFreqA, idv)); });
        if (!c.sent) {
            EXPECT_EQ(mStation->device.size(), calls);
            EXPECT_GE(mSignals.waitFor("informationCurrentStation", {sidText(0xC221)}, signals), 0);
            continue;
        }
        ASSERT_EQ(mStation->device.size(), calls + 1);
        EXPECT_TRUE(isStartTune(mStation->device.all().back(), 0x10000, c.ids[1]));
        EXPECT_GE(mSignals.waitFor("preStartTune", {"\"deviceType\":16128", sidText(c.ids[1])}, signals), 0);
        EXPECT_EQ(browseIndex(), c.index < 0 ? index : c.index);
        locked([&](RecordingStation& s) { EXPECT_EQ(s.mSelectedStation.stationType, c.selType); });
    }
}

TEST_F(TuningTest, SeekModesStepAbortAndIgnore)
{
    struct Case {
        int mode;
        int from, to;        // browse position
        char const* op;      // device request, "" none
        unsigned int handle; // start tune 0x20000, abort 0x1234
    };
    const Case cases[] = {
        {1, 0, 1, "startTune", 0x20000},
        {1, 4, 0, "startTune", 0x20000}, // wraps at the end
        {2, 0, 4, "startTune", 0x20000}, // and at the start
        {2, 3, 2, "startTune", 0x20000},
        {5, 2, 2, "abortTune", 0x1234},
        {0, 2, 2, "", 0},
        {7, 2, 2, "", 0},
        {6, 2, 2, "", 0}, // no browse runs: nothing
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " from " + std::to_string(c.from));
        setList(fiveStations(), c.from);
        const size_t calls = mStation->device.size();
        locked([&](RecordingStation& s) { s.processControlSeekRequest(c.mode); });
        EXPECT_EQ(browseIndex(), c.to);
        auto const all = mStation->device.all();
        if (std::string(c.op).empty()) {
            EXPECT_EQ(all.size(), calls);
            continue;
        }
        ASSERT_EQ(all.size(), calls + 1);
        EXPECT_EQ(all.back().op, c.op);
        if (std::string(c.op) == "startTune") {
            EXPECT_TRUE(isStartTune(all.back(), c.handle, 0xC220 + c.to));
        } else {
            EXPECT_EQ(all.back().a, 0x3F00u);
            EXPECT_EQ(all.back().b, c.handle);
        }
    }
    // An empty list: no mode reaches the device.
    setList({});
    const size_t calls = mStation->device.size();
    for (int mode = 1; mode <= 6; ++mode) {
        locked([&](RecordingStation& s) { s.processControlSeekRequest(mode); });
    }
    EXPECT_EQ(mStation->device.size(), calls);
}

// Five stations, position 1: offset -7 gives 4, then 12 gives 1. Each step is
// signalled as browsed; a tuned information meanwhile is not signalled; 300 ms
// after the last step the browsed station is tuned.
TEST_F(TuningTest, KnobStepBrowsesThenTunesAfterTheLastStep)
{
    setList(fiveStations(), 1);
    const size_t before = informTuned(stationNo(1));
    const size_t calls = mStation->device.size();

    locked([](RecordingStation& s) { s.seekStationByOffset(-7); });
    EXPECT_EQ(browseIndex(), 4);
    // Browsed names: two ensemble texts (none known), then name 0, 1, 0, 1, three empty, name 2.
    EXPECT_GE(mSignals.waitFor("informationCurrentStation",
                               {"\"name\":[\"\",\"\",\"Echo\",\"short\",\"Echo\",\"short\",\"\",\"\",\"\",\"Echo\"]"},
                               before),
              0);
    locked([](RecordingStation& s) { s.seekStationByOffset(12); });
    EXPECT_EQ(browseIndex(), 1);

    // While the knob turns, a tuned station of the device is not signalled.
    const size_t browsing = mSignals.signals.size();
    inform(stationNo(2));
    locked([](RecordingStation& s) { EXPECT_EQ(s.mbSeekBrowseMode, 1); });

    ASSERT_GE(mStation->device.waitFor([](DeviceCall const& c) { return isStartTune(c, 0x20000, 0xC221); }, calls), 0);
    locked([](RecordingStation& s) { EXPECT_EQ(s.mbSeekBrowseMode, 0); });
    auto const all = mSignals.signals.all();
    for (size_t i = browsing; i < all.size(); ++i) {
        if (all[i].name == "informationCurrentStation") {
            EXPECT_EQ(all[i].data.find(sidText(0xC222)), std::string::npos) << all[i].data;
        }
    }
    EXPECT_EQ(mStation->device.size(), calls + 1);
}

// Automatic browsing steps the position every 333 ms; a second start is
// refused; the stop tunes to the browsed station. A start right after a stop
// never leaves two browse threads, and every thread is joined.
TEST_F(TuningTest, AutomaticBrowsingStartStopAndOneThread)
{
    setList(fiveStations(), 0);
    int rc = 0;
    locked([&](RecordingStation& s) {
        rc = CVIVIZUTKPTunerStationServer::autoControlSeekStart(&s, TKPTunerStation::SEEK_MODE_AUTO_BROWSE_UP);
    });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return browseIndex() >= 2; }));
    locked([&](RecordingStation& s) {
        rc = CVIVIZUTKPTunerStationServer::autoControlSeekStart(&s, TKPTunerStation::SEEK_MODE_AUTO_BROWSE_UP);
    });
    EXPECT_EQ(rc, -1);
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {sidText(0xC222)}), 0);

    // Stop and start again at once, downwards, many times: one thread browses.
    for (int i = 0; i < 5; ++i) {
        locked([](RecordingStation& s) {
            s.processControlSeekRequest(6);
            s.processControlSeekRequest(4);
        });
    }
    EXPECT_TRUE(eventually([] { return threadsNamed("DabAutoBrowse") == 1; }));

    const size_t calls = mStation->device.size();
    int at = -1;
    locked([&](RecordingStation& s) {
        s.processControlSeekRequest(6);
        at = s.g_stationCnt;
    });
    ASSERT_GE(
        mStation->device.waitFor([&](DeviceCall const& c) { return isStartTune(c, 0x20000, 0xC220 + at); }, calls), 0);
    // Joinable: once joined it is gone (the service's destructor joins the same way).
    mStation->joinStoppedAutoBrowse();
    EXPECT_EQ(threadsNamed("DabAutoBrowse"), 0);
    locked([&](RecordingStation& s) { EXPECT_EQ(CVIVIZUTKPTunerStationServer::autoControlSeekStop(&s), -1); });
}

// A browse whose list empties or shrinks under it: the stop ends the browse
// and indexes nothing outside the list.
TEST_F(TuningTest, StopOfABrowseWhoseListChanged)
{
    struct Case {
        char const* what;
        int remaining;
    };
    const Case cases[] = {{"emptied", 0}, {"shrunk behind the position", 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        setList(fiveStations(), 3);
        locked([](RecordingStation& s) { s.processControlSeekRequest(3); });
        ASSERT_TRUE(eventually([&] { return browseIndex() == 4; }));
        const std::vector<Station> all = fiveStations();
        const std::vector<Station> rest(all.begin(), all.begin() + c.remaining);
        const size_t calls = mStation->device.size();
        locked([&](RecordingStation& s) {
            s.g_stationCnt = 4;
            s.g_stationsList.stations = TVQVector<Station>();
            for (auto const& st : rest) {
                (void)s.g_stationsList.stations.push_back(st);
            }
            s.processControlSeekRequest(6);
            EXPECT_EQ(s.threadAutoControlSeekRun, 0u);
        });
        EXPECT_EQ(mStation->device.size(), calls);
        EXPECT_TRUE(eventually([] { return threadsNamed("DabAutoBrowse") == 0; }));
    }
}

// Station-list force updates while the device sent no list: the first notes
// the time; one more than 60 s later empties the station-list file and signals
// the empty list, once; a list from the device ends the wait.
TEST_F(TuningTest, StationListWaitGivesUpAfterSixtySeconds)
{
    const std::string file = mRoot.path() + "/usr/var/dab/dab.pers";
    testsupport::makeDirs(mRoot.path() + "/usr/var/dab");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"stations":[]})", f);
        std::fclose(f);
    }
    uint64_t started = 0;
    locked([&](RecordingStation& s) {
        s.processForceUpdateRequest(0x80000001u);
        started = s.mListWaitStart;
    });
    EXPECT_NE(started, 0u);
    EXPECT_EQ(mStation->device.all().front().op, "forceUpdate");
    EXPECT_EQ(mStation->device.all().front().a, 0x80000001u);

    // Within the minute the file is only read.
    locked([](RecordingStation& s) { s.processForceUpdateRequest(0x80000001u); });
    EXPECT_EQ(testsupport::readFile(file), R"({"stations":[]})");
    const size_t before = mSignals.signals.size();
    locked([&](RecordingStation& s) {
        s.mListWaitStart = started - 61;
        s.processForceUpdateRequest(0x80000001u);
        EXPECT_EQ(s.mbListFileGivenUp, 1);
    });
    EXPECT_EQ(testsupport::readFile(file), R"({"StationList":{"stations":[]}})");
    EXPECT_GE(mSignals.waitFor("informationStationList", {R"({"StationList":{"stations":[]}})"}, before), 0);
    // Given up: later ones leave the file alone.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    locked([](RecordingStation& s) { s.processForceUpdateRequest(0x80000001u); });
    EXPECT_EQ(::access(file.c_str(), F_OK), -1);
    // Every one of them went to the device.
    size_t forced = 0;
    for (auto const& c : mStation->device.all()) {
        forced += c.op == "forceUpdate" && c.a == 0x80000001u ? 1 : 0;
    }
    EXPECT_EQ(forced, 4u);
}

TEST_F(TuningTest, SourceActivityAndFollowingState)
{
    TKPTunerStation::SourceActivity activity = TKPTunerStation::SOURCE_ACTIVITY_ON;
    locked([&](RecordingStation& s) {
        s.setDabSourceActivity(&activity);
        s.processSourceActivityRequest(TKPTunerStation::SOURCE_ACTIVITY_OFF, 3, 77);
        EXPECT_EQ(activity, TKPTunerStation::SOURCE_ACTIVITY_OFF);
    });
    auto calls = mStation->device.all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "sourceActivity");
    EXPECT_EQ(calls[0].a, 0u);
    EXPECT_EQ(calls[0].b, 3u);
    EXPECT_EQ(calls[0].c, 77u);
    EXPECT_GE(mSlaveEvents.waitFor(CDabEvent::kSourceActivityChanged, 0), 0);

    // The DAB tuner handing over to the AM/FM slave re-signals the selected station.
    const size_t before = informTuned(stationNo(2));
    locked([](RecordingStation& s) {
        s.updateFollowingState(static_cast<TKPTunerTypes::DeviceType>(0x3F00),
                               static_cast<TKPTunerTypes::DeviceType>(0x10));
        EXPECT_EQ(s.mFollowingSlave, 0x10u);
        s.updateFollowingState(static_cast<TKPTunerTypes::DeviceType>(0x3F00),
                               static_cast<TKPTunerTypes::DeviceType>(0xFF));
    });
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {sidText(0xC222)}, before), 0);
    EXPECT_TRUE(eventually([&] { return mSignals.named("informationCurrentStation").size() == 2; }));
}

} // namespace
} // namespace tuningtest
