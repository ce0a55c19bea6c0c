// Tuning, seeking and presets end to end: a head unit's D-Bus calls through the
// station service and its bridge to the simulated tuner device (dabsim), whose
// tuning and tuned informations come back as the service's signals; presets
// copied to the key/value peer (dabpeers).
#include "tests/support/Eventually.h"
#include "tests/support/StationBus.h"

#include <gtest/gtest.h>

#include <string>

using namespace testsupport;

namespace {

using testsupport::eventually;

constexpr char kOk[] = R"({"code":0,"description":"success"})";
// The canned band's first ensemble: ensemble id 0xCE15 with country code 0xE1.
constexpr unsigned int kBbc = 0xCE1500E1u;

std::string startTuneArgs(unsigned int freq, unsigned int eid, unsigned int sid, unsigned int handle)
{
    return "\"args\":[[16128," + std::to_string(freq) + ",[" + std::to_string(eid) + "," + std::to_string(sid) +
           ",0]]," + std::to_string(handle) + "]";
}

std::string selector(unsigned int sid)
{
    return R"({"station":{"deviceType":0,"frequency":225648,"id":[)" + std::to_string(kBbc) + "," +
           std::to_string(sid) + ",0]},\"handle\":5}";
}

class TuningDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start());
        // The device's ensemble and service lists make the station list (8 services).
        ASSERT_EQ(rig.headUnit.invoke("requestForceUpdate", R"({"updateId":2})"), kOk);
        ASSERT_TRUE(eventually([&] {
            return rig.engine.locked(
                       [](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); }) == 8;
        }));
    }

    // A D-Bus start tune of a service of the first ensemble, until it is signalled as tuned.
    void tuneTo(unsigned int sid)
    {
        ASSERT_EQ(rig.headUnit.invoke("requestStartTune", selector(sid)), kOk);
        ASSERT_TRUE(rig.bus.waitDevice(startTuneArgs(225648, kBbc, sid, 0x10000)));
        ASSERT_TRUE(rig.headUnit.waitSignal("informationCurrentStation",
                                            "\"id\":[" + std::to_string(kBbc) + "," + std::to_string(sid) + ",0]"));
    }

    unsigned int sidAt(int index)
    {
        return rig.engine.locked(
            [index](CDBGWTKPTunerStationServer& s) { return *s.g_stationsList.stations.get(index)->sel.id.get(1); });
    }

    StationRig rig;
};

TEST_F(TuningDevice, StartTuneSeekAndKnobReachTheDevice)
{
    // The device's tuning information, then its tuned one: signalled once, as received.
    tuneTo(0xC222);
    EXPECT_TRUE(rig.headUnit.waitSignal("preStartTune", R"("deviceType":16128,"frequency":225648)"));
    EXPECT_TRUE(rig.headUnit.waitSignal("informationCurrentStation", "\"receptionState\":1"));
    EXPECT_EQ(rig.headUnit.signals("informationCurrentStation").size(), 1u);
    const int at = rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationCnt; });
    EXPECT_EQ(sidAt(at), 0xC222u);

    // Step up: the next station of the sorted list, tuned with the list handle.
    ASSERT_EQ(rig.headUnit.invoke("requestControlSeek", R"({"seekMode":1})"), kOk);
    EXPECT_TRUE(rig.bus.waitDevice(startTuneArgs(225648, kBbc, sidAt(at + 1), 0x20000)));

    // Abort: the fixed handle.
    ASSERT_EQ(rig.headUnit.invoke("requestControlSeek", R"({"seekMode":5})"), kOk);
    EXPECT_TRUE(rig.bus.waitDevice(R"("id":"requestAbortTune","updateId":2,)"));
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[16128,4660])"));

    // The knob, three back from the tuned position: tuned 300 ms after the step.
    ASSERT_TRUE(rig.headUnit.waitSignal("informationCurrentStation", "," + std::to_string(sidAt(at + 1)) + ",0]"));
    const int from = rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationCnt; });
    rig.engine.gateway().seekStationByOffset(-3);
    const int to = (8 + from - 3) % 8;
    const unsigned int eid = rig.engine.locked(
        [to](CDBGWTKPTunerStationServer& s) { return *s.g_stationsList.stations.get(to)->sel.id.get(0); });
    EXPECT_TRUE(rig.bus.waitDevice(startTuneArgs(rig.engine.locked([to](CDBGWTKPTunerStationServer& s) {
        return s.g_stationsList.stations.get(to)->sel.frequency;
    }),
                                                 eid, sidAt(to), 0x20000)));
}

TEST_F(TuningDevice, AutomaticBrowsingSignalsAndTunesTheBrowsedStation)
{
    tuneTo(0xC221);
    rig.headUnit.clearSignals();
    ASSERT_EQ(rig.headUnit.invoke("requestControlSeek", R"({"seekMode":4})"), kOk);
    // Browsed stations are signalled, the device is not asked.
    ASSERT_TRUE(rig.headUnit.waitSignal("informationCurrentStation", "", 10000, 2));
    rig.bus.clearReceived();
    ASSERT_EQ(rig.headUnit.invoke("requestControlSeek", R"({"seekMode":6})"), kOk);
    const int at = rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationCnt; });
    const unsigned int sid = sidAt(at);
    EXPECT_TRUE(rig.bus.waitDevice("," + std::to_string(sid) + ",0]],131072]"));
    rig.engine.server().joinStoppedAutoBrowse();
}

TEST_F(TuningDevice, PresetsStoredRecalledAndSwitchedThroughTheDevice)
{
    tuneTo(0xC221);
    ASSERT_EQ(rig.headUnit.invoke("requestStorePreset", R"({"presetID":3})"), kOk);
    ASSERT_TRUE(rig.bus.peers().awaitCalls("kv", "write", 1));
    EXPECT_NE(rig.bus.peers().command("kv-get Presets_1dab03").find("\"Position\":3"), std::string::npos);
    EXPECT_TRUE(rig.headUnit.waitSignal("informationPresetList", R"({"presetID":3,"name":"","genre":")"));

    // Elsewhere, then the preset: a preset tune, and the highlight once it is tuned.
    tuneTo(0xC223);
    rig.headUnit.clearSignals();
    ASSERT_EQ(rig.headUnit.invoke("requestRecallPreset", R"({"presetID":3})"), kOk);
    EXPECT_TRUE(rig.bus.waitDevice(startTuneArgs(225648, kBbc, 0xC221, 0x40003)));
    EXPECT_TRUE(rig.headUnit.waitSignal("informationCurrentStation", "," + std::to_string(0xC221) + ",0]"));
    EXPECT_TRUE(rig.headUnit.waitSignal("informationPresetList", R"("presetID":3,"name":"")"));

    // The test method switches on the dispatcher thread; the twelve copies still arrive.
    ASSERT_TRUE(rig.bus.peers().ok("clear"));
    ASSERT_EQ(rig.headUnit.invoke("testSwitchDriverAB", R"({"driverIndex":1})"), kOk);
    ASSERT_TRUE(rig.bus.peers().awaitCalls("kv", "write", 12));
    auto const writes = rig.bus.peers().calls("kv", "write");
    ASSERT_EQ(writes.size(), 12u);
    EXPECT_EQ(writes.front().parameters.rfind(R"({"Presets_2dab00":)", 0), 0u);
    EXPECT_EQ(writes.back().parameters.rfind(R"({"Presets_2dab11":)", 0), 0u);
    // A driver out of range is refused.
    (void)rig.headUnit.invoke("testSwitchDriverAB", R"({"driverIndex":2})");
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.mCurrentDriver; }), 1u);
}

} // namespace
