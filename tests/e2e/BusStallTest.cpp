// The bus daemon stops reading (SIGSTOP) while radiomux keeps signalling the whole
// station list of a large band: what radiomux holds for the bus stays within its
// bound, the signals past it are dropped and counted in the trace, and once the
// daemon reads again every call is answered and the next list signal is whole.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

using namespace reliability;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr int kEnsembles = 4;
constexpr int kServices = 120;
constexpr int kStations = kEnsembles * kServices;
// Each push makes radiomux signal its whole station list (over 200 KiB with these
// dynamic labels): several times the queue's bound in all. The sanitizer builds, where
// the resident set is not compared, push only as much as it takes to drop signals.
constexpr std::size_t kLabelBytes = 160;
constexpr int kPushes = kSanitizedBuild ? 120 : 300;
constexpr int kCallers = 6;
// What radiomux may queue for the bus.
constexpr long kBoundKiB = 16 * 1024;
// Beside the queue itself: the heap's own slack and what the engine's threads hold
// while they build and hand over a list.
constexpr long kSlackKiB = 16 * 1024;

class E2EBusStallTest : public E2ETest {
protected:
    // The single pool's device: the station list is the large band alone.
    testsupport::E2EOptions options() const override { return testsupport::E2EOptions::singlePoolDevice(); }

    // Waits until a station-list signal with every station of the band came.
    bool waitWholeList(int timeoutMs)
    {
        return mSystem.bus().waitUntil(
            [&] {
                for (HeadUnitClient::Signal const& s : mSystem.bus().recorded()) {
                    if (s.name == "informationStationList" && stationsIn(s.data) == kStations) {
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }
};

} // namespace

TEST_F(E2EBusStallTest, QueueForAStalledBusStaysBoundedAndTheNextListIsWhole)
{
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.dabsim().ok(largeBandCommand(kEnsembles, kServices, kLabelBytes)));
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(waitWholeList(30000));
    pid_t const pid = mSystem.radiomux().pid();
    long const before = residentKiB(pid);
    int const autostoreBefore = occurrences(mSystem.traceLog(), "this is an autostore list");

    mSystem.bus().clearSignals();
    ASSERT_TRUE(mSystem.stallBus());
    // Callers keep asking; their calls wait in the stopped daemon.
    std::vector<dbus_uint32_t> calls;
    for (int i = 0; i < kCallers; ++i) {
        calls.push_back(mSystem.bus().send(E2ESystem::kStationBus, "requestDebugStationList", "{}"));
        ASSERT_NE(calls.back(), 0u);
    }
    long peak = before;
    for (int i = 0; i < kPushes; ++i) {
        ASSERT_TRUE(mSystem.dabsim().ok(autostorePush()));
        peak = std::max(peak, residentKiB(pid));
    }
    // radiomux traces each list it took in; then it has signalled (or dropped) them all.
    // It takes them in at the pace the machine gives it: a sanitizer build beside other
    // tests on every core takes well over a minute for them all. So the bound is on a
    // standstill: a radiomux that takes in no list for kStandstillMs is stuck.
    constexpr int kStandstillMs = 30000;
    int traced = 0;
    bool moving = true;
    while (traced < kPushes && moving) {
        int const seen = traced;
        moving = testsupport::eventually(
            [&] {
                peak = std::max(peak, residentKiB(pid));
                traced = occurrences(mSystem.traceLog(), "this is an autostore list") - autostoreBefore;
                return traced > seen;
            },
            kStandstillMs, 20);
    }
    ASSERT_GE(traced, kPushes) << "radiomux took in no list for " << kStandstillMs << " ms";
    // A drop is traced from the emit's completion on the dispatcher thread, behind the
    // engine's line for the list: it may not be in the trace yet.
    (void)mSystem.waitTrace(" signals dropped)", kStandstillMs);
    long const dropped = signalsDropped(mSystem.traceLog());

    mSystem.resumeBus();
    for (dbus_uint32_t serial : calls) {
        EXPECT_EQ(mSystem.bus().wait(serial, 30000).result, kSuccess);
    }
    // Whatever list signal came through was whole; so is the next one asked for.
    for (HeadUnitClient::Signal const& s : mSystem.bus().signalsNamed("informationStationList")) {
        EXPECT_EQ(stationsIn(s.data), kStations);
    }
    mSystem.bus().clearSignals();
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestDebugStationList", "{}").result, kSuccess);
    HeadUnitClient::Signal next;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "", 10000, &next));
    EXPECT_EQ(stationsIn(next.data), kStations);

    figure("stall_queue_bound_kib", static_cast<double>(kBoundKiB));
    figure("stall_rss_before_kib", static_cast<double>(before));
    figure("stall_rss_peak_kib", static_cast<double>(peak));
    figure("stall_signals_dropped", static_cast<double>(dropped));
    EXPECT_GT(dropped, 0) << "no drop counted in the trace";
    if (!kSanitizedBuild) {
        EXPECT_LE(peak - before, kBoundKiB + kSlackKiB);
    }
}
