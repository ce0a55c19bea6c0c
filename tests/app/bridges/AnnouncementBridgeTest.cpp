// The announcement bridge against dabsim and a private bus: the methods with their replies
// and device requests, malformed and out-of-range parameters, the signals as they come, the
// announcement list gated by the station engine's reception events, and the device leaving
// and coming back.
#include "app/bridges/CTKPTunerAnnouncementDBusGateway.h"
#include "app/core/CDabEventSender.h"
#include "tests/app/bridges/FollowingMasterAnnouncementBusClient.h"
#include "tests/support/Eventually.h"

#include <memory>
#include <thread>

using namespace bridgetest;

namespace {

const char* const kRole = "DABTunerXRBDevice";
const std::string kSuccess = "{\"code\":0,\"description\":\"success\"}";
const std::string kInvalidParameters = "{\"code\":6,\"description\":\"invalid parameters\"}";
const std::string kInvalidMethod = "{\"code\":8,\"description\":\"invalid method\"}";

// One announcement as dabsim's control socket writes it (positional) and as the service signals it.
const char* const kTrafficPositional = "[[16128,225648,[1,2,0]],2,1,\"Traffic\",false]";
const char* const kTrafficJSON =
    "{\"source\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[1,2,0]},\"type\":2,\"state\":1,"
    "\"name\":\"Traffic\",\"repeated\":0}";

class AnnouncementBridgeTest : public BridgeEnvironment {
protected:
    void SetUp() override
    {
        startEnvironment();
        gateway = std::make_unique<CTKPTunerAnnouncementDBusGateway>(kRole);
        // Listening before the device is linked: its first values are signalled at once.
        client = std::make_unique<HeadUnit>(daemon.address(), busName("DabAnnouncement", kRole));
        ASSERT_TRUE(client->ok());
        ASSERT_TRUE(thread.connection.add(*gateway));
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(client->waitOwner(true));
        // The device's first values, sent once the bridge subscribed.
        ASSERT_TRUE(client->waitSignal("tunerState", "{\"tunerState\":{\"sel\":{\"deviceType\":16128,\"frequency\":"
                                                     "225648,\"id\":[3457482977,49697,0]},\"flags\":393216}}"));
        client->clear();
        dabsim.clearReceived();
        (void)dabsim.command("{\"cmd\":\"received\"}");
    }
    void TearDown() override
    {
        stopEnvironment();
        gateway.reset();
    }

    // Posts the reception event as the station engine does and waits until the bridge took it.
    void reception(bool received)
    {
        ASSERT_TRUE(
            CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(CDabEvent::kReceptionState, received)));
        ASSERT_TRUE(testsupport::eventually([&] { return gateway->currentStationReceived() == received; }, 10000, 1));
    }

    // A marker that dabsim answers in order: once its signal is in, every earlier push was handled.
    void pushAndWaitMarker(unsigned int flags)
    {
        const std::string value = "[[16128,225648,[1,2,0]]," + std::to_string(flags) + "]";
        ASSERT_TRUE(dabsim.ok(push("announcement", "tunerState", "value", value)));
        ASSERT_TRUE(client->waitSignal("tunerState", "{\"tunerState\":{\"sel\":{\"deviceType\":16128,\"frequency\":"
                                                     "225648,\"id\":[1,2,0]},\"flags\":" +
                                                         std::to_string(flags) + "}}"));
    }

    std::unique_ptr<CTKPTunerAnnouncementDBusGateway> gateway;
    std::unique_ptr<HeadUnit> client;
};

TEST_F(AnnouncementBridgeTest, MethodsReplyThenReachTheDevice)
{
    const struct {
        const char* method;
        const char* parameters;
        std::string reply;
        const char* received; // a fragment of dabsim's record of the request, null: none
    } cases[] = {
        {"requestStartTune", "{\"station\":{\"deviceType\":1,\"frequency\":174928,\"id\":[4,5]},\"blockStation\":true}",
         kSuccess, "\"id\":\"requestStartTune\",\"updateId\":2"},
        {"requestStartTune", "{}", kSuccess, "\"args\":[[16128,0,[]],false,0]"},
        {"requestAbort", "{\"station\":{\"frequency\":225648,\"id\":[1,2,0]},\"annType\":2}", kSuccess,
         "\"args\":[[16128,225648,[1,2,0]],2,0]"},
        {"requestUnblockStation", "not read at all", kSuccess, "\"id\":\"requestUnblockStation\""},
        {"requestSetFilter", "{\"filter\":{\"type\":2}}", kInvalidMethod, nullptr},
        {"requestSomething", "{}", kInvalidMethod, nullptr},
        {"", "{}", kInvalidMethod, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        EXPECT_EQ(client->call(c.method, c.parameters), c.reply);
        if (c.received != nullptr) {
            EXPECT_TRUE(dabsim.waitReceived(c.received)) << dabsim.receivedLog();
        }
    }
    // The first start-tune carried the caller's frequency, ids and block flag, with the DAB device type.
    EXPECT_NE(dabsim.receivedLog().find("\"args\":[[16128,174928,[4,5]],true,0]"), std::string::npos)
        << dabsim.receivedLog();
    EXPECT_EQ(dabsim.receivedLog().find("requestSetFilter"), std::string::npos) << dabsim.receivedLog();
}

// Texts that do not parse, carry a member the method does not know, or hold a number outside
// its field: each answered 6 and nothing sent; the unblock sent last shows the device got
// everything before it.
TEST_F(AnnouncementBridgeTest, MalformedAndOutOfRangeParametersAreRefused)
{
    const struct {
        const char* method;
        const char* parameters;
    } cases[] = {
        {"requestStartTune", ""},
        {"requestStartTune", "[]"},
        {"requestStartTune", "{\"station\":{\"frequency\":174928}"},
        {"requestStartTune", "{\"station\":{\"frequency\":\"174928\"}}"},
        {"requestStartTune", "{\"station\":{\"frequency\":174928,\"label\":1}}"},
        {"requestStartTune", "{\"blockStation\":1}"},
        {"requestStartTune", "{\"blockStation\":true,\"handle\":3}"},
        {"requestStartTune", "{\"annType\":2}"},
        {"requestStartTune", "{\"station\":{\"frequency\":-1}}"},
        {"requestStartTune", "{\"station\":{\"frequency\":4294967296}}"},
        {"requestStartTune", "{\"station\":{\"id\":[1,-2]}}"},
        {"requestStartTune", "{\"station\":{\"id\":[1,0x100000000]}}"},
        {"requestAbort", "{\"station\":{},\"annType\":2,\"handle\":1}"},
        {"requestAbort", "{\"blockStation\":true}"},
        {"requestAbort", "{\"annType\":\"traffic\"}"},
        {"requestAbort", "{\"annType\":4294967296}"},
        {"requestAbort", "{\"annType\":-1}"},
        {"requestAbort", "{\"annType\":-2147483649}"},
        {"requestAbort", "{\"station\":{\"frequency\":99999999999}}"},
        {"requestAbort", "{\"station\":"},
        {"requestAbort", "{\"station\" {}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        EXPECT_EQ(client->call(c.method, c.parameters), kInvalidParameters);
    }
    // Edges that fit their fields pass: the announcement type is a whole unsigned word.
    EXPECT_EQ(
        client->call("requestAbort", "{\"station\":{\"frequency\":4294967295,\"id\":[0]},\"annType\":4294967295}"),
        kSuccess);
    EXPECT_TRUE(dabsim.waitReceived("\"args\":[[16128,4294967295,[0]],4294967295,0]")) << dabsim.receivedLog();
    EXPECT_EQ(client->call("requestUnblockStation", ""), kSuccess);
    ASSERT_TRUE(dabsim.waitReceived("\"id\":\"requestUnblockStation\"")) << dabsim.receivedLog();
    EXPECT_EQ(dabsim.receivedLog().find("requestStartTune"), std::string::npos) << dabsim.receivedLog();
    EXPECT_EQ(dabsim.receivedLog().find("\"id\":\"requestAbort\""),
              dabsim.receivedLog().rfind("\"id\":\"requestAbort\""))
        << dabsim.receivedLog();
}

TEST_F(AnnouncementBridgeTest, ValidUpdatesAreSignalledAsTheyCome)
{
    const struct {
        const char* id;
        const char* member;
        const char* value;
        const char* signal;
        std::string data;
    } cases[] = {
        {"filters", "value", "[[[16128,225648,[1,2,0]],2,true,7]]", "filters",
         "{\"filters\":[{\"source\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[1,2,0]},\"type\":2,\"enable\":1,"
         "\"priority\":7}]}"},
        {"currentStation", "value", "[[16128,222064,[9,8,0]],true]", "currStation",
         "{\"currStation\":{\"sel\":{\"deviceType\":16128,\"frequency\":222064,\"id\":[9,8,0]},\"activeSource\":1}}"},
        {"tunerState", "value", "[[16128,222064,[9,8,0]],5]", "tunerState",
         "{\"tunerState\":{\"sel\":{\"deviceType\":16128,\"frequency\":222064,\"id\":[9,8,0]},\"flags\":5}}"},
        {"informationCurrentAnnouncement", "args", "[[[16128,225648,[1,2,0]],2,1,\"Traffic\",false]]",
         "infoCurrAnnouncement", std::string("{\"infoCurrAnnouncement\":") + kTrafficJSON + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The same value twice is signalled twice.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(dabsim.ok(push("announcement", c.id, c.member, c.value)));
            EXPECT_TRUE(client->waitSignal(c.signal, c.data)) << ::testing::PrintToString(client->signals());
        }
    }
}

// An update that does not decode is neither signalled nor leaves a half-read value behind:
// the next good one is signalled whole.
TEST_F(AnnouncementBridgeTest, UpdatesThatFailToDecodeAreNotSignalled)
{
    for (const char* kind : {"truncated", "garbled"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(dabsim.ok(fault("announcement", "filters", std::string("\"kind\":\"") + kind + "\"")));
        ASSERT_TRUE(dabsim.ok(
            push("announcement", "filters", "value", "[[[16128,1,[1]],3,true,1],[[16128,2,[2]],4,false,2]]")));
        // A garbled announcement starts with a number and still decodes (to another value).
        ASSERT_TRUE(dabsim.ok(fault("announcement", "informationCurrentAnnouncement", "\"kind\":\"truncated\"")));
        ASSERT_TRUE(dabsim.ok(push("announcement", "informationCurrentAnnouncement", "args",
                                   std::string("[") + kTrafficPositional + "]")));
        pushAndWaitMarker(11);
        for (const std::string& s : client->signals()) {
            EXPECT_EQ(s.rfind("filters", 0), std::string::npos) << s;
            EXPECT_EQ(s.rfind("infoCurrAnnouncement", 0), std::string::npos) << s;
        }
        ASSERT_TRUE(dabsim.ok(fault("announcement", "filters", "\"kind\":\"answer\"")));
        ASSERT_TRUE(dabsim.ok(fault("announcement", "informationCurrentAnnouncement", "\"kind\":\"answer\"")));
    }
    ASSERT_TRUE(dabsim.ok(push("announcement", "filters", "value", "[[[16128,1,[1]],3,true,1]]")));
    EXPECT_TRUE(client->waitSignal(
        "filters",
        "{\"filters\":[{\"source\":{\"deviceType\":16128,\"frequency\":1,\"id\":[1]},\"type\":3,\"enable\":1,"
        "\"priority\":1}]}"))
        << ::testing::PrintToString(client->signals());
}

TEST_F(AnnouncementBridgeTest, AnnouncementListPassesOnlyWhileTheCurrentStationIsReceived)
{
    const std::string list = std::string("[") + kTrafficPositional + "]";
    const std::string signalled = std::string("{\"announcementList\":[") + kTrafficJSON + "]}";
    auto listSignals = [this] {
        int n = 0;
        for (const std::string& s : client->signals()) {
            n += s.rfind("announcementList ", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    // Before the first reception event.
    ASSERT_TRUE(dabsim.ok(push("announcement", "announcements", "value", list)));
    pushAndWaitMarker(1);
    EXPECT_EQ(listSignals(), 0);

    reception(true);
    ASSERT_TRUE(dabsim.ok(push("announcement", "announcements", "value", list)));
    EXPECT_TRUE(client->waitSignal("announcementList", signalled)) << ::testing::PrintToString(client->signals());
    // Equal lists are passed on each time.
    ASSERT_TRUE(dabsim.ok(push("announcement", "announcements", "value", list)));
    EXPECT_TRUE(client->waitSignal("announcementList", signalled));

    // Other event ids leave the gate as it is.
    ASSERT_TRUE(CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(CDabEvent::kSourceActivityChanged, 0)));
    ASSERT_TRUE(dabsim.ok(push("announcement", "announcements", "value", "[]")));
    EXPECT_TRUE(client->waitSignal("announcementList", "{\"announcementList\":[]}"));

    reception(false);
    client->clear();
    ASSERT_TRUE(dabsim.ok(push("announcement", "announcements", "value", list)));
    pushAndWaitMarker(2);
    EXPECT_EQ(listSignals(), 0);
}

TEST_F(AnnouncementBridgeTest, DeviceLeavingAndReturningTakesTheServiceOffAndBackOnTheBus)
{
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"unregister\",\"interface\":\"announcement\"}"));
    ASSERT_TRUE(client->waitOwner(false));
    client->clear();
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"register\",\"interface\":\"announcement\"}"));
    ASSERT_TRUE(client->waitOwner(true));
    // Subscribed again: the device's values come once more, and new updates too.
    EXPECT_TRUE(client->waitSignal("filters", "{\"filters\":[]}")) << ::testing::PrintToString(client->signals());
    pushAndWaitMarker(3);
    EXPECT_EQ(client->call("requestUnblockStation", "{}"), kSuccess);
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"requestUnblockStation\"")) << dabsim.receivedLog();
}

} // namespace
