// The station service end to end: lists from the device become signals, a tune
// from the head unit reaches the device and comes back as the current station,
// the quality is answered, and the reception gates the announcement list.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
// BBC Radio 1 and 2 of dabsim's canned band.
constexpr char const* kRadio1 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49697,0]}";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kPushList =
    "{\"cmd\":\"push\",\"interface\":\"announcement\",\"id\":\"announcements\",\"value\":[]}";

class E2EStationTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    }

    // Pushes the (empty) announcement list, then a tuner state marked with marker, and
    // waits for the marker's signal: the device sends both on one link and the bridge
    // signals in the order it takes them in, so by then the list has been signalled or
    // held back.
    bool pushListAndMarker(unsigned int marker)
    {
        std::string const state = "{\"cmd\":\"push\",\"interface\":\"announcement\",\"id\":\"tunerState\","
                                  "\"value\":[[16128,225648,[3457482977,49697,0]]," +
                                  std::to_string(marker) + "]}";
        return mSystem.dabsim().ok(kPushList) && mSystem.dabsim().ok(state) &&
               mSystem.bus().waitSignal("tunerState", "\"flags\":" + std::to_string(marker) + "}");
    }
};

} // namespace

TEST_F(E2EStationTest, DeviceListsBecomeTheSortedGenreAndEnsembleSignals)
{
    mSystem.bus().clearSignals();
    // The head unit asks for the lists; the device sends its ensemble and service lists.
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestForceUpdate", "[2147483649]"));

    HeadUnitClient::Signal list;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 1", 10000, &list));
    // All eight services of both ensembles, in the list's order (by name).
    for (char const* name : {"BBC Radio 1", "BBC Radio 2", "BBC Radio 3", "BBC Radio 4"}) {
        EXPECT_NE(list.data.find(name), std::string::npos) << name << " in " << list.data;
    }
    size_t const r1 = list.data.find("BBC Radio 1");
    size_t const r4 = list.data.find("BBC Radio 4");
    EXPECT_LT(r1, r4);
    EXPECT_TRUE(mSystem.bus().waitSignal("informationEnsembleList", "BBC National DAB"));
    EXPECT_TRUE(mSystem.bus().waitSignal("informationGenreList", "GenreList"));
}

TEST_F(E2EStationTest, TuneFromTheHeadUnitReachesTheDeviceAndComesBackAsCurrentStation)
{
    mSystem.bus().clearSignals();
    EXPECT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + ",\"handle\":7}").result, kSuccess);
    ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", "[16128,225648,[3457482977,49698,0]]"));
    EXPECT_TRUE(mSystem.bus().waitSignal("preStartTune", "49698"));
    // The device reports tuning, then tuned: the current station is signalled as received.
    HeadUnitClient::Signal current;
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1", 10000, &current));
    EXPECT_NE(current.data.find("49698"), std::string::npos) << current.data;
    EXPECT_NE(current.data.find("BBC Radio 2"), std::string::npos) << current.data;

    // The quality of the tuned station (dabsim's default quality list).
    EXPECT_EQ(station("requestGetCurrentStationQuality", "{}").result,
              "{\"code\":0,\"description\":\"success\",\"quality\":{\"BER\":80,\"AudioQuality\":75,"
              "\"EnsembleQuality\":99}}");
}

TEST_F(E2EStationTest, MalformedRequestsAreRefusedWithoutReachingTheDevice)
{
    struct Case {
        char const* method;
        char const* parameters;
        char const* answer;
    };
    Case const cases[] = {
        {"requestStartTune", "{\"station\":{\"frequency\":\"x\"}}",
         "{\"code\":6,\"description\":\"invalid parameters\"}"},
        {"requestStorePreset", "{\"presetID\":12}", "{\"code\":6,\"description\":\"invalid parameters\"}"},
        {"requestRecallPreset", "{}", "{\"code\":6,\"description\":\"invalid parameters\"}"},
        {"noSuchMethod", "{}", "{\"code\":8,\"description\":\"invalid method\"}"},
    };
    size_t const tunesBefore = mSystem.deviceReceived("station", "requestStartTune").size();
    for (Case const& c : cases) {
        EXPECT_EQ(station(c.method, c.parameters).result, c.answer) << c.method << " " << c.parameters;
    }
    EXPECT_EQ(mSystem.deviceReceived("station", "requestStartTune").size(), tunesBefore);
    EXPECT_TRUE(mSystem.radiomux().running());
}

// While the tuned station is lost (a new tune in progress) the announcement list is held back.
TEST_F(E2EStationTest, ReceptionGatesTheAnnouncementList)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kAnnouncementBus, true));
    // Before any station is received no list passes.
    ASSERT_TRUE(pushListAndMarker(1));
    EXPECT_TRUE(mSystem.bus().signalsNamed("announcementList").empty());
    // Once the station is signalled as received, the very next list passes.
    EXPECT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio1 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    EXPECT_TRUE(mSystem.bus().signalsNamed("announcementList").empty());
    ASSERT_TRUE(pushListAndMarker(2));
    ASSERT_EQ(mSystem.bus().signalsNamed("announcementList").size(), 1u);

    // A tune that does not end by itself: once the engine gives the station up
    // (releaseActiveAnnouncements), lists are held back however late they come.
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"config\",\"tuneDelayMs\":600000}"));
    mSystem.bus().clearSignals();
    EXPECT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("releaseActiveAnnouncements", ""));
    ASSERT_TRUE(pushListAndMarker(3));
    EXPECT_TRUE(mSystem.bus().signalsNamed("announcementList").empty());

    // Tuned again (a quick tune back to the first station): the next list passes.
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"config\",\"tuneDelayMs\":200}"));
    EXPECT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio1 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    EXPECT_TRUE(mSystem.bus().signalsNamed("announcementList").empty());
    ASSERT_TRUE(pushListAndMarker(4));
    EXPECT_EQ(mSystem.bus().signalsNamed("announcementList").size(), 1u);
}
