// Long run of the whole system, run by scripts/reliability (not part of the
// normal test run): the service broker killed and started again over and over,
// every second time followed by a device restart. Counts come from the
// environment; the figures are printed as "figure NAME VALUE" lines.
#include "tests/e2e/BrokerRestartSupport.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

using testsupport::E2ESystem;

namespace {

using namespace brokerrestart;
using namespace reliability;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

// After each broker restart the new broker holds what the old one held and
// requests in both directions are answered; after each device restart that
// follows one, the device's services leave and return (bounded) and requests
// are answered again. Descriptors of radiomux against the second cycle.
TEST_F(E2ETest, DISABLED_BrokerKilledAndRestarted)
{
    int const restarts = envCount("RADIOMUX_BROKER_RESTARTS", 20);
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.error();
    // Start-up is over once the configured linking switches went out.
    ASSERT_TRUE(mSystem.waitTrace("set DAB-FM following switch", 15000)) << mSystem.traceLog();
    ASSERT_TRUE(servicesOnBus(mSystem, true, 20000));
    ASSERT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]", 20000));
    // The book is taken once every link is whole: the answers above do not
    // wait for each of the device's links to radiomux's stubs.
    BrokerBook settled;
    ASSERT_TRUE(waitWholeBook(mSystem.broker(), settled, 20000)) << settled.text;
    int calls = 0;
    int answered = 0;
    auto const ask = [&] {
        calls += 2;
        answered += deviceAnswers(mSystem) ? 2 : 0;
        ++calls;
        answered += mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]") ? 1 : 0;
    };
    int deviceRestarts = 0;
    int fdsAt2 = -1;
    double relinkMax = 0;
    double relinkSum = 0;
    double backMax = 0;
    double backSum = 0;
    double wholeMax = 0;
    double wholeSum = 0;
    for (int cycle = 1; cycle <= restarts; ++cycle) {
        auto const restarted = Clock::now();
        ASSERT_TRUE(mSystem.broker().restart(brokerExecutable())) << "cycle " << cycle;
        ASSERT_TRUE(wholeAgain(mSystem.broker(), settled)) << "cycle " << cycle;
        double const relink = msSince(restarted);
        relinkMax = std::max(relinkMax, relink);
        relinkSum += relink;
        int const before = answered;
        ask();
        EXPECT_EQ(answered, before + 3) << "after broker restart, cycle " << cycle;
        if (cycle % 2 == 0) {
            ++deviceRestarts;
            (void)::kill(mSystem.dabsim().pid(), SIGKILL);
            (void)mSystem.dabsim().stop();
            ASSERT_TRUE(servicesOnBus(mSystem, false, kBackBoundMs)) << "cycle " << cycle;
            ASSERT_TRUE(mSystem.dabsim().start(dabsimExecutable(), brokerExecutable())) << "cycle " << cycle;
            // From the device's start until its services are back and it answers.
            auto const started = Clock::now();
            ASSERT_TRUE(servicesOnBus(mSystem, true, kBackBoundMs)) << "cycle " << cycle;
            int const beforeDevice = answered;
            ask();
            double const back = msSince(started);
            backMax = std::max(backMax, back);
            backSum += back;
            // From the broker's kill until the device's services are back after both restarts.
            double const whole = msSince(restarted);
            wholeMax = std::max(wholeMax, whole);
            wholeSum += whole;
            EXPECT_EQ(answered, beforeDevice + 3) << "after device restart, cycle " << cycle;
            mSystem.bus().clearSignals();
        }
        if (cycle == 2) {
            fdsAt2 = openDescriptors(mSystem.radiomux().pid());
        }
        ASSERT_TRUE(mSystem.radiomux().running()) << "cycle " << cycle;
    }
    int const fds = openDescriptors(mSystem.radiomux().pid());
    figure("broker_restarts", restarts);
    figure("broker_relinked_ms_avg", relinkSum / restarts);
    figure("broker_relinked_ms_max", relinkMax);
    figure("broker_device_restarts", deviceRestarts);
    figure("broker_device_back_ms_avg", deviceRestarts > 0 ? backSum / deviceRestarts : 0);
    figure("broker_device_back_ms_max", backMax);
    figure("broker_and_device_restart_ms_avg", deviceRestarts > 0 ? wholeSum / deviceRestarts : 0);
    figure("broker_and_device_restart_ms_max", wholeMax);
    figure("broker_calls", calls);
    figure("broker_calls_answered", answered);
    figure("broker_fds_cycle2", fdsAt2);
    figure("broker_fds_last", fds);
    EXPECT_EQ(answered, calls);
    if (restarts >= 2) {
        EXPECT_LE(fds, fdsAt2 + 2);
    }
}
