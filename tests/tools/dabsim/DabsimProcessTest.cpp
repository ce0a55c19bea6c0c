// dabsim as a process: interfaces that go and come back, its client side
// against the system's stubs in this process, its control socket refusing
// what it cannot do, and a clean end (no process, socket or registration).
#include "tests/tools/dabsim/DabsimTestProxies.h"

#include "tests/support/Eventually.h"
#include "xrb/interfaces/CTKPTunerAudioControlXRBStub.h"
#include "xrb/interfaces/CTKPTunerFollowingSlaveXRBStub.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

using namespace dabsimtest;

namespace {

// Takes one interface away by control command while a second proxy stays linked, and checks each
// step from both sides: the proxy's log and the broker's count of registrations.
TEST_F(DabsimTest, AnInterfaceUnregisteredAndRegisteredAgain)
{
    startDabsim({"--tune-delay-ms", "0"});
    link(station, control);
    // The four are dabsim's own interfaces. Linked proxies add none, as the count falls to 0 in
    // the next test while its proxy is still running.
    EXPECT_EQ(dabsim.broker().count("registration"), 4);
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"unregister\",\"interface\":\"station\"}"));
    ASSERT_TRUE(station.log.waitFor("disconnected"));
    EXPECT_EQ(dabsim.broker().count("registration"), 3);
    // A request on a proxy without a link fails at the call with -1, where a sent one returns a
    // positive number. The wait for "disconnected" above has to come first, or the request could
    // still go out.
    EXPECT_EQ(station.requestForceUpdate(TKPTunerStation::UPD_ID_informationCurrentStation), -1);
    // The other interfaces stay linked.
    EXPECT_GT(control.requestGetPoolVersion(), 0);
    EXPECT_TRUE(control.log.waitFor("response 0 4 2"));
    // The interface is already gone, so a second unregister is refused rather than passed over as
    // done.
    EXPECT_FALSE(dabsim.ok("{\"cmd\":\"unregister\",\"interface\":\"station\"}"));

    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"register\",\"interface\":\"station\"}"));
    // The log keeps the "connected" of the first link, so the wait is for the second one; a plain
    // wait would return at once.
    ASSERT_TRUE(station.log.waitFor("connected", 2));
    EXPECT_EQ(dabsim.broker().count("registration"), 4);
    // Handle 3 comes back in the answer with feedback 0, then the tuned station follows, so the
    // interface works again in both directions and is not merely registered.
    EXPECT_GT(station.requestStartTune(cannedSelector(225648, 0xCE1500E1, 0xC223), 3), 0);
    EXPECT_TRUE(station.log.waitFor("startTune 3 0"));
    EXPECT_TRUE(station.log.waitFor(line("station BBC Radio 3", 0x60000, 0x11)));
    EXPECT_FALSE(dabsim.ok("{\"cmd\":\"register\",\"interface\":\"station\"}"));
}

// The station proxy is linked once and lives through both runs of dabsim; it has to notice the
// loss and link to the new process by itself.
TEST_F(DabsimTest, ADeviceThatEndsAndStartsAgain)
{
    startDabsim();
    link(station);
    EXPECT_EQ(dabsim.stop(), 0);
    ASSERT_TRUE(station.log.waitFor("disconnected"));
    EXPECT_EQ(dabsim.broker().count("registration"), 0);
    startDabsim({"--tune-delay-ms", "0"}); // against the same broker
    ASSERT_TRUE(station.log.waitFor("connected", 2));
    // The new process begins at the first station of the band again, so one step up from BBC Radio
    // 1 gives BBC Radio 2.
    EXPECT_GT(station.requestControlSeek(TKPTunerStation::SeekMode(1), 0, 0, 8), 0);
    EXPECT_TRUE(station.log.waitFor(line("station BBC Radio 2", 0x60000, 0x11)));
}

// The server end of the interface, run in the test's process. Each handler logs its request before
// it answers, so an answer seen in dabsim's record implies that the log line is already there.
class FollowingSlave : public CTKPTunerFollowingSlaveXRBStub {
public:
    FollowingSlave() : CTKPTunerFollowingSlaveXRBStub("AMFMTunerXRBDevice", false, false) {}
    void requestStartTune(const TKPTunerFollowingSlave::StationSelector& sel,
                          TKPTunerFollowingSlave::OccupationPriority priority, bool block, unsigned int handle) override
    {
        // line() takes two numbers, so priority and block are appended by hand: frequency 98500,
        // handle 77, priority 3 and block true give "startTune 98500 77 3 1".
        log.add(line("startTune", sel.frequency, handle) + " " + std::to_string(priority) + " " +
                std::to_string(block));
        // The selector and handle go back unchanged, which lets the test find the same numbers in
        // dabsim's record.
        responseStartTune(sel, true, handle);
    }
    void requestUnblockStation() override { log.add("unblock"); }
    void requestSwitchSource() override
    {
        log.add("switchSource");
        responseSwitchSource(true);
    }
    void requestSetFollowingMode(const TKPTunerFollowingSlave::FollowingMode& m, bool enable) override
    {
        log.add(line("followingMode", m.master, enable));
    }
    // With one number given, line() writes 0 for the second, so true is logged as "followingState
    // 1 0".
    void requestSetCurrentFollowingState(bool current) override { log.add(line("followingState", current)); }
    EventLines log;
};

// Logs in the same way as the stub above, but answers only the switch of source and the mute; the
// other requests leave nothing but a log line.
class AudioControl : public CTKPTunerAudioControlXRBStub {
public:
    AudioControl() : CTKPTunerAudioControlXRBStub("AudioControl", false, false) {}
    void requestSetCurrentAudioSource(TKPTunerAudioControl::AudioSource s) override { log.add(line("current", s)); }
    void requestSwitchAudioSource(TKPTunerAudioControl::AudioSource s) override
    {
        log.add(line("switch", s));
        responseSwitchAudioSource(s);
    }
    void requestStartCorrelation() override { log.add("correlation"); }
    // The cast sign-extends a negative delay to the width of unsigned long: with 64 bits, -120 is
    // logged as 2^64 - 120, that is 18446744073709551496.
    void requestSetDelay(short delay) override { log.add(line("delay", static_cast<unsigned long>(delay))); }
    void requestSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab s) override { log.add(line("switchDab", s)); }
    void requestSetMuteState(TKPTunerAudioControl::AudioSource s, bool muted) override
    {
        log.add(line("mute", s, muted));
        responseSetMuteState(true);
    }
    EventLines log;
};

TEST_F(DabsimTest, ClientOfTheFollowingSlaveAndAudioControlStubs)
{
    // dabsim waits for the stubs, which register with its broker.
    startDabsim();
    FollowingSlave slave;
    AudioControl audio;
    // Declared after both stubs, so it is destroyed before them even when an ASSERT leaves the
    // test early.
    testsupport::ConnectionThread stubs;
    ASSERT_TRUE(stubs.connection.add(slave));
    ASSERT_TRUE(stubs.connection.add(audio));
    ASSERT_TRUE(stubs.start());

    // The link comes up some time after the stubs register, so the first send to each interface
    // uses sendWhenLinked. The arguments are the selector, priority 3, block true and handle 77.
    ASSERT_TRUE(dabsim.sendWhenLinked("{\"cmd\":\"send\",\"interface\":\"followingSlave\",\"id\":\"requestStartTune\","
                                      "\"args\":[[16128,98500,[50193,0,0]],3,true,77]}"));
    EXPECT_TRUE(slave.log.waitFor("startTune 98500 77 3 1"));
    ASSERT_TRUE(dabsim.sendWhenLinked("{\"cmd\":\"send\",\"interface\":\"audioControl\",\"id\":\"requestSetMuteState\","
                                      "\"args\":[1,true]}"));
    EXPECT_TRUE(audio.log.waitFor("mute 1 1"));
    // Every request of both interfaces can be sent from its JSON form.
    const char* more[] = {
        "\"interface\":\"followingSlave\",\"id\":\"requestUnblockStation\",\"args\":[]",
        "\"interface\":\"followingSlave\",\"id\":\"requestSwitchSource\",\"args\":[]",
        "\"interface\":\"followingSlave\",\"id\":\"requestSetFollowingMode\",\"args\":[[16128,255],true]",
        "\"interface\":\"followingSlave\",\"id\":\"requestSetCurrentFollowingState\",\"args\":[true]",
        "\"interface\":\"audioControl\",\"id\":\"requestSetCurrentAudioSource\",\"args\":[1]",
        "\"interface\":\"audioControl\",\"id\":\"requestSwitchAudioSource\",\"args\":[0]",
        "\"interface\":\"audioControl\",\"id\":\"requestStartCorrelation\",\"args\":[]",
        "\"interface\":\"audioControl\",\"id\":\"requestSetDelay\",\"args\":[-120]",
        "\"interface\":\"audioControl\",\"id\":\"requestSwitchAudioSourceDab\",\"args\":[1]",
    };
    // Both links are up by now, so each send has to be accepted at the first try.
    for (const char* m : more) {
        EXPECT_TRUE(dabsim.ok(std::string("{\"cmd\":\"send\",") + m + "}")) << m;
    }
    for (const char* seen : {"unblock", "switchSource", "followingMode 16128 1", "followingState 1 0"}) {
        EXPECT_TRUE(slave.log.waitFor(seen)) << seen;
    }
    for (const char* seen :
         {"current 1 0", "switch 0 0", "correlation", "delay 18446744073709551496 0", "switchDab 1 0"}) {
        EXPECT_TRUE(audio.log.waitFor(seen)) << seen;
    }
    // The stubs' answers and attribute values come back in the record, decoded.
    slave.setOccupationState(5);
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"occupationState\",\"updateId\":3221225472"));
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"responseSwitchAudioSource\""));
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"responseSetMuteState\""));
    // Holds what earlier waits have taken from dabsim as well. That matters because "received"
    // empties the record, and the answer to the first request was taken long before.
    const std::string& received = dabsim.receivedLog();
    EXPECT_NE(received.find("{\"interface\":\"followingSlave\",\"id\":\"responseStartTune\",\"updateId\":2147483648,"),
              std::string::npos)
        << received;
    EXPECT_NE(received.find("\"args\":[[16128,98500,[50193,0,0]],true,77]"), std::string::npos) << received;
    // The value appears twice: decoded as 5, and as its four raw bytes with the lowest first,
    // 05000000.
    EXPECT_NE(received.find("\"result\":514,\"args\":5,\"hex\":\"05000000\""), std::string::npos) << received;
    stubs.stop();
}

TEST_F(DabsimTest, ControlSocketRefusesWhatItCannotDo)
{
    // The single pool's device: no list comes unasked, so all the proxy hears is counted below.
    startDabsim({"--pool", "single"});
    link(station);
    // Several entries are one step away from a valid command. informationSeek takes one structure
    // of two numbers, so [[9]] is too short and [[9,1],2] has an argument too many, while [[9,1]]
    // is accepted further down. The last one names sid 4660, 0x1234, which the band does not have.
    const char* refused[] = {
        "not json",
        "[]",
        "{\"cmd\":\"dance\"}",
        "{\"cmd\":\"push\",\"interface\":\"radio\",\"id\":\"x\"}",
        "{\"cmd\":\"push\",\"interface\":\"station\",\"id\":\"noSuchId\"}",
        "{\"cmd\":\"push\",\"interface\":\"station\",\"id\":\"informationSeek\",\"args\":[[9]]}",
        "{\"cmd\":\"push\",\"interface\":\"station\",\"id\":\"informationSeek\",\"args\":[[9,1],2]}",
        "{\"cmd\":\"push\",\"interface\":\"station\",\"id\":\"requestStartTune\",\"args\":[[0,0,[]],1]}",
        "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"hwError\",\"value\":[[256,true,true,true]]}",
        "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"hwError\",\"hex\":\"0g\"}",
        "{\"cmd\":\"send\",\"interface\":\"station\",\"id\":\"requestStartTune\",\"args\":[[0,0,[]],1]}",
        "{\"cmd\":\"send\",\"interface\":\"audioControl\",\"id\":\"responseSetDelay\",\"args\":[true]}",
        "{\"cmd\":\"fault\",\"interface\":\"station\",\"id\":\"responseStartTune\",\"kind\":\"sulk\"}",
        "{\"cmd\":\"fault\",\"interface\":\"station\",\"id\":\"responseStartTune\",\"kind\":\"result\",\"result\":514}",
        "{\"cmd\":\"fault\",\"interface\":\"station\",\"id\":\"responseStartTune\",\"kind\":\"late\"}",
        "{\"cmd\":\"fault\",\"interface\":\"tunerControl\",\"id\":\"hwError\",\"kind\":\"result\",\"result\":513}",
        "{\"cmd\":\"unregister\",\"interface\":\"audioControl\"}",
        "{\"cmd\":\"stations\",\"band\":{\"ensembles\":[{\"id\":70000}]}}",
        "{\"cmd\":\"stations\",\"band\":{\"ensembles\":[{\"services\":[{\"sid\":1,\"colour\":\"red\"}]}]}}",
        "{\"cmd\":\"quality\",\"sid\":4660,\"quality\":[1]}",
    };
    for (const char* c : refused) {
        const std::string answer = dabsim.command(c);
        // rfind with position 0 matches only at the start, so even input that is not JSON must get
        // a well-formed refusal.
        EXPECT_EQ(answer.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << c << " -> " << answer;
    }
    // Nothing of that reached the proxy, and the device still works. (A round
    // trip first: the proxy's subscriptions are then surely in place.)
    EXPECT_GT(station.requestSetSourceActivity(TKPTunerStation::SOURCE_ACTIVITY_ON, 0, 1), 0);
    ASSERT_TRUE(station.log.waitFor("sourceActivity 1 0"));
    EXPECT_TRUE(dabsim.ok("{\"cmd\":\"push\",\"interface\":\"station\",\"id\":\"informationSeek\",\"args\":[[9,1]]}"));
    EXPECT_TRUE(station.log.waitFor("seek 9 1"));
    // The three are "connected", "sourceActivity 1 0" and "seek 9 1"; a refused push that had
    // slipped through would make it more.
    EXPECT_EQ(station.log.lines().size(), 3u);
    const std::string received = dabsim.command("{\"cmd\":\"received\"}");
    EXPECT_EQ(received.find("\"id\":\"requestStartTune\""), std::string::npos) << received;
    EXPECT_NE(received.find("\"id\":\"requestSetSourceActivity\",\"updateId\":4,"), std::string::npos) << received;
    EXPECT_NE(received.find("\"args\":[2,0,1],\"hex\":\"0200000000"), std::string::npos) << received;
}

TEST_F(DabsimTest, ALateAnswerStaysWithItsCommand)
{
    // A command that gives up before dabsim answers must not hand its answer to the
    // next command, and the entries a late "received" took must not be lost.
    startDabsim({"--tune-delay-ms", "0"});
    link(station);
    EXPECT_GT(station.requestStartTune(cannedSelector(225648, 0xCE1500E1, 0xC223), 3), 0);
    ASSERT_TRUE(station.log.waitFor("startTune 3 0"));
    // dabsim's control thread is held for 300 ms by an await that will fail, so the
    // "received" behind it surely gives up before its answer comes.
    EXPECT_EQ(dabsim.command("{\"cmd\":\"await\",\"interface\":\"station\",\"id\":\"requestAbortTune\","
                             "\"timeoutMs\":300}",
                             0),
              "");
    // With a time-out of 0 the caller gets an empty string, yet dabsim still runs the command
    // later and empties its record into an answer nobody is waiting for.
    EXPECT_EQ(dabsim.command("{\"cmd\":\"received\"}", 0), "");
    // Two late answers arrive ahead of this one and have to be told apart from it.
    const std::string answer = dabsim.command("{\"cmd\":\"no such command\"}");
    EXPECT_EQ(answer.find("\"received\""), std::string::npos) << answer;
    EXPECT_EQ(answer.rfind("{\"ok\":false", 0), 0u) << answer;
    // Its own answer: the same command asked again gets the same.
    EXPECT_EQ(dabsim.command("{\"cmd\":\"no such command\"}"), answer);
    // The entry was in the late answer, no longer in dabsim, so it is found only if the helper
    // kept what that answer carried.
    EXPECT_TRUE(dabsim.waitReceived("\"id\":\"requestStartTune\"")) << dabsim.receivedLog();
}

TEST_F(DabsimTest, LeavesNothingBehind)
{
    startDabsim();
    // Process id and paths are read before the stop, since they are needed to look for leftovers
    // afterwards.
    const pid_t pid = dabsim.pid();
    const std::string socket = dabsim.controlPath();
    const std::string dir = dabsim.directory();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 077 covers the bits of group and others: mode 0600 leaves 0, while 0755 would leave
    // 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(dabsim.broker().count("registration"), 4);
    EXPECT_EQ(dabsim.stop(), 0); // a clean exit on SIGTERM
    // Signal 0 delivers nothing and only tests whether the process exists. An exited child not yet
    // waited for would still be found, so ESRCH also shows that stop() reaped it.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_NE(::stat(socket.c_str(), &st), 0);
    EXPECT_NE(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(dabsim.broker().count("registration"), 0);
    EXPECT_EQ(dabsim.broker().count("attachment"), 0);
}

} // namespace
