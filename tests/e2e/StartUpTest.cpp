// Start-up of the whole process: what radiomux does toward the device and the
// car's services in its first seconds, with both already up.
#include "tests/e2e/E2EFixture.h"

#include <string>

using testsupport::E2EOptions;
using testsupport::E2ESystem;

namespace {

// The system up without radiomux, so that a test can prepare the store first.
class E2EStartUpTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }
};

} // namespace

// A tuner-control interface that is not there at 7 s gets no switch from the
// start-up, and nothing sends it later when the interface comes.
TEST_F(E2EStartUpTest, SwitchOfTheStartUpIsLostWhileTheInterfaceIsAway)
{
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"unregister\",\"interface\":\"tunerControl\"}"));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitTrace("set DAB-DAB following switch=0", 15000)) << mSystem.traceLog();

    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"register\",\"interface\":\"tunerControl\"}"));
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kTunerControlBus, true));
    ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetRegionCode", ""));
    // The device's switch (off) equals the configuration: nothing is sent.
    EXPECT_TRUE(mSystem.radiomux().waitOutput("onDAB2DABLinkingSwitchUpdate same\n"));
    EXPECT_TRUE(mSystem.deviceReceived("tunerControl", "requestSetDAB2DABLinkingSwitch").empty());
}

