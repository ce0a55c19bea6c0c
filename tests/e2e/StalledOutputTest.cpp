// radiomux's standard output held by a log collector that stopped reading: a pipe, a
// stream socket (a journal's stdout stream) or a terminal. The device thread prints as
// the device's interfaces go and come back; nothing of radiomux waits on the outlet, so
// its services still follow their interfaces, and once the collector reads again radiomux
// says how many lines it dropped and its lines come whole again.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"
#include "tests/support/OutputPipe.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::OutputPipe;

namespace {

struct OutletCase {
    char const* name;
    OutputPipe::Kind kind;
    friend void PrintTo(OutletCase const& c, std::ostream* os) { *os << c.name; }
};

class E2EStalledOutputTest : public E2ETest, public ::testing::WithParamInterface<OutletCase> {
protected:
    void SetUp() override
    {
        mOutput.reset(new OutputPipe(GetParam().kind));
        ASSERT_TRUE(mOutput->ok());
        mSystem.radiomux().setStdout(mOutput->writeEnd());
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    }

    // Prints "Current radiomux version  = " and its answer before answering, with no line
    // break: the console's line goes on with whatever is printed next.
    testsupport::HeadUnitClient::Answer version()
    {
        return mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetRadiomuxVersion", "{}");
    }

    // What the outlet took from radiomux, without the test's own filling.
    std::string printed()
    {
        std::string text = mOutput->drain();
        text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
        return text;
    }

    // Radiomux is killed before the outlet goes (E2ETest's TearDown).
    std::unique_ptr<OutputPipe> mOutput;
};

} // namespace

TEST_P(E2EStalledOutputTest, InterfacesComeBackWhileStandardOutputTakesNothing)
{
    ASSERT_TRUE(mOutput->fill());
    // The following master's return makes the device thread print its switch.
    ASSERT_NO_FATAL_FAILURE(cycleInterface("followingMaster", E2ESystem::kFollowingMasterBus));
    ASSERT_NO_FATAL_FAILURE(cycleInterface("announcement", E2ESystem::kAnnouncementBus));
    EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kAnnouncementBus, "requestAbort", "{}").answered);
    // Printed on the dispatcher thread before the answer leaves: the beginning of a line the
    // outlet does not take now, and so one to count, whatever comes after it on that line.
    ASSERT_TRUE(version().answered);

    // The collector reads again: the dropped line goes on to the end of the next line
    // printed (the first return of the following master ends it); the lines after it (its
    // second return) come after the count of those dropped, all whole. (The count may have
    // come already, at a moment the kernel found room before the test read: it is said
    // once lines are taken again.)
    size_t const before = mOutput->drain().size();
    ASSERT_NO_FATAL_FAILURE(cycleInterface("followingMaster", E2ESystem::kFollowingMasterBus));
    ASSERT_NO_FATAL_FAILURE(cycleInterface("followingMaster", E2ESystem::kFollowingMasterBus));
    std::string const next = "\nonFollowingSwitchUpdate ";
    ASSERT_TRUE(eventually([&] { return mOutput->drain().find(next, before) != std::string::npos; })) << printed();
    std::string const said = printed();
    size_t const count = said.rfind("line(s) dropped while standard output took none\n", said.rfind(next));
    ASSERT_NE(count, std::string::npos) << said;
    // "radiomux: <count> line(s) dropped ...", at the start of a line of its own.
    size_t const line = said.rfind("radiomux: ", count);
    ASSERT_NE(line, std::string::npos) << said;
    EXPECT_TRUE(line == 0 || said[line - 1] == '\n') << said;
    unsigned long const dropped = std::stoul(said.substr(line + 10));
    EXPECT_GT(dropped, 0ul) << said;
    reliability::figure(std::string("stdout_lines_dropped_") + GetParam().name, static_cast<double>(dropped));
    EXPECT_TRUE(mSystem.radiomux().running());
}

INSTANTIATE_TEST_SUITE_P(Outlets, E2EStalledOutputTest,
                         ::testing::Values(OutletCase{"Pipe", OutputPipe::Kind::Pipe},
                                           OutletCase{"StreamSocket", OutputPipe::Kind::StreamSocket},
                                           OutletCase{"Terminal", OutputPipe::Kind::Terminal}),
                         [](::testing::TestParamInfo<OutletCase> const& info) { return info.param.name; });
