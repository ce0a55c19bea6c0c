// A key/value store that does not answer (dabpeers holds its calls): start-up
// still puts every service on the bus within seconds and the reads that ran
// out keep the defaults; held preset copies hold neither the knob's tune nor a
// preset store, and they reach the store in their order once it answers.
// Each test prints what it measured as "figure NAME VALUE" lines; only
// generous bounds are asserted.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

using testsupport::DBusDaemon;
using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::HeadUnitClient;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
// Far more than the store's bound per call at each of the three reads at connect
// (about a second each), far less than the bus's default time-out (about 25 s).
constexpr int kGenerousMs = 20000;
// Radio 2 as a stored last station: a read that was answered would tune it.
constexpr char const* kStoredStation =
    "{\"frequency\":225648,\"ensembleId\":3457482977,\"serviceId\":49698,\"componentId\":0}";

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Started by the test itself, once the store holds its answers.
class E2ESlowStoreStartTest : public E2ETest {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        return o;
    }
};

class E2ESlowStoreTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        // The station list the knob steps through.
        ASSERT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
        ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 4"));
    }

    size_t knobTunes() { return countWith(mSystem.deviceReceived("station", "requestStartTune"), "],131072]"); }

    static size_t countWith(std::vector<std::string> const& texts, std::string const& fragment)
    {
        size_t n = 0;
        for (auto const& t : texts) {
            n += t.find(fragment) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // The preset database read from outside, as a user would.
    std::string sql(std::string const& query)
    {
        std::string const db = mSystem.root() + "/usr/var/qdb/dabPersistency.db";
        return DBusDaemon::run({"sqlite3", "-cmd", ".timeout 5000", db, query}).out;
    }
};

} // namespace

TEST_F(E2ESlowStoreStartTest, EveryServiceIsOnTheBusWithinSecondsAndTheReadsKeepTheDefaults)
{
    // Stored values that differ from the defaults: had a read been answered, they would show.
    ASSERT_TRUE(mSystem.peers().ok("kv-set dab2dabLinkingSwitch true"));
    ASSERT_TRUE(mSystem.peers().ok("kv-set dab2fmLinkingSwitch true"));
    ASSERT_TRUE(mSystem.peers().ok(std::string("kv-set STATION_SELECTOR ") + kStoredStation));
    ASSERT_TRUE(mSystem.peers().ok("hold kv read"));
    ASSERT_TRUE(mSystem.peers().ok("hold kv write"));

    Clock::time_point const start = Clock::now();
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    char const* const services[] = {E2ESystem::kDabAppBus, E2ESystem::kTunerControlBus, E2ESystem::kFollowingMasterBus,
                                    E2ESystem::kStationBus, E2ESystem::kAnnouncementBus};
    for (char const* name : services) {
        ASSERT_TRUE(mSystem.bus().waitOwner(name, true, kGenerousMs)) << name << " after " << msSince(start) << " ms";
    }
    double const allOnBus = msSince(start);
    reliability::figure("slowstore_services_on_bus_ms", allOnBus);
    EXPECT_LT(allOnBus, kGenerousMs);

    // A tuner-control call that needs the device is answered although reads are pending.
    Clock::time_point const asked = Clock::now();
    HeadUnitClient::Answer const versions =
        mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetFirmwareVersions", "{}", kGenerousMs);
    double const answerMs = msSince(asked);
    reliability::figure("slowstore_tuner_control_call_ms", answerMs);
    EXPECT_TRUE(versions.answered) << versions.result;
    EXPECT_NE(versions.result.find("\"code\":0"), std::string::npos) << versions.result;

    // Every read reached the store and none was answered: the defaults stay. The
    // restored station is the empty one, and the switches sent at about 7 s are off.
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "read", 3, kGenerousMs));
    ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", "]],0]", kGenerousMs));
    std::string const restored = mSystem.deviceReceived("station", "requestStartTune")[0];
    EXPECT_NE(restored.find("[16128,0,[0,0,0]],0]"), std::string::npos) << restored;
    EXPECT_TRUE(mSystem.waitTrace("set DAB-DAB following switch=0", kGenerousMs)) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.waitTrace("set DAB-FM following switch=0", kGenerousMs));
    EXPECT_TRUE(mSystem.radiomux().running());
}

TEST_F(E2ESlowStoreTest, HeldPresetCopiesHoldNeitherTheKnobNorAStoreAndArriveInOrder)
{
    // The knob is taken once while the store answers: its subscription is confirmed.
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kDabAppBus, true));
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}").result, kSuccess);
    bool taken = false;
    for (int i = 0; i < 50 && !taken; ++i) {
        ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":1}"));
        taken = mSystem.waitDeviceReceived("station", "requestStartTune", "],131072]", 500);
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));

    // The store stops answering writes; a driver switch queues its twelve copies.
    ASSERT_TRUE(mSystem.peers().ok("hold kv write"));
    ASSERT_TRUE(mSystem.peers().ok("clear"));
    mSystem.bus().clearSignals();
    ASSERT_TRUE(mSystem.peers().ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":2}"));
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", ""));
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 1));

    // A knob step tunes while the copies wait for the store.
    size_t const before = knobTunes();
    Clock::time_point const turned = Clock::now();
    ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":1}"));
    bool const tuned = eventually([&] { return knobTunes() > before; }, kGenerousMs);
    double const knobMs = msSince(turned);
    reliability::figure("slowstore_knob_step_to_tune_ms", knobMs);
    ASSERT_TRUE(tuned) << "no tune " << knobMs << " ms after the knob step";

    // A preset stored now is in the database, whatever the store does.
    EXPECT_EQ(station("requestStorePreset", "{\"presetID\":5}").result, kSuccess);
    std::string row;
    // Driver 2 is driver index 1: the key (1 << 16) | 5.
    bool const stored = eventually([&] {
        row = sql("SELECT Value FROM PresetsTable WHERE ID=65541;");
        return !row.empty() && row.find("\"freq\":0,") == std::string::npos;
    });
    ASSERT_TRUE(stored) << row;
    std::smatch freq;
    ASSERT_TRUE(std::regex_search(row, freq, std::regex("\"freq\":([0-9]+)"))) << row;

    // Once the store answers, every copy arrives, oldest first: the twelve of the
    // switch, then the store's; the store ends with the stored station in slot 5.
    std::string const released = mSystem.peers().command("release kv write");
    EXPECT_EQ(released.compare(0, 3, "ok "), 0) << released;
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 13, kGenerousMs));
    std::vector<std::string> keys;
    std::regex const key("^\\{\"(Presets_2dab[0-9]{2})\"");
    for (auto const& call : mSystem.peers().calls("kv", "write")) {
        std::smatch m;
        if (std::regex_search(call.parameters, m, key)) {
            keys.push_back(m[1].str());
        }
    }
    std::vector<std::string> expected;
    for (int slot = 0; slot < 12; ++slot) {
        expected.push_back("Presets_2dab" + std::string(slot < 10 ? "0" : "") + std::to_string(slot));
    }
    expected.push_back("Presets_2dab05");
    EXPECT_EQ(keys, expected);
    std::string const record = mSystem.peers().command("kv-get Presets_2dab05");
    EXPECT_NE(record.find("\"Freq_Channel\":" + freq[1].str() + ","), std::string::npos) << record;
    EXPECT_NE(record.find("\"Position\":5,"), std::string::npos) << record;
    EXPECT_TRUE(mSystem.radiomux().running());
}
