// A burst of driver-profile switches from the owner of the driver-profile
// service: the key/value store ends with the newest record of every preset key,
// and what the switches leave on the way to it is one record per key, not twelve
// per switch, so the store gets a handful of writes rather than a backlog.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
// Switches in the burst: even, so it ends on driver 1, which it started from.
// Each costs radiomux a database write, so a few hundred take seconds.
constexpr int kSwitches = 600;
// Twelve slots of each of the two drivers.
constexpr size_t kPresetKeys = 24;
// Generous: the switches are taken one after another, each with its database work.
constexpr int kGenerousMs = 60000;
// A hand-over of the waiting copies to the store's writer (the copy timer's expiry).
constexpr char const* kHandOver = "--> radiomux_CVIVIZUTKPTunerStationServer_writePresetCopies";

class E2EDriverBurstTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    }

    // The preset records the store was asked to write, key by key in arrival order.
    std::vector<std::string> presetWriteKeys()
    {
        std::vector<std::string> keys;
        std::regex const key("^\\{\"(Presets_[12]dab[0-9]{2})\":");
        for (auto const& call : mSystem.peers().calls("kv", "write")) {
            std::smatch m;
            if (std::regex_search(call.parameters, m, key)) {
                keys.push_back(m[1].str());
            }
        }
        return keys;
    }

    size_t handOvers()
    {
        std::string const log = mSystem.traceLog();
        size_t n = 0;
        for (size_t at = log.find(kHandOver); at != std::string::npos; at = log.find(kHandOver, at + 1)) {
            ++n;
        }
        return n;
    }

    std::string storeValue(std::string const& key) { return mSystem.peers().command("kv-get " + key); }

    // How many preset keys the store holds.
    size_t storedPresetKeys()
    {
        std::istringstream lines(mSystem.peers().command("kv-keys"));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            n += line.rfind("key Presets_", 0) == 0 ? 1 : 0;
        }
        return n;
    }
};

} // namespace

TEST_F(E2EDriverBurstTest, TheStoreEndsWithTheNewestRecordOfEachKeyAndNoBacklog)
{
    // Driver 1 keeps Radio 2 in slot 0, driver 2 has no presets: each key's record tells its driver.
    ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    ASSERT_EQ(station("requestStorePreset", "{\"presetID\":0}").result, kSuccess);
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 1));
    ASSERT_TRUE(eventually([&] { return storeValue("Presets_1dab00").find("225648") != std::string::npos; }));
    ASSERT_TRUE(mSystem.peers().ok("clear"));
    ASSERT_TRUE(mSystem.peers().ok("kv-clear"));
    ASSERT_TRUE(eventually([&] { return handOvers() > 0; }));
    size_t const handOversBefore = handOvers();

    std::string const burst = mSystem.peers().command(
        "burst driverab driverSettingsAB " + std::to_string(kSwitches) +
            " {\"driverSetting\":\"restore\",\"driver\":2} {\"driverSetting\":\"restore\",\"driver\":1}",
        kGenerousMs);
    ASSERT_EQ(burst, "ok " + std::to_string(kSwitches));
    // The on/off service's call comes over the connection the switches came over, so
    // its answer says every switch has been taken.
    std::string const shutdown = mSystem.peers().command("shutdown " + std::to_string(kGenerousMs), kGenerousMs);
    ASSERT_EQ(shutdown.rfind("ok ", 0), 0u) << shutdown;

    // A store after the last switch: its record is the newest of its key.
    ASSERT_EQ(station("requestStorePreset", "{\"presetID\":3}").result, kSuccess);
    bool const settled = eventually(
        [&] {
            std::string const slot3 = storeValue("Presets_1dab03");
            return slot3.find("\"Freq_Channel\":225648,") != std::string::npos && storedPresetKeys() == kPresetKeys;
        },
        kGenerousMs, 50);
    std::vector<std::string> const keys = presetWriteKeys();
    reliability::figure("driverburst_switches", kSwitches);
    reliability::figure("driverburst_preset_writes", static_cast<double>(keys.size()));
    ASSERT_TRUE(settled) << storeValue("Presets_1dab03") << " after " << keys.size() << " preset writes";

    // Every key holds the newest record: the drivers' own presets, and the store in slot 3.
    EXPECT_NE(storeValue("Presets_1dab00").find("\"Freq_Channel\":225648,"), std::string::npos);
    EXPECT_NE(storeValue("Presets_1dab03").find("\"Position\":3,"), std::string::npos);
    EXPECT_NE(storeValue("Presets_2dab00").find("\"Freq_Channel\":0,"), std::string::npos);
    EXPECT_NE(storeValue("Presets_2dab03").find("\"Freq_Channel\":0,"), std::string::npos);

    // What waits for the copy timer is one record per key: each hand-over to the
    // store's writer carries every key at most once, however many switches came
    // before the timer expired. (The trace may show the last hand-overs a moment late.)
    size_t batches = 0;
    bool const bounded = eventually([&] {
        batches = handOvers() - handOversBefore;
        return keys.size() <= kPresetKeys * batches;
    });
    reliability::figure("driverburst_hand_overs", static_cast<double>(batches));
    EXPECT_TRUE(bounded) << keys.size() << " preset writes from " << batches << " hand-overs of the copies";
    std::map<std::string, int> perKey;
    for (auto const& k : keys) {
        ++perKey[k];
    }
    EXPECT_EQ(perKey.size(), kPresetKeys);
    EXPECT_TRUE(mSystem.radiomux().running());
}
