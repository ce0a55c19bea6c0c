// The roads through the bridges other than the station's: a tuner-control Get
// parked until the device answers, the following-slave road to the AM/FM tuner
// and back, the audio-control road to the mixer, and the mixer's mute clients.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::DabPeersProcess;
using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

TEST_F(E2ETest, TunerControlGetIsParkedUntilTheDeviceAnswers)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kTunerControlBus, true));
    // The device holds its answer back for a while; the head unit's call waits for it.
    ASSERT_TRUE(mSystem.dabsim().ok(
        "{\"cmd\":\"fault\",\"interface\":\"tunerControl\",\"id\":\"requestGetFirmwareVersions\",\"kind\":\"late\","
        "\"delayMs\":300}"));
    HeadUnitClient::Answer const answer =
        mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetFirmwareVersions", "{}", 10000);
    ASSERT_TRUE(answer.answered) << answer.errorName;
    EXPECT_EQ(answer.result, "{\"code\":0,\"description\":\"success\",\"versionNumbers\":["
                             "{\"majorVersion\":3,\"minorVersion\":1,\"patchVersion\":7},"
                             "{\"majorVersion\":1,\"minorVersion\":4,\"patchVersion\":2}]}");
    EXPECT_EQ(mSystem.deviceReceived("tunerControl", "requestGetFirmwareVersions").size(), 1u);
    // An unknown method gets no answer at all, and the service goes on.
    HeadUnitClient::Answer const unknown = mSystem.bus().invoke(E2ESystem::kTunerControlBus, "noSuchMethod", "{}", 500);
    EXPECT_FALSE(unknown.answered);
    EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered);
}

TEST_F(E2ETest, FollowingSlaveCarriesTheDevicesTuneToTheAmFmTunerAndItsSignalsBack)
{
    ASSERT_TRUE(mSystem.deviceSend("followingSlave", "requestStartTune", "[[16128,87500,[1,2]],0,false,7]"));
    ASSERT_TRUE(mSystem.peers().awaitCalls("amfm", "requestStartTune", 1));
    EXPECT_EQ(mSystem.peers().calls("amfm", "requestStartTune")[0].parameters,
              "{\"station\":{\"deviceType\":16128,\"frequency\":87500,\"id\":[1,2]},\"occupationPriority\":0,"
              "\"blockStation\":false,\"handle\":7}");
    // The AM/FM tuner's answer goes back to the device as the response to handle 7.
    EXPECT_TRUE(mSystem.waitDeviceReceived("followingSlave", "responseStartTune", "[[16128,87500,[1,2]],true,7]"));

    ASSERT_TRUE(mSystem.peers().ok("emit amfm occupationState {\"occupationState\":3}"));
    EXPECT_TRUE(mSystem.waitDeviceReceived("followingSlave", "occupationState", "3"));
}

TEST_F(E2ETest, AudioControlSetsTheMixersSourceAndMutesThroughItsClients)
{
    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "registerMuteClient", 2));
    ASSERT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]"));
    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "setDABSource", 1));
    EXPECT_EQ(mSystem.peers().calls("mixer", "setDABSource")[0].parameters, "{\"source\":\"TUN\"}");
    EXPECT_TRUE(mSystem.waitDeviceReceived("audioControl", "responseSwitchAudioSource", "[0]"));

    // The first DAB tuner's input is muted with the id the mixer gave for "dab".
    ASSERT_TRUE(mSystem.deviceSend("audioControl", "requestSetMuteState", "[1,true]"));
    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "setEntertainmentSrcMute", 1));
    EXPECT_EQ(mSystem.peers().calls("mixer", "setEntertainmentSrcMute")[0].parameters,
              "{\"id\":1,\"input\":\"SDARS1\",\"mute\":true}");
}

// Without the audio manager at 2 s the start-up says so; the mute clients follow
// the mixer itself, also when it restarts.
class E2ENoAudioManagerTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.peerRoles = "kv,mixer,onoff,driverab,ics,amfm";
        return o;
    }
};

TEST_F(E2ENoAudioManagerTest, MuteClientsFollowTheMixer)
{
    ASSERT_TRUE(mSystem.radiomux().waitOutput("VIVIZU_subscribeOwnerChanged  has no owner \n"))
        << mSystem.radiomux().output();
    EXPECT_EQ(mSystem.radiomux().output().find("has owner"), std::string::npos);
    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "registerMuteClient", 2));

    ASSERT_TRUE(mSystem.peers().ok("stop mixer"));
    ASSERT_TRUE(mSystem.peers().ok("start mixer"));
    ASSERT_TRUE(mSystem.peers().awaitCalls("mixer", "registerMuteClient", 4));
    std::vector<DabPeersProcess::Call> const calls = mSystem.peers().calls("mixer", "registerMuteClient");
    EXPECT_EQ(calls[2].parameters, "{\"serviceName\":\"dab\"}");
    EXPECT_EQ(calls[3].parameters, "{\"serviceName\":\"dab2\"}");
}
