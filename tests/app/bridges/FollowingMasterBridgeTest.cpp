// The following-master bridge against dabsim and a private bus: the methods with their
// answers and master requests, the five cached attributes before and after their first
// update and their signals, the DAB-FM linking switch kept at the configured value, following
// states handed to the station engine, malformed and out-of-range parameters, unknown
// methods, parked engineering-parameter reads, and the master leaving and coming back.
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#include "app/core/CConfiguration.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/TVQAutoLock.h"
#include "tests/app/bridges/FollowingMasterAnnouncementBusClient.h"
#include "tests/support/Eventually.h"

#include <future>
#include <memory>
#include <thread>

using namespace bridgetest;

namespace {

const char* const kRole = "FollowingMaster";
const std::string kInvalidParameters = "{\"code\":6,\"description\":\"invalid parameters\"}";
// Long enough for an answer to a call that gets one; the calls that get none wait this long.
const int kNoAnswerMs = 250;

const char* const kAttributes[] = {"followingSwitch", "followingState", "codingFlags", "correlationDataList",
                                   "followingModes"};

class FollowingMasterBridgeTest : public BridgeEnvironment {
protected:
    // readBeforeLink: runs with the service on the bus before the master is linked.
    template <class F>
    void startBridge(bool configuredSwitch, F readBeforeLink)
    {
        getDabSvcConfiguration().setDab2fmLinkingSwitch(configuredSwitch);
        startEnvironment();
        gateway = std::make_unique<CTKPTunerFollowingMasterDBusGateway>(kRole);
        // The station bridge as start-up builds it; its own device link is not needed here.
        // Like the process it lives to the end: its end would close the key/value client's
        // connection, which the service-IPC holder shares.
        station = new CTKPTunerStationDBusGateway("DABTunerXRBDevice");
        gateway->setTunerStation(station);
        client = std::make_unique<HeadUnit>(daemon.address(), busName("TKPTunerFollowingMaster", kRole));
        ASSERT_TRUE(client->ok());
        readBeforeLink();
        ASSERT_TRUE(thread.connection.add(*gateway));
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(client->waitOwner(true));
    }
    void startBridge(bool configuredSwitch)
    {
        startBridge(configuredSwitch, [] {});
    }
    void TearDown() override
    {
        stopEnvironment();
        gateway.reset();
    }
    // The following state the station engine holds, "master slave", read under its lock.
    std::string engineState()
    {
        TVQAutoLock<CVQCriticalSection> lock(station->server().mCriticalSection);
        return std::to_string(station->server().mFollowingMaster) + " " +
               std::to_string(station->server().mFollowingSlave);
    }
    bool waitEngine(const std::string& state)
    {
        return testsupport::eventually([&] { return engineState() == state; }, 10000, 1);
    }
    // Waits until the master's first values are in the cache (dabsim sends each valid) and
    // the master has taken the configured switch (off; it starts on). The bridge's request
    // that turns it off is sent before the first values are signalled, but reaches dabsim
    // on its own path; only the master's echo shows dabsim has it, so that a record of the
    // master's requests cleared from here on holds only what the test itself caused.
    void waitFirstValues()
    {
        ASSERT_TRUE(client->waitSignal("followingModes", "[2,[]]")) << ::testing::PrintToString(client->signals());
        ASSERT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":false}"))
            << ::testing::PrintToString(client->signals());
    }
    // The codingFlags signal is the marker: dabsim handles pushes in order.
    void pushMarker(unsigned int flags)
    {
        ASSERT_TRUE(dabsim.ok(push("followingMaster", "codingFlags", "value", std::to_string(flags))));
        ASSERT_TRUE(client->waitSignal("codingFlags", "[2," + std::to_string(flags) + "]"))
            << ::testing::PrintToString(client->signals());
    }
    int count(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& s : client->signals()) {
            n += s.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    static CTKPTunerStationDBusGateway* station;
    std::unique_ptr<CTKPTunerFollowingMasterDBusGateway> gateway;
    std::unique_ptr<HeadUnit> client;
};

CTKPTunerStationDBusGateway* FollowingMasterBridgeTest::station = nullptr;

TEST_F(FollowingMasterBridgeTest, MethodsAnswerAndReachTheMaster)
{
    startBridge(false);
    waitFirstValues();
    dabsim.clearReceived();
    (void)dabsim.command("{\"cmd\":\"received\"}");
    const struct {
        const char* method;
        const char* parameters;
        std::optional<std::string> answer;
        const char* received; // dabsim's record of the request
    } cases[] = {
        {"requestSetFollowingSwitch", "{\"enable\":true}", std::string("{}"),
         "\"id\":\"requestSetFollowingSwitch\",\"updateId\":0"},
        {"requestSetDebugEvent", "{\"evType\":1,\"evTuner\":-2,\"evData\":\"AQID\"}", std::nullopt,
         "\"args\":[1,-2,\"010203\"]"},
        {"requestSetCodingFlags", "{\"flags\":5}", std::nullopt, "\"id\":\"requestSetCodingFlags\""},
        {"requestSetCorrelationDataList",
         "{\"correlationDataList\":[{\"sel1\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[1,2,3]},"
         "\"sel2\":{\"deviceType\":255,\"frequency\":97700,\"id\":[]},\"delay\":-20,\"reliability\":90,"
         "\"volumeAdaption\":3}]}",
         std::nullopt, "\"args\":[[[[16128,225648,[1,2,3]],[255,97700,[]],-20,90,3]]]"},
        {"requestSetFollowingMode", "{\"followingMode\":{\"master\":16128,\"slave\":255},\"enable\":true}",
         std::nullopt, "\"args\":[[16128,255],true]"},
        {"requestSetEngineeringParam", "{\"engineeringParam\":3,\"param\":33}", std::nullopt, "\"args\":[3,33]"},
        {"requestGetEngineeringParam", "{\"engineeringParam\":3}", std::string("{\"engineeringParam\":3,\"param\":33}"),
         "\"id\":\"requestGetEngineeringParam\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(client->call(c.method, c.parameters, c.answer ? 5000 : kNoAnswerMs), c.answer);
        EXPECT_TRUE(dabsim.waitReceived(c.received)) << dabsim.receivedLog();
    }
    EXPECT_NE(dabsim.receivedLog().find("\"id\":\"requestSetFollowingSwitch\",\"updateId\":0"), std::string::npos);
    EXPECT_NE(dabsim.receivedLog().find("\"args\":[true]"), std::string::npos) << dabsim.receivedLog();
    EXPECT_NE(dabsim.receivedLog().find("\"args\":[5]"), std::string::npos) << dabsim.receivedLog();
    EXPECT_TRUE(getDabSvcConfiguration().getDab2fmLinkingSwitch());

    // The configured switch, not the master's, is signalled on request.
    client->clear();
    getDabSvcConfiguration().setDab2fmLinkingSwitch(false);
    EXPECT_EQ(client->call("requestGetDab2FmLinkingSwitch", ""), std::string("{}"));
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":false}"));
}

TEST_F(FollowingMasterBridgeTest, AttributesBeforeAndAfterTheirFirstUpdate)
{
    // dabsim sends every value as soon as it is subscribed, so the empty cache is read with
    // the service put on the bus by hand before the master is linked.
    startBridge(true, [this] {
        CVIVIZUConnection::getInstance()->add(gateway->server());
        ASSERT_TRUE(client->waitOwner(true));
        for (const char* name : kAttributes) {
            EXPECT_EQ(client->call(name, ""), std::string("[0]")) << name;
        }
        CVIVIZUConnection::getInstance()->remove(gateway->server());
        ASSERT_TRUE(client->waitOwner(false));
    });
    // The master's first values: each signalled once, whatever it is.
    const char* const first[][2] = {
        {"followingSwitch", "{\"followingSwitch\":true}"},
        {"followingState", "{\"followingState\":{\"master\":16128,\"slave\":0}}"},
        {"codingFlags", "[2,0]"},
        {"correlationDataList", "[2,[]]"},
        {"followingModes", "[2,[]]"},
    };
    for (const auto& f : first) {
        EXPECT_TRUE(client->waitSignal(f[0], f[1])) << f[0] << ::testing::PrintToString(client->signals());
    }
    EXPECT_EQ(client->call("followingSwitch", ""), std::string("[2,true]"));
    EXPECT_EQ(client->call("correlationDataList", ""), std::string("[2,[]]"));
    ASSERT_TRUE(dabsim.ok(push("followingMaster", "followingSwitch", "value", "true")));
    const struct {
        const char* id;
        const char* value;      // dabsim's positional form
        const char* read;       // the attribute read afterwards
        const char* signalData; // the signal
    } cases[] = {
        {"followingState", "[16128,255]", "[2,{\"master\":16128,\"slave\":255}]",
         "{\"followingState\":{\"master\":16128,\"slave\":255}}"},
        {"codingFlags", "7", "[2,7]", "[2,7]"},
        {"correlationDataList", "[[[16128,225648,[1,2,3]],[255,97700,[]],-20,90,3]]",
         "[2,[{\"sel1\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[1,2,3]},\"sel2\":{\"deviceType\":255,"
         "\"frequency\":97700,\"id\":[]},\"delay\":-20,\"reliability\":90,\"volumeAdaption\":3}]]",
         "[2,[{\"sel1\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[1,2,3]},\"sel2\":{\"deviceType\":255,"
         "\"frequency\":97700,\"id\":[]},\"delay\":-20,\"reliability\":90,\"volumeAdaption\":3}]]"},
        {"followingModes", "[[16128,255],[255,16128]]",
         "[2,[{\"master\":16128,\"slave\":255},{\"master\":255,\"slave\":16128}]]",
         "[2,[{\"master\":16128,\"slave\":255},{\"master\":255,\"slave\":16128}]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(dabsim.ok(push("followingMaster", c.id, "value", c.value)));
        EXPECT_TRUE(client->waitSignal(c.id, c.signalData)) << ::testing::PrintToString(client->signals());
        EXPECT_EQ(client->call(c.id, "{}"), std::string(c.read));
        // The same value again is stored silently.
        ASSERT_TRUE(dabsim.ok(push("followingMaster", c.id, "value", c.value)));
    }
    pushMarker(8);
    for (const char* name : kAttributes) {
        EXPECT_EQ(count(std::string(name) + " "), 0) << name;
    }
    // The valid following state reached the station engine.
    EXPECT_TRUE(waitEngine("16128 255")) << engineState();
}

TEST_F(FollowingMasterBridgeTest, FollowingStatesReachTheStationEngine)
{
    startBridge(false);
    waitFirstValues();
    // The master's first state reached the engine already; each later one replaces it.
    ASSERT_TRUE(waitEngine("16128 0")) << engineState();
    for (const char* state : {"255 16128", "16128 255", "16128 7"}) {
        std::string value = std::string("[") + state + "]";
        value[value.find(' ')] = ',';
        ASSERT_TRUE(dabsim.ok(push("followingMaster", "followingState", "value", value)));
        EXPECT_TRUE(waitEngine(state)) << engineState();
    }
    EXPECT_TRUE(client->waitSignal("followingState", "{\"followingState\":{\"master\":16128,\"slave\":7}}"));
    // A state that does not decode reaches neither the engine nor the cache.
    ASSERT_TRUE(dabsim.ok(fault("followingMaster", "followingState", "\"kind\":\"truncated\"")));
    ASSERT_TRUE(dabsim.ok(push("followingMaster", "followingState", "value", "[1,2]")));
    pushMarker(9);
    EXPECT_EQ(engineState(), "16128 7");
    EXPECT_EQ(client->call("followingState", ""), std::string("[2,{\"master\":16128,\"slave\":7}]"));

    // dabsim reports every attribute valid; an update the proxy marked invalid is handed in
    // as the proxy would: cached and signalled, kept from the engine.
    TKPTunerFollowingMaster::FollowingState invalid;
    invalid.master = TKPTunerTypes::DeviceType(1);
    invalid.slave = TKPTunerTypes::DeviceType(2);
    gateway->onFollowingStateUpdate(invalid, XRB::DATA_STATE_INVALID);
    EXPECT_TRUE(client->waitSignal("followingState", "{\"followingState\":{\"master\":1,\"slave\":2}}"));
    EXPECT_EQ(client->call("followingState", ""), std::string("[2,{\"master\":1,\"slave\":2}]"));
    EXPECT_EQ(engineState(), "16128 7");
}

// The configured switch is false and the master starts with true: the bridge sends false back
// without signalling, and caches the master's echo once it agrees.
TEST_F(FollowingMasterBridgeTest, LinkingSwitchIsKeptAtTheConfiguredValue)
{
    startBridge(false);
    EXPECT_TRUE(dabsim.waitReceived("\"args\":[false]")) << dabsim.receivedLog();
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":false}"))
        << ::testing::PrintToString(client->signals());
    EXPECT_EQ(client->call("followingSwitch", ""), std::string("[2,false]"));
    client->clear();
    dabsim.clearReceived();

    // The master turns it on by itself: turned off again, nothing signalled.
    ASSERT_TRUE(dabsim.ok(push("followingMaster", "followingSwitch", "value", "true")));
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"requestSetFollowingSwitch\"")) << dabsim.receivedLog();
    EXPECT_NE(dabsim.receivedLog().find("\"args\":[false]"), std::string::npos) << dabsim.receivedLog();
    pushMarker(12);
    EXPECT_EQ(count("followingSwitch "), 0) << ::testing::PrintToString(client->signals());
    EXPECT_EQ(client->call("followingSwitch", ""), std::string("[2,false]"));

    // A caller changes the configuration: the master follows and the change is signalled.
    EXPECT_EQ(client->call("requestSetFollowingSwitch", "{\"enable\":true}"), std::string("{}"));
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":true}"));
    EXPECT_EQ(client->call("followingSwitch", ""), std::string("[2,true]"));
}

TEST_F(FollowingMasterBridgeTest, MalformedAndOutOfRangeParameters)
{
    startBridge(false);
    waitFirstValues();
    const bool configured = getDabSvcConfiguration().getDab2fmLinkingSwitch();
    dabsim.clearReceived();
    (void)dabsim.command("{\"cmd\":\"received\"}");
    const struct {
        const char* method;
        const char* parameters;
        std::optional<std::string> answer;
    } cases[] = {
        // Texts that do not parse: no answer, nothing sent.
        {"requestSetFollowingSwitch", "", std::nullopt},
        {"requestSetFollowingSwitch", "{\"enable\":1}", std::nullopt},
        {"requestSetFollowingSwitch", "{\"enable\":true,\"x\":true}", std::nullopt},
        {"requestSetDebugEvent", "{\"evType\":\"1\"}", std::nullopt},
        {"requestSetDebugEvent", "{\"evType\":1,\"evTuner\":2,\"evData\":7}", std::nullopt},
        {"requestSetCodingFlags", "{\"flags\":5,\"x\":\"y\"}", std::nullopt},
        {"requestSetCodingFlags", "[5]", std::nullopt},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":{}}", std::nullopt},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":[{\"sel1\":{\"band\":1}}]}", std::nullopt},
        {"requestSetFollowingMode", "{\"followingMode\":{\"master\":1,\"x\":2}}", std::nullopt},
        {"requestSetFollowingMode", "{\"followingMode\":{\"master\":1},\"enable\":\"yes\"}", std::nullopt},
        {"requestSetEngineeringParam", "{\"engineeringParam\":3,\"param\":\"33\"}", std::nullopt},
        {"requestGetEngineeringParam", "{\"engineeringParam\":", std::nullopt},
        // Numbers outside their fields: 6, nothing sent.
        {"requestSetDebugEvent", "{\"evType\":2147483648}", kInvalidParameters},
        {"requestSetDebugEvent", "{\"evTuner\":-2147483649}", kInvalidParameters},
        {"requestSetCodingFlags", "{\"flags\":-1}", kInvalidParameters},
        {"requestSetCodingFlags", "{\"flags\":4294967296}", kInvalidParameters},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":[{\"delay\":32768}]}", kInvalidParameters},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":[{\"reliability\":-32769}]}", kInvalidParameters},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":[{\"sel2\":{\"id\":[1,-1]}}]}", kInvalidParameters},
        {"requestSetCorrelationDataList", "{\"correlationDataList\":[{\"sel1\":{\"frequency\":0x100000000}}]}",
         kInvalidParameters},
        // Device types and engineering parameters are whole unsigned words.
        {"requestSetFollowingMode", "{\"followingMode\":{\"master\":4294967296}}", kInvalidParameters},
        {"requestSetFollowingMode", "{\"followingMode\":{\"master\":-1}}", kInvalidParameters},
        {"requestSetEngineeringParam", "{\"engineeringParam\":4294967296,\"param\":1}", kInvalidParameters},
        {"requestSetEngineeringParam", "{\"engineeringParam\":-1,\"param\":1}", kInvalidParameters},
        // After a key of no member its value is read as the next key, and so is it checked.
        {"requestSetEngineeringParam", "{\"x\":\"engineeringParam\":4294967296,\"param\":1}", kInvalidParameters},
        {"requestSetDebugEvent", "{\"x\":\"evType\":99999999999}", kInvalidParameters},
        {"requestSetEngineeringParam", "{\"engineeringParam\":1,\"param\":-5}", kInvalidParameters},
        {"requestGetEngineeringParam", "{\"engineeringParam\":-2147483649}", kInvalidParameters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters);
        EXPECT_EQ(client->call(c.method, c.parameters, c.answer ? 5000 : kNoAnswerMs), c.answer);
    }
    EXPECT_EQ(getDabSvcConfiguration().getDab2fmLinkingSwitch(), configured);
    // Edges that fit pass; the last request shows the master got everything before it.
    EXPECT_EQ(client->call("requestSetCorrelationDataList",
                           "{\"correlationDataList\":[{\"delay\":-32768,\"reliability\":32767,"
                           "\"sel1\":{\"frequency\":4294967295}}]}",
                           kNoAnswerMs),
              std::nullopt);
    EXPECT_EQ(client->call("requestSetCodingFlags", "{\"flags\":4294967295}", kNoAnswerMs), std::nullopt);
    ASSERT_TRUE(dabsim.waitReceived("\"args\":[4294967295]")) << dabsim.receivedLog();
    const std::string& log = dabsim.receivedLog();
    EXPECT_NE(log.find("\"args\":[[[[0,4294967295,[]],[0,0,[]],-32768,32767,0]]]"), std::string::npos) << log;
    for (const char* id : {"requestSetFollowingSwitch", "requestSetDebugEvent", "requestSetFollowingMode",
                           "requestSetEngineeringParam", "requestGetEngineeringParam"}) {
        EXPECT_EQ(log.find(std::string("\"id\":\"") + id + "\""), std::string::npos) << id << " " << log;
    }
    EXPECT_EQ(log.find("\"id\":\"requestSetCorrelationDataList\""),
              log.rfind("\"id\":\"requestSetCorrelationDataList\""));
    EXPECT_EQ(log.find("\"id\":\"requestSetCodingFlags\""), log.rfind("\"id\":\"requestSetCodingFlags\""));
}

TEST_F(FollowingMasterBridgeTest, UnknownMethodsGetNoAnswer)
{
    startBridge(false);
    waitFirstValues();
    for (const char* method : {"requestSetFilter", "requestGetDab2DabLinkingSwitch", "FollowingSwitch", ""}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(client->call(method, "{}", kNoAnswerMs), std::nullopt);
    }
    // Every request was released: the service goes on answering.
    EXPECT_EQ(client->call("codingFlags", ""), std::string("[2,0]"));
}

// Reads of engineering parameters wait for the master: answered by its responses in order,
// by a refusal, or by the link going away.
TEST_F(FollowingMasterBridgeTest, ParkedEngineeringParameterReads)
{
    startBridge(false);
    waitFirstValues();
    HeadUnit second(daemon.address(), busName("TKPTunerFollowingMaster", kRole));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(client->call("requestSetEngineeringParam", "{\"engineeringParam\":4,\"param\":44}", kNoAnswerMs),
              std::nullopt);
    EXPECT_EQ(client->call("requestSetEngineeringParam", "{\"engineeringParam\":5,\"param\":55}", kNoAnswerMs),
              std::nullopt);

    // Two reads under way together, answered late and in order.
    ASSERT_TRUE(
        dabsim.ok(fault("followingMaster", "responseGetEngineeringParam", "\"kind\":\"late\",\"delayMs\":300")));
    auto first = std::async(std::launch::async,
                            [&] { return client->call("requestGetEngineeringParam", "{\"engineeringParam\":4}"); });
    ASSERT_TRUE(dabsim.waitReceived("\"args\":[4]")) << dabsim.receivedLog();
    EXPECT_EQ(second.call("requestGetEngineeringParam", "{\"engineeringParam\":5}"),
              std::string("{\"engineeringParam\":5,\"param\":55}"));
    EXPECT_EQ(first.get(), std::string("{\"engineeringParam\":4,\"param\":44}"));

    // Refused by the master.
    ASSERT_TRUE(dabsim.ok(fault("followingMaster", "responseGetEngineeringParam", "\"kind\":\"answer\"")));
    ASSERT_TRUE(
        dabsim.ok(fault("followingMaster", "requestGetEngineeringParam", "\"kind\":\"result\",\"result\":515")));
    EXPECT_EQ(client->call("requestGetEngineeringParam", "{\"engineeringParam\":4}"),
              std::string("{\"code\":2,\"description\":\"Request not supported\"}"));
    ASSERT_TRUE(
        dabsim.ok(fault("followingMaster", "requestGetEngineeringParam", "\"kind\":\"result\",\"result\":513")));
    EXPECT_EQ(client->call("requestGetEngineeringParam", "{\"engineeringParam\":4}"),
              std::string("{\"code\":2,\"description\":\"Request not supported\"}"));

    // Never answered, then the master goes: the caller hears that it was interrupted.
    ASSERT_TRUE(dabsim.ok(fault("followingMaster", "requestGetEngineeringParam", "\"kind\":\"withhold\"")));
    auto waiting = std::async(std::launch::async,
                              [&] { return client->call("requestGetEngineeringParam", "{\"engineeringParam\":9}"); });
    ASSERT_TRUE(dabsim.waitReceived("\"args\":[9]")) << dabsim.receivedLog();
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"unregister\",\"interface\":\"followingMaster\"}"));
    EXPECT_EQ(waiting.get(),
              std::string("{\"code\":1,\"description\":\"Request was interrupted by another request\"}"));
}

TEST_F(FollowingMasterBridgeTest, MasterLeavingAndReturningTakesTheServiceOffAndBackOnTheBus)
{
    startBridge(false);
    waitFirstValues();
    ASSERT_TRUE(dabsim.ok(push("followingMaster", "codingFlags", "value", "3")));
    ASSERT_TRUE(client->waitSignal("codingFlags", "[2,3]"));
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"unregister\",\"interface\":\"followingMaster\"}"));
    ASSERT_TRUE(client->waitOwner(false));
    EXPECT_EQ(client->call("codingFlags", "", kNoAnswerMs), std::nullopt);
    (void)dabsim.command("{\"cmd\":\"received\"}");
    dabsim.clearReceived();
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"register\",\"interface\":\"followingMaster\"}"));
    ASSERT_TRUE(client->waitOwner(true));
    // The cache survived (dabsim sends the same values again, which changes nothing), and new
    // values arrive through the renewed subscriptions.
    EXPECT_EQ(client->call("codingFlags", ""), std::string("[2,3]"));
    EXPECT_EQ(client->call("followingSwitch", ""), std::string("[2,false]"));
    pushMarker(21);
    EXPECT_EQ(client->call("codingFlags", ""), std::string("[2,21]"));
    ASSERT_TRUE(dabsim.ok(push("followingMaster", "followingState", "value", "[7,8]")));
    EXPECT_TRUE(waitEngine("7 8")) << engineState();
}

} // namespace
