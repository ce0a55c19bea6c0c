// The audio-control bridge as start-up runs it: its stub on its own XRB connection thread,
// its client on the process's D-Bus connection, against dabsim (the device, the stub's XRB
// client) and dabpeers (the audio mixer) on a private bus. Each device request is checked
// at the mixer with its exact texts and at the device for exactly the answers it is owed;
// the mute clients follow the mixer's owner.
#include "app/bridges/CDBGWTKPTunerAudioControlXRBServer.h"
#include "tests/app/bridges/StubDeviceRequests.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/Eventually.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

using stubdevice::occurrences;

std::vector<std::string> parametersOf(const std::vector<DabPeersProcess::Call>& calls)
{
    std::vector<std::string> texts;
    for (const DabPeersProcess::Call& c : calls) {
        texts.push_back(c.parameters);
    }
    return texts;
}

class AudioControlBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.ok()); }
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

    // Peers with the given roles, dabsim, and the bridge built as its thread entry does.
    void startAll(const std::string& roles, bool followMixer)
    {
        ASSERT_TRUE(peers.start(dabPeersExecutable(), roles));
        ASSERT_TRUE(dabsim.start(dabsimExecutable(), brokerExecutable()));
        bridge.reset(new CDBGWTKPTunerAudioControlXRBServer("AudioControl"));
        CVIVIZUConnection::getInstance()->add(*bridge);
        ASSERT_TRUE(bridge->connection().add(bridge->gateway()));
        if (followMixer) {
            bridge->followAudioMixer();
        }
        loop = std::thread([this] { bridge->setConnectionResult(bridge->connection().start()); });
        ASSERT_TRUE(testsupport::eventually([this] { return bridge->connection().isRunning(); }, 10000, 1));
    }

    // args may also be a raw payload, "hex":"...".
    bool send(const std::string& id, const std::string& args)
    {
        return stubdevice::send(dabsim, "audioControl", id, args);
    }

    bool received(const std::string& fragment, int n = 1, int ms = 10000)
    {
        return stubdevice::received(dabsim, fragment, n, ms);
    }
    int count(const std::string& fragment) { return occurrences(dabsim.receivedLog(), fragment); }

    // Waits at most 10 s until both mute-client ids are as given.
    bool idsAre(unsigned int dab, unsigned int dab2)
    {
        return testsupport::eventually(
            [&] { return bridge->dabMuteClientId() == dab && bridge->dab2MuteClientId() == dab2; }, 10000, 1);
    }

    // A round trip through the dispatcher: what the bus delivered before it has been handled.
    static void dispatcherBarrier()
    {
        VIVIZU_tConnection connection = nullptr;
        ASSERT_FALSE(VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection)));
        int hasOwner = 0;
        ASSERT_FALSE(VIVIZU_IS_ERROR(VIVIZU_nameHasOwner(connection, "org.freedesktop.DBus", &hasOwner)));
    }

    // Mutes through the device, then switches the first DAB tuner in (a mixer call queued
    // behind the mute); returns the mute calls the mixer has seen once the switch arrived.
    std::vector<std::string> muteAndMark(bool muted)
    {
        const size_t marks = peers.calls("mixer", "setDABSource").size();
        if (!send("requestSetMuteState", std::string("[1,") + (muted ? "true" : "false") + "]") ||
            !send("requestSwitchAudioSourceDab", "[0]") ||
            !peers.awaitCalls("mixer", "setDABSource", static_cast<unsigned>(marks + 1))) {
            return {"no mark"};
        }
        return parametersOf(peers.calls("mixer", "setEntertainmentSrcMute"));
    }

    DBusDaemon bus;
    DabPeersProcess peers;
    DabsimProcess dabsim;
    std::unique_ptr<CDBGWTKPTunerAudioControlXRBServer> bridge;
    std::thread loop;
};

TEST_F(AudioControlBridgeTest, SwitchRequestsSelectTheMixerInputAndAreAnswered)
{
    startAll("mixer", false);
    struct Step {
        const char* request;
        const char* args;
        const char* mixerSource; // nullptr: no mixer call
        const char* answer;      // the device's response
    };
    const Step steps[] = {
        {"requestSwitchAudioSource", "[0]", "TUN",
         "\"id\":\"responseSwitchAudioSource\",\"updateId\":2147483648,"
         "\"sequence\":0,\"result\":512,\"args\":[0]"},
        // While the audio is on the AM/FM tuner, a DAB tuner switch only takes note.
        {"requestSwitchAudioSourceDab", "[1]", nullptr,
         "\"id\":\"responseSwitchAudioSourceDab\",\"updateId\":2147483652,\"sequence\":0,\"result\":512,\"args\":[1]"},
        {"requestSwitchAudioSource", "[1]", "DAB2",
         "\"id\":\"responseSwitchAudioSource\",\"updateId\":2147483648,"
         "\"sequence\":0,\"result\":512,\"args\":[1]"},
        {"requestSwitchAudioSourceDab", "[0]", "DAB",
         "\"id\":\"responseSwitchAudioSourceDab\",\"updateId\":2147483652,\"sequence\":0,\"result\":512,\"args\":[0]"},
        {"requestSwitchAudioSource", "[5]", "DAB",
         "\"id\":\"responseSwitchAudioSource\",\"updateId\":2147483648,"
         "\"sequence\":0,\"result\":512,\"args\":[5]"},
        {"requestSwitchAudioSourceDab", "[7]", "DAB2",
         "\"id\":\"responseSwitchAudioSourceDab\",\"updateId\":2147483652,\"sequence\":0,\"result\":512,\"args\":[7]"},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        ASSERT_TRUE(send(s.request, s.args));
        EXPECT_TRUE(received(s.answer)) << s.request << s.args;
        if (s.mixerSource != nullptr) {
            expected.push_back(std::string("{\"source\":\"") + s.mixerSource + "\"}");
            ASSERT_TRUE(peers.awaitCalls("mixer", "setDABSource", static_cast<unsigned>(expected.size())));
        }
    }
    const std::vector<DabPeersProcess::Call> calls = peers.calls("mixer", "setDABSource");
    EXPECT_EQ(parametersOf(calls), expected);
    for (const DabPeersProcess::Call& c : calls) {
        EXPECT_FALSE(c.noReply);
    }
    EXPECT_EQ(occurrences(dabsim.receivedLog(), "\"id\":\""), 6);
}

TEST_F(AudioControlBridgeTest, CorrelationAndDelayAnsweredTrueAndTheCurrentSourceNotAtAll)
{
    startAll("mixer", false);
    ASSERT_TRUE(send("requestSetCurrentAudioSource", "[1]"));
    ASSERT_TRUE(send("requestStartCorrelation", "[]"));
    ASSERT_TRUE(send("requestSetDelay", "[-3]"));
    EXPECT_TRUE(received("\"id\":\"responseStartCorrelation\",\"updateId\":2147483649,\"sequence\":0,\"result\":512,"
                         "\"args\":[true]"));
    EXPECT_TRUE(received("\"id\":\"responseSetDelay\",\"updateId\":2147483651,\"sequence\":0,\"result\":512,"
                         "\"args\":[true]"));
    // The mute is sent to nobody without a mute client, and never answered.
    ASSERT_TRUE(send("requestSetMuteState", "[1,true]"));
    ASSERT_TRUE(send("requestSwitchAudioSourceDab", "[0]"));
    ASSERT_TRUE(peers.awaitCalls("mixer", "setDABSource", 1));
    EXPECT_EQ(peers.calls().size(), 1u);
    EXPECT_TRUE(received("\"id\":\"responseSwitchAudioSourceDab\""));
    EXPECT_EQ(occurrences(dabsim.receivedLog(), "\"id\":\""), 3);
}

TEST_F(AudioControlBridgeTest, DeviceRequestsThatDoNotDecodeReachNothing)
{
    startAll("mixer", true);
    ASSERT_TRUE(idsAre(1, 2));
    ASSERT_TRUE(send("requestSwitchAudioSource", "\"hex\":\"000000\""));
    ASSERT_TRUE(send("requestSetDelay", "\"hex\":\"ff\""));
    ASSERT_TRUE(send("requestSwitchAudioSourceDab", "\"hex\":\"\""));
    ASSERT_TRUE(send("requestSetMuteState", "\"hex\":\"01000000\""));
    // Handled in order: once this one is answered, the others were dropped.
    ASSERT_TRUE(send("requestStartCorrelation", "[]"));
    ASSERT_TRUE(received("\"id\":\"responseStartCorrelation\""));
    ASSERT_TRUE(send("requestSwitchAudioSourceDab", "[0]"));
    ASSERT_TRUE(peers.awaitCalls("mixer", "setDABSource", 1));
    EXPECT_EQ(peers.calls("mixer", "setDABSource").size(), 1u);
    EXPECT_TRUE(peers.calls("mixer", "setEntertainmentSrcMute").empty());
    ASSERT_TRUE(received("\"id\":\"responseSwitchAudioSourceDab\""));
    EXPECT_EQ(occurrences(dabsim.receivedLog(), "\"id\":\""), 2);
}

TEST_F(AudioControlBridgeTest, MuteClientsRegisteredWithTheMixerMuteTheCurrentTunersInput)
{
    startAll("mixer", true);
    ASSERT_TRUE(peers.awaitCalls("mixer", "registerMuteClient", 2));
    const std::vector<DabPeersProcess::Call> registrations = peers.calls("mixer", "registerMuteClient");
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].parameters, "{\"serviceName\":\"dab\"}");
    EXPECT_EQ(registrations[1].parameters, "{\"serviceName\":\"dab2\"}");
    ASSERT_TRUE(idsAre(1, 2));

    EXPECT_EQ(muteAndMark(true), std::vector<std::string>{"{\"id\":1,\"input\":\"SDARS1\",\"mute\":true}"});
    ASSERT_TRUE(send("requestSwitchAudioSourceDab", "[3]"));
    ASSERT_TRUE(send("requestSetMuteState", "[0,false]"));
    ASSERT_TRUE(peers.awaitCalls("mixer", "setEntertainmentSrcMute", 2));
    const std::vector<DabPeersProcess::Call> mutes = peers.calls("mixer", "setEntertainmentSrcMute");
    ASSERT_EQ(mutes.size(), 2u);
    EXPECT_EQ(mutes[1].parameters, "{\"id\":2,\"input\":\"SDARS2\",\"mute\":false}");
    EXPECT_FALSE(mutes[1].noReply);
    // No answer to a mute request ever reaches the device.
    EXPECT_EQ(count("\"id\":\"responseSetMuteState\""), 0);
}

TEST_F(AudioControlBridgeTest, MuteClientsFollowTheMixerThatComesLaterAndComesAgain)
{
    startAll("audiomanager", true);
    // No mixer yet: nothing registered, a mute is dropped.
    EXPECT_EQ(bridge->dabMuteClientId(), 0u);
    ASSERT_TRUE(send("requestSetMuteState", "[1,true]"));
    ASSERT_TRUE(send("requestStartCorrelation", "[]"));
    ASSERT_TRUE(received("\"id\":\"responseStartCorrelation\""));

    ASSERT_TRUE(peers.ok("start mixer"));
    ASSERT_TRUE(peers.awaitCalls("mixer", "registerMuteClient", 2));
    ASSERT_TRUE(idsAre(1, 2));
    EXPECT_EQ(muteAndMark(true), std::vector<std::string>{"{\"id\":1,\"input\":\"SDARS1\",\"mute\":true}"});

    // The mixer restarts: the old ids go with it, new ones are registered.
    ASSERT_TRUE(peers.ok("stop mixer"));
    ASSERT_TRUE(idsAre(0, 0));
    ASSERT_TRUE(peers.ok("start mixer"));
    ASSERT_TRUE(peers.awaitCalls("mixer", "registerMuteClient", 4));
    ASSERT_TRUE(idsAre(3, 4));
    const std::vector<std::string> mutes = muteAndMark(false);
    ASSERT_EQ(mutes.size(), 2u);
    EXPECT_EQ(mutes[1], "{\"id\":3,\"input\":\"SDARS1\",\"mute\":false}");
    EXPECT_EQ(peers.calls("mixer", "registerMuteClient").size(), 4u);
}

TEST_F(AudioControlBridgeTest, OnlyAnIdAnsweredFirstRegistersAMuteClient)
{
    startAll("audiomanager", true);
    struct Case {
        const char* script; // how the mixer answers "registerMuteClient"
        unsigned int id;    // the id both clients end with
    };
    const Case cases[] = {
        {"answer mixer registerMuteClient {\"id\":7}", 7},
        {"answer mixer registerMuteClient {\"other\":1,\"id\":8}", 0},
        {"answer mixer registerMuteClient {\"id\":9,\"other\":1}", 9},
        {"answer mixer registerMuteClient {\"id\":\"10\"}", 0},
        {"answer mixer registerMuteClient []", 0},
        {"fail mixer registerMuteClient org.example.Error refused", 0},
    };
    unsigned int registrations = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(peers.ok(c.script)) << c.script;
        ASSERT_TRUE(peers.ok("start mixer"));
        registrations += 2;
        ASSERT_TRUE(peers.awaitCalls("mixer", "registerMuteClient", registrations)) << c.script;
        if (c.id != 0) {
            EXPECT_TRUE(idsAre(c.id, c.id)) << c.script;
        } else {
            dispatcherBarrier();
            EXPECT_EQ(bridge->dabMuteClientId(), 0u) << c.script;
            EXPECT_EQ(bridge->dab2MuteClientId(), 0u) << c.script;
        }
        // A mute goes out exactly when an id was taken.
        const size_t before = peers.calls("mixer", "setEntertainmentSrcMute").size();
        const std::vector<std::string> mutes = muteAndMark(true);
        ASSERT_EQ(mutes.size(), before + (c.id != 0 ? 1 : 0)) << c.script;
        if (c.id != 0) {
            EXPECT_EQ(mutes.back(), "{\"id\":" + std::to_string(c.id) + ",\"input\":\"SDARS1\",\"mute\":true}");
        }
        ASSERT_TRUE(peers.ok("stop mixer"));
        ASSERT_TRUE(idsAre(0, 0));
    }
}

} // namespace
