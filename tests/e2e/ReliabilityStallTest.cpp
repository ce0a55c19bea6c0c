// The bus-stall run of scripts/reliability (not part of the normal test run): six
// callers ask for list refreshes of a 480-station band, the bus daemon is stopped
// (SIGSTOP) right after, and while it stands the device keeps sending lists
// (RADIOMUX_STALL_PUSHES, default 1000, each signalled as the whole station list)
// and the callers keep asking. radiomux's resident memory before, at the peak and
// after, the signals it dropped, and the time until every caller is answered once
// the daemon goes on (SIGCONT); the peak must stay within the queue's bound.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

using namespace reliability;

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr int kEnsembles = 40;
constexpr int kServices = 12;
constexpr int kStations = kEnsembles * kServices;
constexpr int kCallers = 6;
constexpr long kBoundKiB = 16 * 1024;
constexpr long kSlackKiB = 16 * 1024;

class E2EBusStallRun : public E2ETest {
protected:
    testsupport::E2EOptions options() const override { return testsupport::E2EOptions::singlePoolDevice(); }
};

} // namespace

TEST_F(E2EBusStallRun, DISABLED_BusStall)
{
    int const pushes = envCount("RADIOMUX_STALL_PUSHES", 1000);
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.dabsim().ok(largeBandCommand(kEnsembles, kServices)));
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitUntil(
        [&] {
            for (HeadUnitClient::Signal const& s : mSystem.bus().recorded()) {
                if (s.name == "informationStationList" && stationsIn(s.data) == kStations) {
                    return true;
                }
            }
            return false;
        },
        30000));
    pid_t const pid = mSystem.radiomux().pid();
    long const before = residentKiB(pid);
    int const autostoreBefore = occurrences(mSystem.traceLog(), "this is an autostore list");

    std::vector<std::unique_ptr<HeadUnitClient>> callers;
    std::vector<std::pair<HeadUnitClient*, dbus_uint32_t>> calls;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<HeadUnitClient>());
        ASSERT_TRUE(callers.back()->connect(mSystem.busAddress(), HeadUnitClient::pathOf(E2ESystem::kStationBus)));
        dbus_uint32_t const serial =
            callers.back()->send(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}");
        ASSERT_NE(serial, 0u);
        calls.emplace_back(callers.back().get(), serial);
    }
    ASSERT_TRUE(mSystem.stallBus());
    long peak = before;
    for (int i = 0; i < pushes; ++i) {
        ASSERT_TRUE(mSystem.dabsim().ok(autostorePush()));
        if (i % 50 == 0) {
            for (auto& caller : callers) {
                calls.emplace_back(caller.get(), caller->send(E2ESystem::kStationBus, "requestDebugStationList", "{}"));
            }
        }
        peak = std::max(peak, residentKiB(pid));
    }
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            peak = std::max(peak, residentKiB(pid));
            return occurrences(mSystem.traceLog(), "this is an autostore list") - autostoreBefore >= pushes;
        },
        120000, 20));
    // A drop is traced from the emit's completion on the dispatcher thread, behind the
    // engine's line for the list: it may not be in the trace yet.
    (void)mSystem.waitTrace(" signals dropped)", 30000);
    long const dropped = signalsDropped(mSystem.traceLog());

    auto const resumed = Clock::now();
    mSystem.resumeBus();
    int answered = 0;
    for (auto const& call : calls) {
        answered += call.first->wait(call.second, 60000).result == kSuccess;
    }
    double const answerMs = std::chrono::duration<double, std::milli>(Clock::now() - resumed).count();
    EXPECT_EQ(answered, static_cast<int>(calls.size()));

    // The next list signal after the stall is whole.
    mSystem.bus().clearSignals();
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestDebugStationList", "{}", 30000).result, kSuccess);
    HeadUnitClient::Signal next;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "", 30000, &next));
    EXPECT_EQ(stationsIn(next.data), kStations);
    long const after = residentKiB(pid);

    figure("stall_queue_bound_kib", static_cast<double>(kBoundKiB));
    figure("stall_pushes", pushes);
    figure("stall_rss_before_kib", static_cast<double>(before));
    figure("stall_rss_peak_kib", static_cast<double>(peak));
    figure("stall_rss_after_kib", static_cast<double>(after));
    figure("stall_signals_dropped", static_cast<double>(dropped));
    figure("stall_answer_ms", answerMs);
    EXPECT_GT(dropped, 0);
    if (!kSanitizedBuild) {
        EXPECT_LE(peak - before, kBoundKiB + kSlackKiB);
    }
}
