// dabpeers as a real process on a private bus: every role answers and records what an
// outside client (gdbus) sends, emits its signals from the right path, is scripted, and
// gives its bus name up and takes it again.
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/DabPeersBusTest.h"

namespace {

using testsupport::DabPeersProcess;
using testsupport::ToolResult;
using vivizutest::Events;

// Bus names and paths as the application's callers name them.
struct Peer {
    // The short name that the control commands and the recorded calls use; bus and path are what a
    // D-Bus client addresses.
    char const* role;
    char const* bus;
    char const* path;
};
// For each peer here the path is the bus name with a leading slash and its dots turned into
// slashes. Both are spelled out, so the tests compare against fixed text instead of a derived one.
Peer const kKeyValue{"kv", "com.kestro.service.PersistentKeyValue", "/com/kestro/service/PersistentKeyValue"};
Peer const kAudioManager{"audiomanager", "com.kestro.service.AudioManager", "/com/kestro/service/AudioManager"};
Peer const kDriverAB{"driverab", "com.kestro.service.DriverAB", "/com/kestro/service/DriverAB"};
Peer const kControls{"ics", "com.kestro.service.ICS", "/com/kestro/service/ICS"};
Peer const kMixer{"mixer", "com.kestro.service.AudioMixerManager", "/com/kestro/service/AudioMixerManager"};
Peer const kOnOff{"onoff", "com.kestro.service.onOff", "/com/kestro/service/onOff"};
Peer const kAmFm{"amfm", "com.kestro.service.TKPTunerFollowingSlave.AMFMTunerXRBDevice",
                 "/com/kestro/service/TKPTunerFollowingSlave/AMFMTunerXRBDevice"};

// Starts the tool with "all", so that one process serves every role the tests address. Calls go in
// from outside through gdbus, while scripting and inspection go through mPeers.
class DabPeers : public testsupport::DabPeersBusTest {
protected:
    DabPeers() : DabPeersBusTest("all") {}

    // An "Invoke" through gdbus: the answer as gdbus prints it, or its error text.
    static ToolResult invoke(Peer const& peer, std::string const& method, std::string const& parameters)
    {
        // Blocks until gdbus exits, so a test that expects a call to stay unanswered must run this
        // on another thread. A D-Bus error shows as a non-zero exit code with its text in err.
        return testsupport::DBusDaemon::run({"gdbus", "call", "--session", "--dest", peer.bus, "--object-path",
                                             peer.path, "--method", "com.kestro.ServiceIpc.Invoke", method,
                                             parameters});
    }
    // gdbus prints a string result as ('TEXT',); texts here hold no quote that it would escape.
    static std::string result(std::string const& text) { return "('" + text + "',)\n"; }
};

// Sends the whole table first and then compares the tool's record with the same table, so one list
// checks both the answers and what was received.
TEST_F(DabPeers, EveryRoleAnswersAndRecordsTheExactText)
{
    struct Case {
        Peer peer;
        char const* method;
        char const* parameters;
        char const* answer;
    };
    // The order matters: the read needs the write before it, and the two registerMuteClient calls
    // expect the ids 1 and 2 in turn. The last two rows get an error object as an ordinary result,
    // so gdbus still exits with 0.
    Case const cases[] = {
        {kKeyValue, "write", R"({"dab2fmLinkingSwitch":true})", "{}"},
        {kKeyValue, "read", R"({"key":"dab2fmLinkingSwitch"})", R"({"res":true})"},
        // A line break survives the control lines' escaping.
        {kKeyValue, "write", "{\"x\":\n1}", "{}"},
        {kAudioManager, "cancelUserMute", "{}", "{}"},
        {kMixer, "registerMuteClient", R"({"serviceName":"dab"})", R"({"id":1})"},
        {kMixer, "registerMuteClient", R"({"serviceName":"dab2"})", R"({"id":2})"},
        {kMixer, "setDABSource", R"({"source":"DAB2"})", "{}"},
        {kMixer, "setEntertainmentSrcMute", R"({"id":1,"input":"SDARS1","mute":true})", "{}"},
        {kOnOff, "registerShutdown",
         R"({"sdservice":"com.kestro.service.TKPTunerStation.DABTunerXRBDevice","sdmethod":"shutdown","sdtimeout":400})",
         "{}"},
        {kAmFm, "requestStartTune",
         R"({"station":{"deviceType":16128,"frequency":87600,"id":[1,2]},"occupationPriority":1,"blockStation":false,"handle":7})",
         R"({"station":{"deviceType":16128,"frequency":87600,"id":[1,2]},"success":true})"},
        {kDriverAB, "anything", "{}", R"({"code":8,"description":"invalid method"})"},
        {kControls, "knob", "{}", R"({"code":8,"description":"invalid method"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.peer.role) + " " + c.method);
        ToolResult const r = invoke(c.peer, c.method, c.parameters);
        // These checks do not end the test, so a wrong answer in one row still lets the others be
        // sent and the record be compared.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, result(c.answer));
    }
    std::vector<DabPeersProcess::Call> const calls = mPeers.calls();
    // Must stop the test on a mismatch, because the loop below uses the index of a call for cases
    // as well.
    ASSERT_EQ(calls.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].role, cases[i].peer.role);
        EXPECT_EQ(calls[i].method, cases[i].method);
        EXPECT_EQ(calls[i].parameters, cases[i].parameters);
        // gdbus waits for an answer, so none of these calls may be recorded as one without a
        // reply.
        EXPECT_FALSE(calls[i].noReply);
    }
}

TEST_F(DabPeers, KeyValueStoreReadsBothKeyFormsAndRefusesUnknownKeys)
{
    ASSERT_TRUE(mPeers.ok(R"(kv-set STATION_SELECTOR {"frequency":1,"ensembleId":2,"serviceId":3,"componentId":4})"));
    // The bare key text and the {"key":...} object reach the same value.
    EXPECT_EQ(invoke(kKeyValue, "read", "STATION_SELECTOR").out,
              result(R"({"res":{"frequency":1,"ensembleId":2,"serviceId":3,"componentId":4}})"));
    EXPECT_EQ(invoke(kKeyValue, "read", R"({"key":"STATION_SELECTOR"})").out,
              result(R"({"res":{"frequency":1,"ensembleId":2,"serviceId":3,"componentId":4}})"));
    // A written member is kept as its raw text, nested objects whole.
    ASSERT_EQ(invoke(kKeyValue, "write", R"({"Presets_1dab00":{"Active":true,"EnsembID":[1,2,0]}})").exitCode, 0);
    // Reads through the control channel instead of the bus, which shows the stored text without
    // the {"res":...} wrapper that the read method puts around it.
    EXPECT_EQ(mPeers.command("kv-get Presets_1dab00"), R"(ok {"Active":true,"EnsembID":[1,2,0]})");

    // Backslashes survive the control lines' escaping both ways.
    std::string const value = R"("a\\b\"c\n")"; // a JSON text with escapes in it
    // The value holds backslashes of its own, so it is escaped for the command line and the reply
    // is compared in escaped form too.
    ASSERT_TRUE(mPeers.ok("kv-set name " + DabPeersProcess::escape(value)));
    EXPECT_EQ(mPeers.command("kv-get name"), "ok " + DabPeersProcess::escape(value));

    // An unknown key must come back as a D-Bus error, not as an empty result.
    ToolResult const unknown = invoke(kKeyValue, "read", R"({"key":"nothing"})");
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("com.kestro.service.Error"), std::string::npos) << unknown.err;
    ToolResult const garbled = invoke(kKeyValue, "write", R"({"a":)");
    EXPECT_NE(garbled.exitCode, 0);
    // The truncated write must leave nothing behind, not even the key "a" that was readable before
    // the text broke off.
    EXPECT_EQ(mPeers.command("kv-get a"), "err unknown key");
}

TEST_F(DabPeers, ScriptedAnswersErrorsAndHeldCalls)
{
    // The key read next is not written in this test, so the {} can only come from the script.
    ASSERT_TRUE(mPeers.ok(R"(answer kv read {})"));
    EXPECT_EQ(invoke(kKeyValue, "read", R"({"key":"dab2dabLinkingSwitch"})").out, result("{}"));
    ASSERT_TRUE(mPeers.ok(R"(fail amfm requestStartTune com.kestro.test.Refused {"why":1})"));
    ToolResult const refused = invoke(kAmFm, "requestStartTune", "{}");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("com.kestro.test.Refused"), std::string::npos) << refused.err;
    ASSERT_TRUE(mPeers.ok("reset kv read"));
    // After the reset the store answers again, and the same read that gave {} fails for want of
    // the key.
    EXPECT_NE(invoke(kKeyValue, "read", R"({"key":"dab2dabLinkingSwitch"})").exitCode, 0);

    // A held call stays unanswered until released, then gets the script of that moment.
    ASSERT_TRUE(mPeers.ok("hold mixer registerMuteClient"));
    // Runs on its own thread because invoke returns only once the call is answered. The explicit
    // async policy also matters below: a deferred task would make wait_for report deferred instead
    // of timeout. The future's destructor waits for gdbus to exit, even when an assertion ends the
    // test early.
    auto pending = std::async(std::launch::async, [] { return invoke(kMixer, "registerMuteClient", "{}"); });
    // Waits until the call has reached the role; otherwise the release could come first and find
    // nothing held.
    ASSERT_TRUE(mPeers.awaitCalls("mixer", "registerMuteClient", 1));
    // A wait of zero only polls: timeout means that gdbus has no answer yet.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Set after the call arrived, so the 42 shows that the answer is chosen at the release and not
    // when the call was received.
    ASSERT_TRUE(mPeers.ok(R"(answer mixer registerMuteClient {"id":42})"));
    EXPECT_EQ(mPeers.command("release mixer registerMuteClient"), "ok 1");
    EXPECT_EQ(pending.get().out, result(R"({"id":42})"));
}

TEST_F(DabPeers, StoppedRoleReleasesItsNameAndComesBack)
{
    // Stored before the loop, which stops and restarts kv, and read back after it.
    ASSERT_TRUE(mPeers.ok("kv-set dab2fmLinkingSwitch false"));
    // Asks the bus daemon itself, so the result does not rest on what the tool says of its roles.
    // A boolean prints as (true,) without quotes; a failed run gives neither expected text.
    auto hasOwner = [](char const* bus) {
        ToolResult const r = testsupport::DBusDaemon::run(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", bus});
        return r.out;
    };
    for (Peer const& peer : {kKeyValue, kAudioManager, kDriverAB, kControls, kMixer, kOnOff, kAmFm}) {
        SCOPED_TRACE(peer.role);
        EXPECT_EQ(hasOwner(peer.bus), "(true,)\n");
        ASSERT_TRUE(mPeers.ok(std::string("stop ") + peer.role));
        // Checked at once, with no wait: the name must already be released when the stop command
        // answers ok. The same holds for taking it again after start.
        EXPECT_EQ(hasOwner(peer.bus), "(false,)\n");
        // The listing must still name a stopped role with its bus name and path, followed by
        // "stopped".
        EXPECT_NE(mPeers.command(std::string("roles"))
                      .find(std::string("role ") + peer.role + " " + peer.bus + " " + peer.path + " stopped"),
                  std::string::npos);
        ASSERT_TRUE(mPeers.ok(std::string("start ") + peer.role));
        EXPECT_EQ(hasOwner(peer.bus), "(true,)\n");
    }
    // The data outlives the restart, as a store's does.
    EXPECT_EQ(invoke(kKeyValue, "read", R"({"key":"dab2fmLinkingSwitch"})").out, result(R"({"res":false})"));
    // A held call of a role that stops is dropped: the caller sees the peer go.
    ASSERT_TRUE(mPeers.ok("hold audiomanager cancelUserMute"));
    auto pending = std::async(std::launch::async, [] { return invoke(kAudioManager, "cancelUserMute", "{}"); });
    // The call must be held before the role stops; a call sent afterwards would meet a missing
    // peer and not lose its reply.
    ASSERT_TRUE(mPeers.awaitCalls("audiomanager", "cancelUserMute", 1));
    ASSERT_TRUE(mPeers.ok("stop audiomanager"));
    ToolResult const dropped = pending.get();
    // The bus daemon reports NoReply to a caller whose callee disconnects with the call still
    // open.
    EXPECT_NE(dropped.err.find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << dropped.err;
}

// Subscribes on the test's own connection, has the tool emit, and compares signal name and data as
// received.
TEST_F(DabPeers, SignalsLeaveFromTheRolePathWithTheExactText)
{
    struct Case {
        Peer peer;
        char const* signal;
        char const* data;
    };
    Case const cases[] = {
        {kAudioManager, "userMuteState", R"({"source":"TUN","state":true})"},
        {kDriverAB, "driverSettingsAB", R"({"driverSetting":"restore","driver":2})"},
        {kControls, "knob", R"({"knob":2,"value":-3})"},
        {kAmFm, "occupationState", R"({"occupationState":3})"},
        {kAmFm, "currentStation", R"({"currentStation":{"sel":{"deviceType":1,"frequency":87600,"id":[1]}}})"},
        {kAmFm, "alternatives", R"({"alternatives":[]})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.signal);
        // New for each pass, so at(0) is this row's signal and not one left from an earlier row.
        Events events;
        VIVIZU_tSubscription subscription = nullptr;
        // Must come before the emit, as D-Bus does not keep signals for later subscribers.
        ASSERT_EQ(VIVIZU_subscribe(mConn, c.peer.path, c.signal, vivizutest::onSignal, &events, &subscription),
                  VIVIZU_ERR_OK);
        ASSERT_TRUE(mPeers.ok(std::string("emit ") + c.peer.role + " " + c.signal + " " + c.data));
        ASSERT_TRUE(events.waitFor(1));
        EXPECT_EQ(events.at(0).a, c.signal);
        EXPECT_EQ(events.at(0).b, c.data);
        // The subscription holds the address of events, which goes out of scope here, so it has to
        // end first.
        EXPECT_EQ(VIVIZU_unsubscribe(subscription), VIVIZU_ERR_OK);
    }
    ASSERT_TRUE(mPeers.ok("stop ics"));
    EXPECT_EQ(mPeers.command("emit ics knob {}"), "err not started");
}

// The station service's registration as the on/off service gets it, then its call on command.
void onShutdownRequest(VIVIZU_tRequestContext context, char const* method, char const* parameters, int, void* events)
{
    // events is the pointer given at registration. The method ends up in the event's a and the
    // parameters in its b, which the test reads.
    static_cast<Events*>(events)->add(vivizutest::Event{"request", 0, method, parameters, ""});
    (void)VIVIZU_asyncReturnResult(context, R"({"save:":"success"})", nullptr, nullptr);
    // Comes last, since the answer above is still sent through this context.
    VIVIZU_freeReqContext(context);
}

// Plays the station service on mConn, registers it with the on/off role over the bus, and has the
// tool call it back on command.
TEST_F(DabPeers, OnOffCallsTheRegisteredShutdownMethodAndReportsTheAnswer)
{
    // Has to run before registerShutdown below, as it checks the reply when there is no one to
    // call.
    EXPECT_EQ(mPeers.command("shutdown"), "err nobody registered");
    Events events;
    VIVIZU_tRegistration registration = nullptr;
    char const* const bus = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
    // Takes the bus name that registerShutdown passes as sdservice, so the callback reaches
    // onShutdownRequest.
    ASSERT_EQ(VIVIZU_registerService(mConn, bus, nullptr, 0, onShutdownRequest, &events, &registration), VIVIZU_ERR_OK);
    ASSERT_EQ(
        invoke(
            kOnOff, "registerShutdown",
            R"({"sdservice":"com.kestro.service.TKPTunerStation.DABTunerXRBDevice","sdmethod":"shutdown","sdtimeout":400})")
            .exitCode,
        0);
    // Generous time-out: the sanitizer build is slow, the method itself answers at once.
    EXPECT_EQ(mPeers.command("shutdown 10000"), R"(ok {"save:":"success"})");
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.at(0).a, "shutdown");
    EXPECT_EQ(events.at(0).b, "{}");
    EXPECT_EQ(VIVIZU_unregisterService(registration), VIVIZU_ERR_OK);
    // The registration outlives the service, so the tool still calls and reports an error code
    // instead of "nobody registered". Only the first 14 characters are compared: 4 for "err " and
    // 10 for the code; any text after them is left open.
    EXPECT_EQ(mPeers.command("shutdown 10000").compare(0, 14, "err 0x90000005"), 0);
}

// Uses no fixture, because it checks the process's own start, exit codes and command errors, with
// only the kv role started.
TEST(DabPeersProcess, EndsAtTheEndOfItsInputAndRefusesUnknownArguments)
{
    // Declared before peers, so it is destroyed after it and the bus outlasts its client.
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    DabPeersProcess peers;
    ASSERT_TRUE(peers.start(testsupport::dabPeersExecutable(), "kv"));
    // A refused command must not end the process: the following commands go to the same one and
    // are still answered.
    EXPECT_EQ(peers.command("frobnicate"), "err unknown command frobnicate");
    EXPECT_EQ(peers.command("start nosuchrole"), "err unknown role nosuchrole");
    EXPECT_EQ(peers.command("start kv"), "err already started");
    EXPECT_EQ(peers.stop(), 0);

    // These two runs end by themselves and need no role: an unknown argument exits with 2, the
    // help with 0.
    ToolResult const bad = testsupport::DBusDaemon::run({testsupport::dabPeersExecutable(), "--bogus"});
    EXPECT_EQ(bad.exitCode, 2);
    ToolResult const help = testsupport::DBusDaemon::run({testsupport::dabPeersExecutable(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("com.kestro.service.TKPTunerFollowingSlave.AMFMTunerXRBDevice"), std::string::npos);
}

} // namespace
