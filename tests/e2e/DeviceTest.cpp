// The device side: seeking, browsing and the knob reach the device and come
// back as the current station; the device going away and returning takes its
// four services off the bus and back.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
char const* const kDeviceServices[] = {E2ESystem::kStationBus, E2ESystem::kTunerControlBus,
                                       E2ESystem::kFollowingMasterBus, E2ESystem::kAnnouncementBus};

class E2EDeviceTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
        // The station list the engine steps through.
        ASSERT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
        ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 4"));
    }
};

} // namespace

TEST_F(E2EDeviceTest, SeekStepsThroughTheListAndTunesTheNextStation)
{
    size_t const before = mSystem.deviceReceived("station", "requestStartTune").size();
    mSystem.bus().clearSignals();
    EXPECT_EQ(station("requestControlSeek", "{\"seekMode\":1}").result, kSuccess);
    // A tune of the engine to a list station carries the handle 0x20000.
    ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", "],131072]"));
    EXPECT_GT(mSystem.deviceReceived("station", "requestStartTune").size(), before);
    EXPECT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
}

TEST_F(E2EDeviceTest, AutomaticBrowsingStepsUntilStopped)
{
    mSystem.bus().clearSignals();
    EXPECT_EQ(station("requestControlSeek", "{\"seekMode\":3}").result, kSuccess);
    // Browsed stations are signalled one after the other.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "")) << i;
        mSystem.bus().clearSignals();
    }
    EXPECT_EQ(station("requestControlSeek", "{\"seekMode\":6}").result, kSuccess);
    EXPECT_TRUE(mSystem.radiomux().running());
}

TEST_F(E2EDeviceTest, KnobStepsTheListOnceEnabled)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kDabAppBus, true));
    EXPECT_EQ(mSystem.bus().invoke(E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}").result, kSuccess);
    size_t const before = mSystem.deviceReceived("station", "requestStartTune").size();
    // The subscription is confirmed on the dispatcher thread; turns are sent until one is taken.
    bool tuned = false;
    for (int i = 0; i < 50 && !tuned; ++i) {
        ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":1}"));
        tuned = mSystem.waitDeviceReceived("station", "requestStartTune", "],131072]", 500);
    }
    EXPECT_TRUE(tuned);
    EXPECT_GT(mSystem.deviceReceived("station", "requestStartTune").size(), before);
}

TEST_F(E2EDeviceTest, DeviceLeavingAndReturningTakesItsServicesOffAndBack)
{
    for (char const* name : kDeviceServices) {
        ASSERT_TRUE(mSystem.bus().waitOwner(name, true)) << name;
    }
    ASSERT_NE(mSystem.dabsim().stop(), -1);
    for (char const* name : kDeviceServices) {
        EXPECT_TRUE(mSystem.bus().waitOwner(name, false)) << name;
    }
    ASSERT_TRUE(mSystem.dabsim().start(RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim",
                                       RADIOMUX_BINARY_DIR "/tools/broker/servicebroker"));
    for (char const* name : kDeviceServices) {
        EXPECT_TRUE(mSystem.bus().waitOwner(name, true)) << name;
    }
    // The station service works again: the device gets the next request.
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    EXPECT_TRUE(mSystem.waitDeviceReceived("station", "requestForceUpdate", "[2147483649]"));
    EXPECT_TRUE(mSystem.radiomux().running());
}
