// radiomux's standard output and standard error held by a log collector that goes: a
// restarted collector, or `| head` that has its lines, closes its end of the pipe or of
// the stream socket. Whatever radiomux prints afterwards has no reader; it is dropped,
// and radiomux goes on: its services still follow the device's interfaces and answer.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/OutputPipe.h"

#include <memory>
#include <ostream>
#include <string>

using testsupport::E2ESystem;
using testsupport::OutputPipe;

namespace {

struct GoneCase {
    char const* name;
    OutputPipe::Kind kind;
    friend void PrintTo(GoneCase const& c, std::ostream* os) { *os << c.name; }
};

class E2EGoneOutputTest : public E2ETest, public ::testing::WithParamInterface<GoneCase> {
protected:
    void SetUp() override
    {
        mOutput.reset(new OutputPipe(GetParam().kind));
        ASSERT_TRUE(mOutput->ok());
        // Both streams into the one collector, as a service manager gives them.
        mSystem.radiomux().setStdout(mOutput->writeEnd());
        mSystem.radiomux().setStderr(mOutput->writeEnd());
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mOutput->drain();
    }

    // Radiomux is killed before the collector's ends go (E2ETest's TearDown).
    std::unique_ptr<OutputPipe> mOutput;
};

} // namespace

TEST_P(E2EGoneOutputTest, CollectorThatGoesEndsNothing)
{
    mOutput->closeReadEnd();
    // The following master's return makes the device thread print its switch.
    ASSERT_NO_FATAL_FAILURE(cycleInterface("followingMaster", E2ESystem::kFollowingMasterBus));
    ASSERT_NO_FATAL_FAILURE(cycleInterface("announcement", E2ESystem::kAnnouncementBus));
    testsupport::HeadUnitClient::Answer const abort =
        mSystem.bus().invoke(E2ESystem::kAnnouncementBus, "requestAbort", "{}");
    EXPECT_TRUE(abort.answered) << abort.errorName;
    // Printed on the dispatcher thread before the answer leaves, twice over.
    for (int i = 0; i < 2; ++i) {
        testsupport::HeadUnitClient::Answer const version =
            mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetRadiomuxVersion", "{}");
        EXPECT_TRUE(version.answered) << version.errorName;
    }
    EXPECT_TRUE(mSystem.radiomux().running()) << "radiomux ended: " << mSystem.radiomux().waitExit(0);
}

INSTANTIATE_TEST_SUITE_P(Outlets, E2EGoneOutputTest,
                         ::testing::Values(GoneCase{"Pipe", OutputPipe::Kind::Pipe},
                                           GoneCase{"StreamSocket", OutputPipe::Kind::StreamSocket}),
                         [](::testing::TestParamInfo<GoneCase> const& info) { return info.param.name; });
