// Presets of the station engine: store, recall, clear, seek and the driver
// profiles, with the preset database read by the sqlite3 client and the
// key/value copies read from the key/value peer (dabpeers).
#include "tests/app/station/TuningRig.h"

namespace tuningtest {
namespace {

constexpr unsigned int kFreq = 225648;
constexpr unsigned int kEid = 0xCE1500E1;

using PresetInfo = CDabPresetPersistency::PresetInfo;

class PresetTest : public TuningRig {
protected:
    std::vector<std::string> kvWrites()
    {
        std::vector<std::string> out;
        for (auto const& call : mPeers.calls("kv", "write")) {
            out.push_back(call.parameters);
        }
        return out;
    }

    void setPresets(std::vector<std::pair<int, PresetInfo>> const& presets, unsigned char highlight)
    {
        locked([&](RecordingStation& s) {
            for (int i = 0; i < 12; ++i) {
                *s.mPresets.get(i) = PresetInfo();
            }
            for (auto const& p : presets) {
                *s.mPresets.get(p.first) = p.second;
            }
            s.mCurrPresetID = highlight;
            s.mTunedPresetID = 0xFF;
        });
    }

    unsigned int highlight()
    {
        unsigned int id = 0;
        locked([&](RecordingStation& s) { id = s.mCurrPresetID; });
        return id;
    }
};

PresetInfo preset(unsigned int sid, char const* name)
{
    PresetInfo p;
    p.freq = kFreq;
    p.eid = kEid;
    p.sid = sid;
    p.name = name;
    return p;
}

std::string selectedAt(int id)
{
    return "{\"presetID\":" + std::to_string(id) + ",";
}

bool isPresetTune(DeviceCall const& c, unsigned int slot, unsigned int sid)
{
    return c.op == "startTune" && c.a == 0x40000 + slot && c.sel.frequency == kFreq &&
           ids(c.sel) == std::vector<unsigned int>{kEid, sid, 0};
}

TEST_F(PresetTest, StoreRecallAndClearReachTheDatabaseAndTheStore)
{
    const std::string genre = TKPTunerStation::PTyNumbertoString(10);
    (void)informTuned(makeStation(kFreq, kEid, 0xC221, "Alpha"));

    // Store at 3: database row 3, highlight 3, list signal, the store's copy.
    size_t from = mSignals.signals.size();
    locked([](RecordingStation& s) { s.requestStorePreset(3); });
    EXPECT_GE(mSignals.waitFor("informationPresetList",
                               {"{\"presetID\":3,\"name\":\"Alpha\",\"genre\":\"" + genre + "\",\"selected\":true}"},
                               from),
              0);
    EXPECT_EQ(sql("SELECT Value FROM PresetsTable WHERE ID=3;"),
              "{\"freq\":225648,\"eid\":3457482977,\"sid\":49697,\"name\":\"Alpha\",\"gsname\":\"" + genre +
                  "\",\"gdname\":\"" + TKPTunerStation::PTyNumbertoString(0) + "\"}\n");
    EXPECT_EQ(sql("SELECT CurrentPresetID FROM CurrentPresetIDTable WHERE DriverID=0;"), "3\n");
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    EXPECT_NE(kv("Presets_1dab03").find("\"StationName\":\"Alpha\""), std::string::npos) << kv("Presets_1dab03");
    EXPECT_NE(kv("Presets_1dab03").find("\"Position\":3"), std::string::npos);

    // A station with three names is stored as "Preset_5".
    (void)informTuned(makeStation(kFreq, kEid, 0xC222, "Bravo", 0x60000, 0x11, 3));
    locked([](RecordingStation& s) { s.requestStorePreset(5); });
    EXPECT_NE(sql("SELECT Value FROM PresetsTable WHERE ID=5;").find("\"name\":\"Preset_5\""), std::string::npos);
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 2));
    EXPECT_NE(kv("Presets_1dab05").find("\"StationName\":\"Preset_5\""), std::string::npos);
    EXPECT_EQ(highlight(), 5u);

    // Recall of 3 (another service): a preset tune; the highlight waits for its service.
    const size_t calls = mStation->device.size();
    from = mSignals.signals.size();
    locked([](RecordingStation& s) { s.requestRecallPreset(3); });
    ASSERT_EQ(mStation->device.size(), calls + 1);
    EXPECT_TRUE(isPresetTune(mStation->device.all().back(), 3, 0xC221));
    EXPECT_GE(mSignals.waitFor("preStartTune", {",49697,0]"}, from), 0);
    locked([](RecordingStation& s) {
        EXPECT_EQ(s.mTunedPresetID, 3);
        EXPECT_EQ(s.mSelectedStation.stationType, 0x1Du);
    });
    (void)informTuned(makeStation(kFreq, kEid, 0xC224, "Delta"));
    locked([](RecordingStation& s) {
        EXPECT_EQ(s.mTunedPresetID, 3);
        EXPECT_EQ(s.mCurrPresetID, 3);
    });
    (void)informTuned(makeStation(kFreq, kEid, 0xC221, "Alpha"));
    locked([](RecordingStation& s) { EXPECT_EQ(s.mTunedPresetID, 0xFF); });
    EXPECT_EQ(highlight(), 3u);

    // A tuned secondary service leaves the highlight; a tune towards one clears it.
    Station secondary = makeStation(kFreq, kEid, 0xC224, "Delta");
    *secondary.sel.id.get(2) = 7;
    inform(secondary);
    EXPECT_EQ(highlight(), 3u);
    locked([&](RecordingStation& s) { s.selectStation(secondary); });
    EXPECT_EQ(highlight(), 0xFFu);

    // Clear 5, then all: the database follows; the store's copies stay.
    locked([](RecordingStation& s) { s.requestClearPreset(5); });
    EXPECT_EQ(sql("SELECT Value FROM PresetsTable WHERE ID=5;"),
              "{\"freq\":0,\"eid\":0,\"sid\":0,\"name\":\"\",\"gsname\":\"\",\"gdname\":\"\"}\n");
    from = mSignals.signals.size();
    locked([](RecordingStation& s) { s.requestClearAllPresets(); });
    ASSERT_GE(mSignals.waitFor("informationPresetList", {}, from), 0);
    EXPECT_EQ(mSignals.signals.all()[mSignals.waitFor("informationPresetList", {}, from)].data.find("true"),
              std::string::npos);
    EXPECT_EQ(sql("SELECT count(*) FROM PresetsTable WHERE ID<12 AND Value LIKE '%\"name\":\"\"%';"), "12\n");
    EXPECT_NE(kv("Presets_1dab03").find("Alpha"), std::string::npos);
    EXPECT_EQ(kvWrites().size(), 2u);
}

// The record of a store is taken at store time: a second store and a driver
// switch within the copy delay change neither key nor content, and every
// record reaches the store, in order.
TEST_F(PresetTest, PresetCopiesAreCapturedAtStoreTime)
{
    (void)informTuned(makeStation(kFreq, kEid, 0xC221, "Alpha"));
    locked([](RecordingStation& s) {
        s.requestStorePreset(3);
        s.informationCurrentStation(makeStation(kFreq, kEid, 0xC222, "Bravo"), false);
        s.requestStorePreset(5);
        s.restoreDriverSetting(1);
    });
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 14));
    auto writes = kvWrites();
    ASSERT_EQ(writes.size(), 14u);
    EXPECT_NE(writes[0].find("{\"Presets_1dab03\":"), std::string::npos) << writes[0];
    EXPECT_NE(writes[0].find("\"StationName\":\"Alpha\""), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("{\"Presets_1dab05\":"), std::string::npos) << writes[1];
    EXPECT_NE(writes[1].find("\"StationName\":\"Bravo\""), std::string::npos) << writes[1];
    for (int i = 0; i < 12; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "{\"Presets_2dab%02d\":", i);
        EXPECT_EQ(writes[2 + i].rfind(key, 0), 0u) << writes[2 + i];
    }
}

TEST_F(PresetTest, StoreIsRefusedWhileBrowsing)
{
    (void)informTuned(makeStation(kFreq, kEid, 0xC221, "Alpha"));
    setList({makeStation(kFreq, kEid, 0xC221, "Alpha"), makeStation(kFreq, kEid, 0xC222, "Bravo")});
    locked([](RecordingStation& s) {
        s.mbSeekBrowseMode = 1; // a knob step in progress
        s.requestStorePreset(3);
        EXPECT_EQ(s.mPresets.get(3)->name, CVQString());
        EXPECT_EQ(s.mCurrPresetID, 0xFF);
        s.processControlSeekRequest(3);
        s.mbSeekBrowseMode = 0;
        s.requestStorePreset(4);
        EXPECT_EQ(s.mPresets.get(4)->name, CVQString());
        s.processControlSeekRequest(6);
    });
    EXPECT_EQ(sql("SELECT count(*) FROM PresetsTable WHERE Value LIKE '%Alpha%';"), "0\n");
}

// Recalling the highlighted station's preset while no preset tune is awaited:
// signalled again, list emitted, the user mute lifted, no tune.
TEST_F(PresetTest, RecallOfTheHighlightedStationLiftsTheUserMute)
{
    ASSERT_TRUE(mPeers.ok("emit audiomanager userMuteState {\"source\":\"TUN\",\"state\":true}"));
    ASSERT_TRUE(eventually([&] {
        uint8_t muted = 0;
        locked([&](RecordingStation& s) { muted = s.mbUserMute; });
        return muted == 1;
    }));
    (void)informTuned(makeStation(kFreq, kEid, 0xC221, "Alpha"));
    setPresets({{2, preset(0xC221, "Alpha")}, {7, preset(0xC221, "Alpha FM")}}, 2);
    const size_t calls = mStation->device.size();
    const size_t from = mSignals.signals.size();
    locked([](RecordingStation& s) { s.requestRecallPreset(7); });
    EXPECT_EQ(mStation->device.size(), calls);
    EXPECT_GE(mSignals.waitFor("informationCurrentStation", {",49697,"}, from), 0);
    EXPECT_GE(mSignals.waitFor("informationPresetList",
                               {selectedAt(7) + "\"name\":\"Alpha FM\",\"genre\":\"None\",\"selected\":true"}, from),
              0);
    EXPECT_TRUE(mPeers.awaitCalls("audiomanager", "cancelUserMute", 1));
}

TEST_F(PresetTest, SeekPresetByDirection)
{
    struct Case {
        char const* what;
        std::vector<int> named;
        unsigned char highlight;
        signed char direction;
        int tuned; // -1: nothing sent
    };
    const Case cases[] = {
        {"up from 11 wraps to the only name", {2}, 11, 1, 2},
        {"no highlight takes the lowest", {4, 9}, 0xFF, -1, 4},
        {"down from 4 wraps to 9", {4, 9}, 4, -1, 9},
        {"up from 4", {4, 9}, 4, 1, 9},
        {"the highlighted one itself", {4, 9}, 9, 0, 9},
        {"the highlighted one is not a candidate", {4}, 4, 1, -1},
        {"no names", {}, 0xFF, 1, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<int, PresetInfo>> presets;
        for (int slot : c.named) {
            presets.push_back({slot, preset(0xD000 + slot, "P")});
        }
        setPresets(presets, c.highlight);
        const size_t calls = mStation->device.size();
        locked([&](RecordingStation& s) { s.requestSeekPreset(c.direction); });
        if (c.tuned < 0) {
            EXPECT_EQ(mStation->device.size(), calls);
            continue;
        }
        ASSERT_EQ(mStation->device.size(), calls + 1);
        EXPECT_TRUE(isPresetTune(mStation->device.all().back(), c.tuned, 0xD000 + c.tuned));
        locked([&](RecordingStation& s) {
            EXPECT_EQ(s.mCurrPresetID, c.tuned);
            EXPECT_EQ(s.mTunedPresetID, c.tuned);
        });
    }
}

// The driver-profile peer's "restore" switches on the dispatcher thread: the
// new driver's presets are loaded and signalled and the twelve copies reach
// the store in order (a blocking call made there would be refused). "save"
// copies the current driver's rows.
TEST_F(PresetTest, DriverProfilesSwitchAndCopy)
{
    ASSERT_EQ(sql("INSERT OR REPLACE INTO PresetsTable VALUES (65538, "
                  "'{\"freq\":225648,\"eid\":1,\"sid\":2,\"name\":\"Kilo\",\"gsname\":\"\",\"gdname\":\"\"}');"),
              "");
    const size_t from = mSignals.signals.size();
    ASSERT_TRUE(mPeers.ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":2}"));
    EXPECT_GE(mSignals.waitFor("informationPresetList", {"{\"presetID\":2,\"name\":\"Kilo\""}, from), 0);
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 12));
    auto writes = kvWrites();
    ASSERT_EQ(writes.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "{\"Presets_2dab%02d\":", i);
        EXPECT_EQ(writes[i].rfind(key, 0), 0u) << writes[i];
    }
    EXPECT_NE(writes[2].find("\"StationName\":\"Kilo\""), std::string::npos) << writes[2];
    locked([](RecordingStation& s) { EXPECT_EQ(s.mCurrentDriver, 1u); });

    // "save" of driver 1 copies driver 1 (current) to driver 0. Read through the
    // engine's own connection under its section: a reader of another connection
    // would hold a lock the copy's write cannot wait for.
    ASSERT_TRUE(mPeers.ok("emit driverab driverSettingsAB {\"driverSetting\":\"save\",\"driver\":1}"));
    EXPECT_TRUE(eventually([&] {
        bool copied = false;
        locked([&](RecordingStation& s) {
            TVQVector<PresetInfo> presets;
            (void)presets.resize(12);
            copied = s.mPresetPersistency.retrievePresetList(0, presets) == 0 && presets.get(2)->name == "Kilo";
        });
        return copied;
    }));
    EXPECT_NE(sql("SELECT Value FROM PresetsTable WHERE ID=2;").find("Kilo"), std::string::npos);

    // The current driver, and drivers out of range, change nothing.
    ASSERT_TRUE(mPeers.ok("clear"));
    locked([](RecordingStation& s) {
        s.restoreDriverSetting(1);
        s.switchToDriverAB(2);
        s.saveDriverSetting(2);
        EXPECT_EQ(s.mCurrentDriver, 1u);
    });
    EXPECT_EQ(sql("SELECT count(*) FROM PresetsTable WHERE ID >= 131072;"), "0\n");
}

// A driver whose presets cannot be loaded is not switched to: the previous
// driver keeps its presets, and no copies are written.
TEST_F(PresetTest, FailedLoadKeepsThePreviousDriver)
{
    setPresets({{1, preset(0xC221, "Alpha")}}, 1);
    ASSERT_EQ(sql("DROP TABLE PresetsTable;"), "");
    locked([](RecordingStation& s) {
        s.restoreDriverSetting(1);
        EXPECT_EQ(s.mCurrentDriver, 0u);
        EXPECT_EQ(s.mPresets.get(1)->name, CVQString("Alpha"));
        EXPECT_EQ(s.mCurrPresetID, 1);
        // The switch is still possible once the database can be read again.
        EXPECT_EQ(s.mPresetPersistency.connectDB(), 0u);
        s.restoreDriverSetting(1);
        EXPECT_EQ(s.mCurrentDriver, 1u);
    });
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 12));
    EXPECT_EQ(kvWrites().front().rfind("{\"Presets_2dab00\":", 0), 0u);
}

} // namespace
} // namespace tuningtest
