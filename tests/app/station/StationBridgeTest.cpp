// The station bridge: the device connecting, going and coming back, the last
// station restored and remembered.
#include "tests/support/StationBus.h"

#include <gtest/gtest.h>

using namespace testsupport;
using TKPTunerStation::StationSelector;

namespace {

class StationBridge : public ::testing::Test {
protected:
    void startWithStoredStation()
    {
        StationBus::Tools const tools{dabsimExecutable(), brokerExecutable(), dabPeersExecutable()};
        ASSERT_TRUE(rig.bus.start(tools));
        ASSERT_TRUE(rig.bus.peers().ok(
            R"(kv-set STATION_SELECTOR {"frequency":225648,"ensembleId":282198241,"serviceId":49697,"componentId":0})"));
        ASSERT_TRUE(rig.headUnit.connect(rig.bus.daemon().address(), StationBus::kBusName, StationBus::kObjectPath));
        ASSERT_TRUE(rig.engine.start());
        ASSERT_TRUE(rig.headUnit.waitOwner(true));
    }
    StationRig rig;
};

TEST_F(StationBridge, ConnectingRestoresTheStoredStationAndRegistersForShutdown)
{
    startWithStoredStation();
    EXPECT_TRUE(rig.bus.waitDevice(R"("id":"requestStartTune","updateId":0,)"));
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[[16128,225648,[282198241,49697,0]],0])"));
    ASSERT_TRUE(rig.bus.peers().awaitCalls("onoff", "registerShutdown", 1));
    EXPECT_EQ(
        rig.bus.peers().calls("onoff", "registerShutdown").at(0).parameters,
        R"({"sdservice":"com.kestro.service.TKPTunerStation.DABTunerXRBDevice","sdmethod":"shutdown","sdtimeout":400})");
    // The read does not count as a start tune: nothing is remembered for the store.
    EXPECT_EQ(rig.engine.locked(
                  [this](CDBGWTKPTunerStationServer&) { return rig.engine.gateway().lastStationSel().ensembleId; }),
              0u);
}

TEST_F(StationBridge, DeviceGoingAndComingBack)
{
    startWithStoredStation();
    ASSERT_TRUE(rig.bus.peers().awaitCalls("onoff", "registerShutdown", 1));
    // A push reaches only the subscribers dabsim knows of: the bridge subscribes on the
    // link that then carries its start-up tune, so once dabsim has that tune it has the
    // subscription too. The shutdown registration on the bus tells nothing of that link.
    ASSERT_TRUE(rig.bus.waitDevice(R"("id":"requestStartTune")"));
    ASSERT_TRUE(rig.bus.dabsim().ok(
        R"({"cmd":"push","interface":"station","id":"informationStationList","args":[[0,17,[[[16128,225648,[282198241,49697,0]],17,["Kept"],[],[0,0],0,[]]]]]})"));
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "Kept"));

    ASSERT_TRUE(rig.bus.dabsim().ok(R"({"cmd":"unregister","interface":"station"})"));
    EXPECT_TRUE(rig.headUnit.waitOwner(false));
    rig.bus.clearReceived();

    ASSERT_TRUE(rig.bus.dabsim().ok(R"({"cmd":"register","interface":"station"})"));
    EXPECT_TRUE(rig.headUnit.waitOwner(true));
    // Connected again: the stored station is restored and shutdown registered anew; the lists stayed.
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[[16128,225648,[282198241,49697,0]],0])"));
    EXPECT_TRUE(rig.bus.peers().awaitCalls("onoff", "registerShutdown", 2));
    EXPECT_NE(rig.headUnit.invoke("getProperties", R"({"props":["informationStationList"]})").find("Kept"),
              std::string::npos);
    // And the service answers and signals again.
    EXPECT_EQ(rig.headUnit.invoke("requestDebugStationList", "{}"), R"({"code":0,"description":"success"})");
    EXPECT_TRUE(rig.headUnit.waitSignal("informationStationList", "Kept", 10000, 2));
}

struct RememberCase {
    char const* what;
    StationSelector selector;
    unsigned int frequency, ensembleId, serviceId;
};

TEST_F(StationBridge, StartTunesThroughTheServiceAreSentAndRemembered)
{
    ASSERT_TRUE(rig.start());
    std::vector<RememberCase> const cases = {
        {"a full selector", makeSelector(225648, {10u, 20u, 0u}), 225648, 10, 20},
        {"one id only", makeSelector(1, {11u}), 225648, 10, 20},
        {"no ensemble id", makeSelector(2, {0u, 21u, 0u}), 225648, 10, 20},
        {"no service id", makeSelector(3, {12u, 0u, 0u}), 225648, 10, 20},
        {"a secondary service", makeSelector(222064, {13u, 23u, 4u}), 222064, 13, 23},
    };
    for (RememberCase const& c : cases) {
        StationSel const sel = rig.engine.locked([&](CDBGWTKPTunerStationServer& s) {
            s.requestStartTune(c.selector, 0x10000);
            return rig.engine.gateway().lastStationSel();
        });
        EXPECT_EQ(sel.frequency, c.frequency) << c.what;
        EXPECT_EQ(sel.ensembleId, c.ensembleId) << c.what;
        EXPECT_EQ(sel.serviceId, c.serviceId) << c.what;
        EXPECT_EQ(sel.componentId, 0u) << c.what;
    }
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[[16128,222064,[13,23,4]],65536])"));
    EXPECT_EQ(rig.headUnit.invoke("requestGetPersistedLastSituation", "{}"), R"({"code":0,"description":"success"})");
    EXPECT_TRUE(rig.headUnit.waitSignal(
        "informationPersistedLastSituation",
        R"({"persistedLastSituation":{"frequency":222064,"ensembleId":13,"serviceId":23,"componentId":0}})"));
}

} // namespace
