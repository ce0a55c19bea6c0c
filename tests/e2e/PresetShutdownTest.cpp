// What radiomux keeps: presets in its database and the key/value store, kept
// across a restart of the process; the driver-profile switch; and the saving
// "shutdown" that the on/off service calls.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::DBusDaemon;
using testsupport::E2ESystem;
using testsupport::HeadUnitClient;
using testsupport::readFile;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
// Radio 2 (easy listening) in a preset slot of the preset-list signal.
constexpr char const* kSlot3Radio2 = "{\"presetID\":3,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kSlot0Radio2 = "{\"presetID\":0,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";

class E2EKeepTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    }

    void tuneRadio2()
    {
        ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result, kSuccess);
        ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    }

    // The preset database read from outside, as a user would.
    std::string sql(std::string const& query)
    {
        std::string const db = mSystem.root() + "/usr/var/qdb/dabPersistency.db";
        return DBusDaemon::run({"sqlite3", "-cmd", ".timeout 5000", db, query}).out;
    }
};

} // namespace

TEST_F(E2EKeepTest, PresetIsStoredRecalledAndKeptAcrossARestart)
{
    ASSERT_NO_FATAL_FAILURE(tuneRadio2());
    EXPECT_EQ(station("requestStorePreset", "{\"presetID\":3}").result, kSuccess);
    // The record reaches the key/value store (slot 3 of the first driver) and the database.
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 1));
    std::string const record = mSystem.peers().command("kv-get Presets_1dab03");
    EXPECT_NE(record.find("\"Freq_Channel\":225648"), std::string::npos) << record;
    EXPECT_NE(record.find("\"Position\":3"), std::string::npos) << record;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot3Radio2));
    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    EXPECT_NE(sql("SELECT Value FROM PresetsTable WHERE ID=3;").find("\"sid\":49698"), std::string::npos);

    // A new process finds the preset in its database and recalls it to the device.
    ASSERT_NE(mSystem.radiomux().kill(), -1);
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kStationBus, false));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService());
    mSystem.dabsim().clearReceived();
    (void)mSystem.deviceReceived("station", "requestStartTune");
    mSystem.dabsim().clearReceived();
    mSystem.bus().clearSignals();
    EXPECT_EQ(station("requestRecallPreset", "{\"presetID\":3}").result, kSuccess);
    // A preset tune carries 0x40000 plus the slot as its handle.
    EXPECT_TRUE(
        mSystem.waitDeviceReceived("station", "requestStartTune", "[16128,225648,[3457482977,49698,0]],262147"));
}

TEST_F(E2EKeepTest, DriverProfileSwitchLoadsTheOtherDriversPresets)
{
    ASSERT_NO_FATAL_FAILURE(tuneRadio2());
    EXPECT_EQ(station("requestStorePreset", "{\"presetID\":0}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Radio2));
    mSystem.bus().clearSignals();
    // Driver 2 has no presets of its own yet: its list holds no station.
    ASSERT_TRUE(mSystem.peers().ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":2}"));
    HeadUnitClient::Signal list;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", "", 10000, &list));
    EXPECT_NE(list.data.find("{\"presetID\":0,\"name\":\"\",\"genre\":\"None\""), std::string::npos) << list.data;
    // Back to driver 1: its preset is there again.
    ASSERT_TRUE(mSystem.peers().ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":1}"));
    EXPECT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Radio2));
}

TEST_F(E2EKeepTest, ShutdownFromTheOnOffServiceSavesStatusStationAndList)
{
    ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    // The lists from the device, then a tune through the service.
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 4"));
    ASSERT_NO_FATAL_FAILURE(tuneRadio2());

    std::string const answer = mSystem.peers().command("shutdown 5000");
    EXPECT_NE(answer.find("ok {\"save:\":\"success\"}"), std::string::npos) << answer;
    EXPECT_EQ(readFile(mSystem.root() + "/dev/tuner/status/dab"), "save");
    ASSERT_TRUE(mSystem.radiomux().waitOutput(" in Shutdown com.kestro.service.onOff\n"));
    // The last station in the store, the whole list in its file.
    std::string kv;
    for (int i = 0; i < 500 && kv.find("49698") == std::string::npos; ++i) {
        ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 1));
        kv = mSystem.peers().command("kv-get STATION_SELECTOR");
    }
    EXPECT_NE(kv.find("\"frequency\":225648,\"ensembleId\":3457482977,\"serviceId\":49698"), std::string::npos) << kv;
    std::string const file = readFile(mSystem.root() + "/usr/var/dab/dab.pers");
    EXPECT_EQ(file.rfind("{\"stations\":[", 0), 0u) << file;
    EXPECT_EQ(file.back(), '}');
    for (char const* name : {"BBC Radio 1", "BBC Radio 4", "Absolute Radio"}) {
        EXPECT_NE(file.find(name), std::string::npos) << name;
    }
    EXPECT_TRUE(mSystem.radiomux().running());
}
