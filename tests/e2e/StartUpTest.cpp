// Start-up of the whole process: what radiomux does toward the device and the
// car's services in its first seconds, with both already up.
#include "tests/e2e/E2EFixture.h"

#include <string>
#include <vector>

using testsupport::DabPeersProcess;
using testsupport::E2EOptions;
using testsupport::E2ESystem;

namespace {

// The system up without radiomux, so that a test can prepare the store first.
class E2EStartUpTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }
};

struct PoolCase {
    char const* name;
    std::vector<std::string> args;
    char const* regionCodeArgs; // requestSetRegionCode(0, flags)
};

void PrintTo(PoolCase const& c, std::ostream* os)
{
    *os << c.name;
}

class E2EPoolTest : public E2EStartUpTest, public ::testing::WithParamInterface<PoolCase> {};

// Waits, bounded, until the device has received at least count messages of that
// interface and id: a trace line of radiomux comes before the request it announces
// is sent, so the device may not have it yet when the line is read.
bool waitDeviceReceivedCount(E2ESystem& system, std::string const& interfaceName, std::string const& id, size_t count,
                             int timeoutMs = 10000)
{
    return system.dabsim().awaitReceived([&] { return system.deviceReceived(interfaceName, id).size() >= count; },
                                         timeoutMs, interfaceName, id);
}

} // namespace

// The tuner pool of the command line reaches the device as the region code
// flags, the first request of the tuner-control bridge; the stored station is
// read and tuned; the on/off service and the mixer get their registrations.
TEST_P(E2EPoolTest, DeviceAndPeersGetTheStartUpRequests)
{
    ASSERT_TRUE(
        mSystem.peers().ok("kv-set STATION_SELECTOR "
                           "{\"frequency\":225648,\"ensembleId\":3457482977,\"serviceId\":49698,\"componentId\":0}"));
    ASSERT_TRUE(mSystem.startRadiomux(GetParam().args)) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();

    ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetRegionCode", ""));
    std::vector<std::string> const region = mSystem.deviceReceived("tunerControl", "requestSetRegionCode");
    ASSERT_EQ(region.size(), 1u);
    EXPECT_EQ(region[0], GetParam().regionCodeArgs);

    // The restore tune goes straight to the device with handle 0.
    EXPECT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", "[[16128,225648,[3457482977,49698,0]],0]"));
    std::vector<DabPeersProcess::Call> const reads = mSystem.peers().calls("kv", "read");
    bool stationRead = false;
    for (auto const& call : reads) {
        stationRead = stationRead || call.parameters == "STATION_SELECTOR";
    }
    EXPECT_TRUE(stationRead);

    ASSERT_TRUE(mSystem.peers().awaitCalls("onoff", "registerShutdown", 1));
    EXPECT_EQ(mSystem.peers().calls("onoff", "registerShutdown")[0].parameters,
              "{\"sdservice\":\"com.kestro.service.TKPTunerStation.DABTunerXRBDevice\",\"sdmethod\":\"shutdown\","
              "\"sdtimeout\":400}");

    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "registerMuteClient", 2));
    std::vector<DabPeersProcess::Call> const mutes = mSystem.peers().calls("mixer", "registerMuteClient");
    EXPECT_EQ(mutes[0].parameters, "{\"serviceName\":\"dab\"}");
    EXPECT_EQ(mutes[1].parameters, "{\"serviceName\":\"dab2\"}");
}

INSTANTIATE_TEST_SUITE_P(Pools, E2EPoolTest,
                         ::testing::Values(PoolCase{"single", {"-s"}, "[0,57375]"},
                                           PoolCase{"double", {"-d"}, "[0,24607]"},
                                           PoolCase{"byDefault", {}, "[0,24607]"}),
                         [](::testing::TestParamInfo<PoolCase> const& info) { return info.param.name; });

// A tuner-control interface that is not there at 7 s gets no switch from the
// start-up, and nothing sends it later when the interface comes.
TEST_F(E2EStartUpTest, SwitchOfTheStartUpIsLostWhileTheInterfaceIsAway)
{
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"unregister\",\"interface\":\"tunerControl\"}"));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitTrace("set DAB-DAB following switch=0", 15000)) << mSystem.traceLog();

    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"register\",\"interface\":\"tunerControl\"}"));
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kTunerControlBus, true));
    ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetRegionCode", ""));
    // The device's switch (off) equals the configuration: nothing is sent.
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onDAB2DABLinkingSwitchUpdate same\n"));
    EXPECT_TRUE(mSystem.deviceReceived("tunerControl", "requestSetDAB2DABLinkingSwitch").empty());
}

// The stored switches are read at connection; the device's differing switches
// are set back to them, and the start-up sends them once more at about 7 s.
TEST_F(E2EStartUpTest, StoredLinkingSwitchesWinOverTheDevicesAndAreSentAgainLater)
{
    ASSERT_TRUE(mSystem.peers().ok("kv-set dab2dabLinkingSwitch true"));
    ASSERT_TRUE(mSystem.peers().ok("kv-set dab2fmLinkingSwitch true"));
    // The device's switches are off: each bridge answers the first update.
    ASSERT_TRUE(mSystem.dabsim().ok(
        "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"DAB2DABLinkingSwitch\",\"value\":false}"));
    ASSERT_TRUE(mSystem.dabsim().ok(
        "{\"cmd\":\"push\",\"interface\":\"followingMaster\",\"id\":\"followingSwitch\",\"value\":false}"));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();

    ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetDAB2DABLinkingSwitch", "[true]"));
    ASSERT_TRUE(mSystem.waitDeviceReceived("followingMaster", "requestSetFollowingSwitch", "[true]"));
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onDAB2DABLinkingSwitchUpdate not same\n"));
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onFollowingSwitchUpdate not same\n")) << mSystem.radiomux().output();

    ASSERT_TRUE(mSystem.waitTrace("set DAB-DAB following switch=1", 15000)) << mSystem.traceLog();
    // The DAB-DAB request goes out between the two lines, a send bounded by the link time-out.
    EXPECT_TRUE(mSystem.waitTrace("set DAB-FM following switch=1")) << mSystem.traceLog();
    // The second request of each switch is the start-up's.
    EXPECT_TRUE(waitDeviceReceivedCount(mSystem, "tunerControl", "requestSetDAB2DABLinkingSwitch", 2));
    EXPECT_TRUE(waitDeviceReceivedCount(mSystem, "followingMaster", "requestSetFollowingSwitch", 2));
    // The echo of the device equals the configuration from then on.
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onDAB2DABLinkingSwitchUpdate same\n"));
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onFollowingSwitchUpdate same\n"));
    auto const dab2dab = mSystem.deviceReceived("tunerControl", "requestSetDAB2DABLinkingSwitch");
    auto const dab2fm = mSystem.deviceReceived("followingMaster", "requestSetFollowingSwitch");
    EXPECT_GE(dab2dab.size(), 2u);
    EXPECT_GE(dab2fm.size(), 2u);
    for (auto const& args : dab2dab) {
        EXPECT_EQ(args, "[true]");
    }
    for (auto const& args : dab2fm) {
        EXPECT_EQ(args, "[true]");
    }
}
