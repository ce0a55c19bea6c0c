// What a newcomer to the demo sees first: the device of the double tuner pool
// keeps its lists with its background tuner and sends them once radiomux has
// subscribed, so the first station-list call shows the canned band without
// anybody forcing an update; the single pool's device stays silent until asked.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
// dabsim's canned band, both ensembles, in the order of the station list (by name).
char const* const kCannedServices[] = {"Absolute Radio", "BBC Radio 1", "BBC Radio 2", "BBC Radio 3",
                                       "BBC Radio 4",    "Classic FM",  "Jazz FM",     "talkSPORT"};

class E2EDemoListTest : public E2ETest {
protected:
    // The station list as the first caller after start-up gets it.
    std::string firstStationList()
    {
        // The device has recorded the start-up tune, which radiomux sends right
        // after its subscriptions: a device that greets a subscriber has sent it
        // the lists before it records that request.
        EXPECT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        // A seek information pushed now travels behind anything sent before on the
        // same link; once radiomux has signalled it, it has taken the lists in.
        EXPECT_TRUE(
            mSystem.dabsim().ok(R"({"cmd":"push","interface":"station","id":"informationSeek","args":[[3,229072]]})"));
        EXPECT_TRUE(mSystem.bus().waitSignal("informationSeek", "229072"));
        mSystem.bus().clearSignals();
        EXPECT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestDebugStationList", "{}").result, kSuccess);
        HeadUnitClient::Signal list;
        EXPECT_TRUE(mSystem.bus().waitSignal("informationStationList", "", 10000, &list));
        // Nobody asked the device for its lists.
        EXPECT_TRUE(mSystem.deviceReceived("station", "requestForceUpdate").empty());
        return list.data;
    }
};

class E2ESinglePoolDeviceTest : public E2EDemoListTest {
protected:
    testsupport::E2EOptions options() const override { return testsupport::E2EOptions::singlePoolDevice(); }
};

} // namespace

TEST_F(E2EDemoListTest, FirstStationListCallShowsTheCannedBand)
{
    std::string const list = firstStationList();
    std::string::size_type at = 0;
    for (char const* name : kCannedServices) {
        at = list.find(name, at);
        EXPECT_NE(at, std::string::npos) << name << " in order in " << list;
    }
    // The ensembles came as well.
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestDebugEnsembleList", "{}").result, kSuccess);
    EXPECT_TRUE(mSystem.bus().waitSignal("informationEnsembleList", "D1 National"));
}

TEST_F(E2ESinglePoolDeviceTest, StationListStaysEmptyUntilAsked)
{
    EXPECT_EQ(firstStationList(), "{\"StationList\":{\"stations\":[]}}");
    // Asked, the device sends them.
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    EXPECT_TRUE(mSystem.bus().waitSignal("informationStationList", "talkSPORT"));
}
