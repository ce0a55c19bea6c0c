// radiomux starts while the trace server is stopped, its registration socket's
// queue of pending connections full or not: the server costs the start so
// little that radiomux comes onto the bus even when the bus answers its
// registration late, and once the server goes on radiomux's traces reach it.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/BusRelay.h"
#include "tests/support/Eventually.h"
#include "tests/support/FullListenQueue.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

using testsupport::BusRelay;
using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::FullListenQueue;

namespace {

struct TraceStartCase {
    char const* name;
    // The stopped server's registration socket takes no further connection.
    bool fullQueue;
    // How long the bus holds radiomux's registration ("Hello") before it reads it.
    int busLateMs;
};

void PrintTo(TraceStartCase const& c, std::ostream* os)
{
    *os << c.name;
}

class E2ETraceStartTest : public E2ETest, public ::testing::WithParamInterface<TraceStartCase> {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    // radiomux as the fixture starts it, on the bus through the relay. The
    // fixture's wait for it on the bus knows it by its process, which a relayed
    // connection does not show.
    bool startRadiomuxThrough(BusRelay const& relay)
    {
        std::string const settings = mSystem.root() + "/trace.tp";
        std::ofstream(settings) << "VQTracePersistence 1.1.0\nradiomux_ ff 01\nbandrelay ff 01\n";
        mSystem.radiomux().setBusAddress(relay.address());
        return mSystem.radiomux().start(std::string(RADIOMUX_BINARY_DIR) + "/app/radiomux", mSystem.root(),
                                        {"--tp=" + settings});
    }

    // Waits, bounded, until the station service is on the bus; a radiomux that
    // ended will not bring it.
    bool stationUp()
    {
        bool up = false;
        (void)testsupport::eventually(
            [&] {
                up = mSystem.bus().hasOwner(E2ESystem::kStationBus);
                return up || !mSystem.radiomux().running();
            },
            15000);
        return up;
    }

    std::string ended()
    {
        int const status = mSystem.radiomux().waitExit(0);
        return status < 0 ? "radiomux runs, deaf" : "radiomux ended with " + std::to_string(status);
    }
};

} // namespace

TEST_P(E2ETraceStartTest, RadiomuxComesUpWithoutTheServerAndTracesToItOnceItGoesOn)
{
    TraceStartCase const& c = GetParam();
    ASSERT_TRUE(mSystem.stopTraceServerProcess());
    std::unique_ptr<FullListenQueue> queue;
    if (c.fullQueue) {
        queue = std::make_unique<FullListenQueue>(mSystem.root() + "/dev/kt7trace/register");
        ASSERT_TRUE(queue->full());
    }
    BusRelay relay(mSystem.busAddress());
    ASSERT_TRUE(relay.ok());
    relay.watchCall("Hello", "", [](int) {});
    if (c.busLateMs > 0) {
        relay.holdNextWatched();
    }
    ASSERT_TRUE(startRadiomuxThrough(relay));
    if (c.busLateMs > 0) {
        // Counted from the moment radiomux asks: whatever the start spent
        // before, the bus adds this much.
        bool const asked = testsupport::eventually([&] { return relay.watchedCalls() >= 1; }, 15000);
        if (asked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.busLateMs));
            relay.release();
        }
        ASSERT_TRUE(asked) << "radiomux never registered at the bus: " << ended() << "\n"
                           << mSystem.radiomux().output();
    }
    bool const up = stationUp();
    ASSERT_TRUE(up) << ended() << "\n" << mSystem.radiomux().output();
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, "{\"code\":0,\"description\":\"success\"}");

    // The server goes on: radiomux links up by itself and traces to it.
    queue.reset();
    mSystem.continueTraceServerProcess();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return mSystem.syslog().find("Trace link restored: ") != std::string::npos; }, 15000))
        << mSystem.syslog();
    std::string const marker = "traceStartMarker";
    EXPECT_TRUE(station(marker, "{}").answered);
    EXPECT_TRUE(mSystem.waitTrace("received invalid method: " + marker)) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.radiomux().running());
    // radiomux goes before its relay does.
    (void)mSystem.radiomux().kill();
}

INSTANTIATE_TEST_SUITE_P(Table, E2ETraceStartTest,
                         ::testing::Values(TraceStartCase{"RegisterQueueFull", true, 0},
                                           TraceStartCase{"StoppedAndBusLate", false, 2000}),
                         [](::testing::TestParamInfo<TraceStartCase> const& info) {
                             return std::string(info.param.name);
                         });
