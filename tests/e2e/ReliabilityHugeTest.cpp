// The huge-request run of scripts/reliability (not part of the normal test run):
// RADIOMUX_HUGE (default 10) start-tune requests of 50 MB each (an "id" list of 25
// million numbers) to the station service, on a bus whose message limit lets them
// through. Each must be refused as malformed; afterwards radiomux's resident memory
// must come back to within 1 MiB of where it was before the burst.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/HugeRequests.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <sstream>
#include <string>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::readFile;

namespace {

using namespace reliability;

using Clock = std::chrono::steady_clock;

constexpr char const* kInvalid = "{\"code\":6,\"description\":\"invalid parameters\"}";
constexpr long kAllowedGrowthKiB = 1024;

// The peak of the resident set so far.
long peakResidentKiB(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

class E2EHugeRequestRun : public E2ETest {
protected:
    E2EOptions options() const override { return E2EOptions::raisedBusLimit(); }
};

} // namespace

TEST_F(E2EHugeRequestRun, DISABLED_HugeRequests)
{
    int const requests = envCount("RADIOMUX_HUGE", 10);
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    pid_t const pid = mSystem.radiomux().pid();

    std::string const text = testsupport::fiftyMegabyteStartTune();

    // One small malformed start-tune first: the reading path is then as warm as it will be.
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestStartTune", "{\"handle\":1,}").result, kInvalid);
    long const before = residentKiB(pid);

    auto const start = Clock::now();
    int refused = 0;
    for (int i = 0; i < requests; ++i) {
        refused += mSystem.bus().invoke(E2ESystem::kStationBus, "requestStartTune", text, 60000).result == kInvalid;
    }
    double const msPerRequest =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / (requests > 0 ? requests : 1);
    EXPECT_EQ(refused, requests);
    EXPECT_TRUE(mSystem.bus().processOnBus(pid));

    // Memory handed back by the heap may take a moment; wait for it, bounded.
    long after = residentKiB(pid);
    (void)testsupport::eventually(
        [&] {
            after = residentKiB(pid);
            return after - before <= kAllowedGrowthKiB;
        },
        10000, 100);

    figure("huge_requests", requests);
    figure("huge_ms_per_request", msPerRequest);
    figure("huge_rss_before_kib", static_cast<double>(before));
    figure("huge_rss_peak_kib", static_cast<double>(peakResidentKiB(pid)));
    figure("huge_rss_after_kib", static_cast<double>(after));
    figure("huge_rss_growth_kib", static_cast<double>(after - before));
    EXPECT_LE(after - before, kAllowedGrowthKiB);
}
