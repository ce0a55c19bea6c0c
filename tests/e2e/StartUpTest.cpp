// Start-up of the whole process: what radiomux does toward its peers in its
// first seconds, with the device and the car's services already up.
#include "tests/e2e/E2EFixture.h"

using testsupport::E2ESystem;

TEST_F(E2ETest, AudioManagerPresentAtStartIsSeenByTheAudioControlThread)
{
    EXPECT_TRUE(mSystem.radiomux().waitOutput("VIVIZU_subscribeOwnerChanged is sucess \n"));
    EXPECT_TRUE(mSystem.radiomux().waitOutput("VIVIZU_subscribeOwnerChanged  has owner \n"));
    EXPECT_TRUE(mSystem.waitTrace("onNotifyAudioManagerOwnerChange newName=com.kestro.service.AudioManager"));
}

TEST_F(E2ETest, ConfiguredLinkingSwitchesAreTracedAfterTheLaterThreads)
{
    EXPECT_TRUE(mSystem.waitTrace("set DAB-DAB following switch=0", 15000)) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.waitTrace("set DAB-FM following switch=0", 1000));
    EXPECT_TRUE(mSystem.radiomux().running());
}
