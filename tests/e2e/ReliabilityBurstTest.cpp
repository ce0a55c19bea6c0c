// The driver-switch burst run of scripts/reliability (not part of the normal test
// run): RADIOMUX_SWITCHES (default 20000) driver-profile switches sent back to
// back by the owner of the driver-profile service. radiomux's resident memory is
// read before, at its peak and after; its peak must stay within 2 MiB of
// before, the station service must answer once the switches are taken, and the
// key/value store must end with the newest record of every preset key.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <sstream>
#include <string>

using testsupport::E2ESystem;

namespace {

using namespace reliability;

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kToDriver2 = "{\"driverSetting\":\"restore\",\"driver\":2}";
constexpr char const* kToDriver1 = "{\"driverSetting\":\"restore\",\"driver\":1}";
// What the burst may add to the resident set at its peak: the signals waiting to be
// read and their handling, not a record kept per switch.
constexpr long kAllowedPeakGrowthKiB = 2 * 1024;
// Each switch costs radiomux a database write: twenty thousand may take minutes on a slow disk.
constexpr int kGenerousMs = 1200000;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string burstCommand(int switches)
{
    return "burst driverab driverSettingsAB " + std::to_string(switches) + " " + kToDriver2 + " " + kToDriver1;
}

} // namespace

TEST_F(E2ETest, DISABLED_DriverSwitchBurst)
{
    // Even, so the burst ends on driver 1, where it starts.
    int const switches = (envCount("RADIOMUX_SWITCHES", 20000) + 1) / 2 * 2;
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    // Start-up is over (every thread and link made) once the linking switches went out.
    ASSERT_TRUE(mSystem.waitTrace("set DAB-FM following switch", 15000)) << mSystem.traceLog();
    pid_t const pid = mSystem.radiomux().pid();
    auto const station = [&](std::string const& method, std::string const& parameters, int timeoutMs) {
        return mSystem.bus().invoke(E2ESystem::kStationBus, method, parameters, timeoutMs);
    };
    ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}", 10000).result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    ASSERT_EQ(station("requestStorePreset", "{\"presetID\":0}", 10000).result, kSuccess);

    // A few switches first, all of them taken: the paths of a switch are as warm as they will be.
    ASSERT_EQ(mSystem.peers().command(burstCommand(20)), "ok 20");
    ASSERT_EQ(mSystem.peers().command("shutdown 30000", 30000).rfind("ok ", 0), 0u);
    ASSERT_TRUE(mSystem.peers().awaitCalls("kv", "write", 24, 30000));
    mSystem.bus().clearSignals();
    ASSERT_TRUE(mSystem.peers().ok("clear"));
    ASSERT_TRUE(mSystem.peers().ok("kv-clear"));
    long const before = residentKiB(pid);
    ASSERT_TRUE(resetResidentPeak(pid));

    Clock::time_point const start = Clock::now();
    std::string const sent = mSystem.peers().command(burstCommand(switches), kGenerousMs);
    double const sendMs = msSince(start);
    ASSERT_EQ(sent, "ok " + std::to_string(switches));
    // The on/off service's call comes over the connection the switches came over: its
    // answer says every switch has been taken.
    std::string const shutdown = mSystem.peers().command("shutdown " + std::to_string(kGenerousMs), kGenerousMs);
    double const takenMs = msSince(start);
    EXPECT_EQ(shutdown.rfind("ok ", 0), 0u) << shutdown;

    // The station service answers afterwards, and a store then is the newest record of its key.
    Clock::time_point const asked = Clock::now();
    auto const answer = station("requestStorePreset", "{\"presetID\":3}", kGenerousMs);
    double const answerMs = msSince(asked);
    EXPECT_EQ(answer.result, kSuccess);
    auto const storedPresetKeys = [&] {
        std::istringstream lines(mSystem.peers().command("kv-keys"));
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            n += line.rfind("key Presets_", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    bool const stored = testsupport::eventually(
        [&] {
            return mSystem.peers().command("kv-get Presets_1dab03").find("\"Freq_Channel\":225648,") !=
                       std::string::npos &&
                   storedPresetKeys() == 24;
        },
        kGenerousMs, 100);
    double const storedMs = msSince(start);
    EXPECT_TRUE(stored) << mSystem.peers().command("kv-get Presets_1dab03");
    EXPECT_NE(mSystem.peers().command("kv-get Presets_1dab00").find("\"Freq_Channel\":225648,"), std::string::npos);
    EXPECT_NE(mSystem.peers().command("kv-get Presets_2dab00").find("\"Freq_Channel\":0,"), std::string::npos);
    size_t const writes = mSystem.peers().calls("kv", "write").size();

    long const peak = residentPeakKiB(pid);
    // Memory handed back by the heap may take a moment; wait for it, bounded.
    long after = residentKiB(pid);
    (void)testsupport::eventually(
        [&] {
            after = residentKiB(pid);
            return after - before <= kAllowedPeakGrowthKiB;
        },
        10000, 100);

    figure("burst_switches", switches);
    figure("burst_send_ms", sendMs);
    figure("burst_all_taken_ms", takenMs);
    figure("burst_station_call_after_ms", answerMs);
    figure("burst_store_settled_ms", storedMs);
    figure("burst_kv_writes", static_cast<double>(writes));
    figure("burst_rss_before_kib", static_cast<double>(before));
    figure("burst_rss_peak_kib", static_cast<double>(peak));
    figure("burst_rss_after_kib", static_cast<double>(after));
    figure("burst_rss_peak_growth_kib", static_cast<double>(peak - before));
    EXPECT_TRUE(mSystem.radiomux().running());
    EXPECT_TRUE(mSystem.bus().processOnBus(pid));
    EXPECT_LE(peak - before, kAllowedPeakGrowthKiB);
    EXPECT_LE(after - before, kAllowedPeakGrowthKiB);
}
