// The following-slave bridge as start-up runs it: its stub on its own XRB connection thread,
// its client on the process's D-Bus connection, against dabsim (the device, the stub's XRB
// client) and dabpeers (the AM/FM tuner's service) on a private bus. What the device sends
// is checked at the AM/FM tuner with its exact texts, and what the device receives in
// dabsim's record: exactly the responses and notifications the bridge owes it.
#include "app/bridges/CDBGWTKPTunerFollowingSlaveXRBServer.h"
#include "app/core/CDabEvent.h"
#include "app/core/CDabEventService.h"
#include "tests/app/bridges/StubDeviceRequests.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/Eventually.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

constexpr const char* kRole = "AMFMTunerXRBDevice";

using stubdevice::occurrences;

class FollowingSlaveBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok());
        ASSERT_TRUE(peers.start(dabPeersExecutable(), "amfm"));
        ASSERT_TRUE(dabsim.start(dabsimExecutable(), brokerExecutable()));
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            (void)bridge->connection().stop(0);
            loop.join();
        }
        bridge.reset();
        EXPECT_EQ(dabsim.stop(), 0);
        EXPECT_EQ(peers.stop(), 0);
    }

    // Builds the bridge as its thread entry does; onDBus false leaves the client off the bus.
    void startBridge(bool onDBus = true, unsigned int startTuneTimeoutMs = 2000)
    {
        bridge.reset(new CDBGWTKPTunerFollowingSlaveXRBServer(kRole));
        bridge->setStartTuneTimeoutMs(startTuneTimeoutMs);
        if (onDBus) {
            CVIVIZUConnection::getInstance()->add(*bridge);
        }
        bridge->setDabSourceActivity(&activity);
        ASSERT_TRUE(bridge->connection().add(bridge->gateway()));
        loop = std::thread([this] { bridge->setConnectionResult(bridge->connection().start()); });
        ASSERT_TRUE(testsupport::eventually([this] { return bridge->connection().isRunning(); }, 10000, 1));
    }

    // The device sends a request (once dabsim has linked to the stub, at most 10 s); args
    // may also be a raw payload, "hex":"...".
    bool send(const std::string& id, const std::string& args)
    {
        return stubdevice::send(dabsim, "followingSlave", id, args);
    }

    bool received(const std::string& fragment, int n = 1, int ms = 10000)
    {
        return stubdevice::received(dabsim, fragment, n, ms);
    }
    int count(const std::string& fragment) { return occurrences(dabsim.receivedLog(), fragment); }

    // A start-tune response as dabsim records it: selector, success, handle.
    static std::string startTuneResponse(const std::string& selector, bool success, unsigned int handle)
    {
        return "\"id\":\"responseStartTune\",\"updateId\":2147483648,\"sequence\":0,\"result\":512,\"args\":[" +
               selector + "," + (success ? "true" : "false") + "," + std::to_string(handle) + "]";
    }

    // Emits signal data from the AM/FM tuner until the device has seen `fragment` once
    // more (the subscriptions are made asynchronously once the tuner is seen).
    bool emitUntilReceived(const std::string& signal, const std::string& data, const std::string& fragment)
    {
        const int before = count(fragment);
        bool emitted = true;
        const bool seen = testsupport::eventually(
            [&] {
                emitted = peers.ok("emit amfm " + signal + " " + DabPeersProcess::escape(data));
                return !emitted || received(fragment, before + 1, 100);
            },
            10000, 0);
        if (!seen || !emitted) {
            return false;
        }
        // Signals emitted meanwhile may still be on their way: a last one, new to
        // the device, comes after them all.
        const std::string marker = std::to_string(++mMarker);
        return peers.ok("emit amfm occupationState {\"occupationState\":" + marker + "}") &&
               received("\"args\":" + marker + ",\"hex\"");
    }

    DBusDaemon bus;
    DabPeersProcess peers;
    DabsimProcess dabsim;
    TKPTunerStation::SourceActivity activity = TKPTunerStation::SOURCE_ACTIVITY_ON;
    std::unique_ptr<CDBGWTKPTunerFollowingSlaveXRBServer> bridge;
    std::thread loop;
    int mMarker = 1000;
};

TEST_F(FollowingSlaveBridgeTest, StartTuneCarriedToTheTunerAndItsReplyBackWithTheHandle)
{
    startBridge();
    ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1,2,0]],3,true,7]"));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestStartTune", 1));
    const std::vector<DabPeersProcess::Call> calls = peers.calls("amfm", "requestStartTune");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].parameters, "{\"station\":{\"deviceType\":16128,\"frequency\":174928,\"id\":[1,2,0]},"
                                   "\"occupationPriority\":3,\"blockStation\":true,\"handle\":7}");
    EXPECT_FALSE(calls[0].noReply);
    // The tuner's own answer echoes the station with success.
    EXPECT_TRUE(received(startTuneResponse("[16128,174928,[1,2,0]]", true, 7)));

    // A scripted answer: its station and flag, the request's handle.
    ASSERT_TRUE(peers.ok("answer amfm requestStartTune " +
                         DabPeersProcess::escape(
                             "{\"station\":{\"deviceType\":16128,\"frequency\":174928,\"id\":[1]},\"success\":true}")));
    ASSERT_TRUE(send("requestStartTune", "[[16128,98500,[]],0,false,4294967295]"));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestStartTune", 2));
    EXPECT_EQ(peers.calls("amfm", "requestStartTune")[1].parameters,
              "{\"station\":{\"deviceType\":16128,\"frequency\":98500,\"id\":[]},\"occupationPriority\":0,"
              "\"blockStation\":false,\"handle\":4294967295}");
    EXPECT_TRUE(received(startTuneResponse("[16128,174928,[1]]", true, 4294967295u)));
    EXPECT_EQ(count("\"id\":\"responseStartTune\""), 2);
}

TEST_F(FollowingSlaveBridgeTest, StartTunesThatFailAreAnsweredFalseWithTheHandle)
{
    // A short bound, so the unanswered call ends the test quickly.
    startBridge(true, 300);
    struct Case {
        const char* script; // a dabpeers command before the request ("" for none)
        const char* undo;   // and the one after it
        const char* selector;
        bool success;
    };
    const Case cases[] = {
        {"fail amfm requestStartTune org.example.Error broken", "reset amfm requestStartTune", "[0,0,[]]", false},
        {"hold amfm requestStartTune", "reset amfm requestStartTune", "[0,0,[]]", false},
        {"stop amfm", "start amfm", "[0,0,[]]", false},
        {"answer amfm requestStartTune not json", "reset amfm requestStartTune", "[0,0,[]]", false},
        {"answer amfm requestStartTune {}", "reset amfm requestStartTune", "[0,0,[]]", false},
        // Reading stops at a member of another name, keeping what came before it.
        {"answer amfm requestStartTune {\"success\":true,\"note\":1,\"station\":{\"deviceType\":1,\"frequency\":2,"
         "\"id\":[]}}",
         "reset amfm requestStartTune", "[0,0,[]]", true},
        {"answer amfm requestStartTune {\"station\":{\"deviceType\":16128,\"frequency\":5,\"id\":[9]},"
         "\"success\":\"yes\"}",
         "reset amfm requestStartTune", "[16128,5,[9]]", false},
    };
    unsigned int handle = 100;
    for (const Case& c : cases) {
        const std::string script = c.script;
        ASSERT_TRUE(peers.ok(script)) << script;
        ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1]],1,false," + std::to_string(handle) + "]"));
        EXPECT_TRUE(received(startTuneResponse(c.selector, c.success, handle))) << c.script << "\n"
                                                                                << dabsim.receivedLog();
        ASSERT_TRUE(peers.ok(c.undo));
        ++handle;
    }
    EXPECT_EQ(count("\"id\":\"responseStartTune\""), static_cast<int>(sizeof(cases) / sizeof(cases[0])));
}

TEST_F(FollowingSlaveBridgeTest, WithoutTheBusAStartTuneIsAnsweredFalseAndTheOthersNotAtAll)
{
    startBridge(false);
    ASSERT_TRUE(send("requestUnblockStation", "[]"));
    ASSERT_TRUE(send("requestSwitchSource", "[]"));
    ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1]],1,true,21]"));
    // Requests are handled in order: the start-tune's answer comes after the other two.
    EXPECT_TRUE(received(startTuneResponse("[0,0,[]]", false, 21)));
    EXPECT_EQ(count("\"id\":\"responseUnblockStation\""), 0);
    EXPECT_EQ(count("\"id\":\"responseSwitchSource\""), 0);
    EXPECT_TRUE(peers.calls().empty());
}

TEST_F(FollowingSlaveBridgeTest, DeviceRequestsThatDoNotDecodeReachNothing)
{
    startBridge();
    // A selector without its id list, and one whose list claims more than follows.
    ASSERT_TRUE(send("requestStartTune", "\"hex\":\"003f0000d0ab0200\""));
    ASSERT_TRUE(send("requestStartTune", "\"hex\":\"003f0000d0ab0200ffffff7f\""));
    ASSERT_TRUE(send("requestSetCurrentFollowingState", "\"hex\":\"\""));
    ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1]],1,true,31]"));
    EXPECT_TRUE(received(startTuneResponse("[16128,174928,[1]]", true, 31)));
    EXPECT_EQ(peers.calls("amfm", "requestStartTune").size(), 1u);
    EXPECT_EQ(count("\"id\":\"responseStartTune\""), 1);
}

TEST_F(FollowingSlaveBridgeTest, SourceActivityOffStopsTheStartTuneRoad)
{
    startBridge();
    __atomic_store_n(&activity, TKPTunerStation::SOURCE_ACTIVITY_OFF, __ATOMIC_RELAXED);
    ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1]],1,true,11]"));
    ASSERT_TRUE(send("requestUnblockStation", "[]"));
    ASSERT_TRUE(received("\"id\":\"responseUnblockStation\""));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestUnblockStation", 1));
    EXPECT_TRUE(peers.calls("amfm", "requestStartTune").empty());
    EXPECT_EQ(count("\"id\":\"responseStartTune\""), 0);

    __atomic_store_n(&activity, TKPTunerStation::SOURCE_ACTIVITY_ON, __ATOMIC_RELAXED);
    ASSERT_TRUE(send("requestStartTune", "[[16128,174928,[1]],1,true,12]"));
    EXPECT_TRUE(received(startTuneResponse("[16128,174928,[1]]", true, 12)));
    EXPECT_EQ(peers.calls("amfm", "requestStartTune").size(), 1u);
    EXPECT_EQ(count("\"id\":\"responseStartTune\""), 1);
}

TEST_F(FollowingSlaveBridgeTest, UnblockAndSwitchSourceAreNoReplyCallsAnsweredTrue)
{
    startBridge();
    ASSERT_TRUE(send("requestUnblockStation", "[]"));
    ASSERT_TRUE(send("requestSwitchSource", "[]"));
    EXPECT_TRUE(received("\"id\":\"responseUnblockStation\",\"updateId\":2147483650,\"sequence\":0,\"result\":512,"
                         "\"args\":[true]"));
    EXPECT_TRUE(received("\"id\":\"responseSwitchSource\",\"updateId\":2147483649,\"sequence\":0,\"result\":512,"
                         "\"args\":[true]"));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestUnblockStation", 1));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestSwitchSource", 1));
    for (const char* method : {"requestUnblockStation", "requestSwitchSource"}) {
        const std::vector<DabPeersProcess::Call> calls = peers.calls("amfm", method);
        ASSERT_EQ(calls.size(), 1u) << method;
        EXPECT_EQ(calls[0].parameters, "{}") << method;
        EXPECT_TRUE(calls[0].noReply) << method;
    }
    // With the tuner gone the device is answered all the same.
    ASSERT_TRUE(peers.ok("stop amfm"));
    ASSERT_TRUE(send("requestUnblockStation", "[]"));
    ASSERT_TRUE(send("requestSwitchSource", "[]"));
    EXPECT_TRUE(received("\"id\":\"responseUnblockStation\"", 2));
    EXPECT_TRUE(received("\"id\":\"responseSwitchSource\"", 2));
    // The following-mode requests reach nothing and are not answered.
    ASSERT_TRUE(peers.ok("start amfm"));
    ASSERT_TRUE(send("requestSetFollowingMode", "[[16128,255],true]"));
    ASSERT_TRUE(send("requestSetCurrentFollowingState", "[true]"));
    ASSERT_TRUE(send("requestUnblockStation", "[]"));
    ASSERT_TRUE(peers.awaitCalls("amfm", "requestUnblockStation", 2));
    EXPECT_TRUE(received("\"id\":\"responseUnblockStation\"", 3));
    EXPECT_TRUE(peers.calls("amfm", "requestSetFollowingMode").empty());
    EXPECT_TRUE(peers.calls("amfm", "requestSetCurrentFollowingState").empty());
    EXPECT_EQ(occurrences(dabsim.receivedLog(), "\"id\":\""), 5);
}

TEST_F(FollowingSlaveBridgeTest, SignalsOfTheTunerReachTheDeviceAsNotifications)
{
    startBridge();
    const std::string alternatives = "\"id\":\"alternatives\",\"updateId\":3221225474,\"sequence\":0,\"result\":514,";
    // Once one alternatives signal gets through, all three signals are subscribed.
    ASSERT_TRUE(emitUntilReceived("alternatives", "{\"alternatives\":[]}", alternatives + "\"args\":[]"));
    dabsim.clearReceived();

    // Alternatives every time, even the same list.
    ASSERT_TRUE(peers.ok("emit amfm alternatives {\"alternatives\":[]}"));
    ASSERT_TRUE(peers.ok("emit amfm alternatives {\"alternatives\":[]}"));
    ASSERT_TRUE(received(alternatives + "\"args\":[]", 2));
    const std::string two = "{\"alternatives\":[{\"deviceType\":1,\"frequency\":87500,\"id\":[3]},"
                            "{\"deviceType\":1,\"frequency\":99100,\"id\":[]}]}";
    ASSERT_TRUE(peers.ok("emit amfm alternatives " + DabPeersProcess::escape(two)));
    ASSERT_TRUE(received(alternatives + "\"args\":[[1,87500,[3]],[1,99100,[]]]"));

    // Occupation state and current station only when they change.
    const std::string occupation = "\"id\":\"occupationState\",\"updateId\":3221225472,\"sequence\":0,\"result\":514,";
    for (const char* data : {"{\"occupationState\":3}", "{\"occupationState\":3}", "{\"occupationState\":4}"}) {
        ASSERT_TRUE(peers.ok(std::string("emit amfm occupationState ") + data));
    }
    ASSERT_TRUE(received(occupation + "\"args\":4"));
    EXPECT_EQ(count(occupation + "\"args\":3"), 1);

    const std::string station =
        "{\"currentStation\":{\"sel\":{\"deviceType\":1,\"frequency\":87500,\"id\":[3]},"
        "\"quality\":2,\"signalQuality\":5,\"followingAllowed\":true,\"followingForced\":false}}";
    const std::string forced = "{\"currentStation\":{\"sel\":{\"deviceType\":1,\"frequency\":87500,\"id\":[3]},"
                               "\"quality\":2,\"signalQuality\":5,\"followingAllowed\":true,\"followingForced\":true}}";
    for (const std::string& data : {station, station, forced}) {
        ASSERT_TRUE(peers.ok("emit amfm currentStation " + DabPeersProcess::escape(data)));
    }
    const std::string current = "\"id\":\"currentStation\",\"updateId\":3221225473,\"sequence\":0,\"result\":514,";
    ASSERT_TRUE(received(current + "\"args\":[[1,87500,[3]],2,5,true,true]"));
    EXPECT_EQ(count(current + "\"args\":[[1,87500,[3]],2,5,true,false]"), 1);

    // Texts that do not read as the signal's object never reach the device; the last
    // signal marks the end.
    for (const char* data : {"{\"occupationState\":5,\"extra\":1}", "{\"extra\":1,\"occupationState\":6}",
                             "{\"occupationState\":\"7\"}", "[8]", "{\"occupationState\":9"}) {
        ASSERT_TRUE(peers.ok("emit amfm occupationState " + DabPeersProcess::escape(data)));
    }
    ASSERT_TRUE(peers.ok("emit amfm alternatives " + DabPeersProcess::escape("{\"alternatives\":[],\"x\":1}")));
    ASSERT_TRUE(peers.ok("emit amfm occupationState {\"occupationState\":10}"));
    ASSERT_TRUE(received(occupation + "\"args\":10"));
    EXPECT_EQ(count("\"id\":\"occupationState\""), 3) << dabsim.receivedLog();
    EXPECT_EQ(count("\"id\":\"alternatives\""), 3) << dabsim.receivedLog();
}

TEST_F(FollowingSlaveBridgeTest, ASignalWithoutItsValueReachesNothing)
{
    // Neither the default station (never signalled) as a valid one nor a repeat of the
    // last alternatives reaches the device for an empty object.
    startBridge();
    ASSERT_TRUE(emitUntilReceived("alternatives", "{\"alternatives\":[]}", "\"id\":\"alternatives\""));
    dabsim.clearReceived();
    for (const char* signal : {"currentStation", "alternatives", "occupationState"}) {
        ASSERT_TRUE(peers.ok(std::string("emit amfm ") + signal + " {}"));
    }
    ASSERT_TRUE(peers.ok("emit amfm occupationState {\"occupationState\":11}"));
    ASSERT_TRUE(received("\"args\":11,\"hex\""));
    EXPECT_EQ(count("\"id\":\"currentStation\""), 0) << dabsim.receivedLog();
    EXPECT_EQ(count("\"id\":\"alternatives\""), 0) << dabsim.receivedLog();
    EXPECT_EQ(count("\"id\":\"occupationState\""), 1) << dabsim.receivedLog();
}

TEST_F(FollowingSlaveBridgeTest, NotificationsAndResponsesFromTwoThreadsAtOnce)
{
    // Signals set the stub's attributes on the dispatcher thread while the device's requests
    // are answered on the bridge's thread: every one of both reaches the device.
    startBridge();
    ASSERT_TRUE(emitUntilReceived("alternatives", "{\"alternatives\":[]}", "\"id\":\"alternatives\""));
    dabsim.clearReceived();
    constexpr int kRounds = 25;
    std::thread device([this] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(send("requestUnblockStation", "[]"));
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(peers.ok("emit amfm alternatives {\"alternatives\":[]}"));
        EXPECT_TRUE(peers.ok("emit amfm occupationState {\"occupationState\":" + std::to_string(i + 100) + "}"));
    }
    device.join();
    EXPECT_TRUE(received("\"id\":\"responseUnblockStation\"", kRounds));
    EXPECT_TRUE(received("\"id\":\"alternatives\"", kRounds));
    EXPECT_TRUE(received("\"id\":\"occupationState\"", kRounds));
}

TEST_F(FollowingSlaveBridgeTest, ATunerThatComesAgainIsNotSubscribedTwice)
{
    startBridge();
    const std::string alternatives = "\"id\":\"alternatives\"";
    ASSERT_TRUE(emitUntilReceived("alternatives", "{\"alternatives\":[]}", alternatives));
    ASSERT_TRUE(peers.ok("stop amfm"));
    ASSERT_TRUE(peers.ok("start amfm"));
    // Once the bus answers a question asked after the owner change, the report of the
    // new owner has been handled by the bridge.
    VIVIZU_tConnection connection = nullptr;
    ASSERT_FALSE(VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection)));
    int hasOwner = 0;
    ASSERT_FALSE(VIVIZU_IS_ERROR(
        VIVIZU_nameHasOwner(connection, "com.kestro.service.TKPTunerFollowingSlave.AMFMTunerXRBDevice", &hasOwner)));
    ASSERT_EQ(hasOwner, 1);
    ASSERT_TRUE(emitUntilReceived("alternatives", "{\"alternatives\":[]}", alternatives));
    dabsim.clearReceived();
    // Two subscriptions would bring every signal twice.
    ASSERT_TRUE(peers.ok("emit amfm alternatives {\"alternatives\":[]}"));
    ASSERT_TRUE(peers.ok("emit amfm occupationState {\"occupationState\":77}"));
    ASSERT_TRUE(received("\"args\":77"));
    EXPECT_EQ(count(alternatives), 1) << dabsim.receivedLog();
}

// A consumer of the following-slave's event target that counts what it is given.
class EventCounter : public IDabEventConsumer {
public:
    void processDabEvent(CDabEvent const* /*event*/) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mChanged.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mCount >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCount = 0;
};

TEST(FollowingSlaveBridgeEvents, TheBridgeTakesStationEventsUntilItGoes)
{
    DBusDaemon bus;
    ASSERT_TRUE(bus.ok());
    CDabEventService* const events = CDabEventService::getMe();
    ASSERT_NE(events, nullptr);
    EventCounter witness;
    {
        CDBGWTKPTunerFollowingSlaveXRBServer bridge(kRole);
        ASSERT_TRUE(events->registerConsumer(eDabEventTargetFollowingSlave, witness));
        ASSERT_TRUE(events->sendEvent(eDabEventTargetFollowingSlave, CDabEvent(CDabEvent::kSourceActivityChanged, 0)));
        ASSERT_TRUE(witness.waitFor(1));
    }
    // A delivery is one walk over the consumers: once the witness has its event, a bridge
    // still listed would have been handed it after it went.
    ASSERT_TRUE(events->sendEvent(eDabEventTargetAll, CDabEvent(CDabEvent::kSourceActivityChanged, 2)));
    EXPECT_TRUE(witness.waitFor(2));
    EXPECT_TRUE(events->unregisterConsumer(witness));
}

} // namespace
