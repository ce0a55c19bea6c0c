// A bus name of radiomux held by another connection while radiomux's standard output is
// a full pipe (a log collector that stopped reading): the service waits for its name
// without waiting on standard output, and takes it and answers once the holder lets go.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/NamelessClient.h"
#include "tests/support/OutputPipe.h"

#include <string>

using testsupport::E2ESystem;
using testsupport::NamelessClient;
using testsupport::OutputPipe;
using testsupport::waitFileContains;

namespace {

class E2EHeldNameFullOutputTest : public E2ETest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mOutput.ok());
        mSystem.radiomux().setStdout(mOutput.writeEnd());
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    }

    // The system-log capture holds text (it is read again shortly until then).
    bool waitSyslog(std::string const& text) { return waitFileContains(mSystem.root() + "/slog.txt", text, 15000); }

    // Radiomux is killed before the pipe goes (E2ETest's TearDown).
    OutputPipe mOutput;
};

} // namespace

TEST_F(E2EHeldNameFullOutputTest, ServiceTakesItsNameWhileStandardOutputIsFull)
{
    char const* const busName = E2ESystem::kAnnouncementBus;
    // The announcement service leaves the bus with its device interface; a connection of
    // the test takes its name meanwhile.
    ASSERT_TRUE(mSystem.bus().waitOwner(busName, true));
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"unregister\",\"interface\":\"announcement\"}"));
    ASSERT_TRUE(mSystem.bus().waitOwner(busName, false));
    NamelessClient holder(mSystem.busAddress());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder.hold(busName));

    ASSERT_TRUE(mOutput.fill());
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"register\",\"interface\":\"announcement\"}"));
    // The system log tells of the wait; standard output takes nothing now.
    ASSERT_TRUE(waitSyslog("Bus name " + std::string(busName) + " is held by another connection: waiting for it"))
        << mSystem.syslog() << mSystem.radiomux().output();

    ASSERT_TRUE(holder.release(busName));
    ASSERT_TRUE(mSystem.bus().waitUntil(
        [&] { return mSystem.bus().ownerPid(busName) == static_cast<long>(mSystem.radiomux().pid()); }, 10000));
    EXPECT_TRUE(mSystem.bus().invoke(busName, "requestAbort", "{}").answered);
    EXPECT_TRUE(waitSyslog("Bus name " + std::string(busName) + " acquired after waiting")) << mSystem.syslog();
}
