// radiomux started by a service manager with some of descriptors 0, 1 and 2 closed. Each
// missing one is /dev/null from the start: nothing of radiomux's own (its outlets'
// descriptions, its sockets, its pipes) ever takes one, so standard error never lands
// in standard output's collector and no line goes into one of radiomux's own pipes.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/OutputPipe.h"
#include "tests/support/TempPlatformRoot.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::OutputPipe;

namespace {

struct MissingCase {
    char const* name;
    bool in;
    bool out;
    bool err;
    friend void PrintTo(MissingCase const& c, std::ostream* os) { *os << c.name; }
};

std::string linkOf(std::string const& path)
{
    char target[PATH_MAX];
    ssize_t const n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

class E2EMissingStandardDescriptorsTest : public E2ETest, public ::testing::WithParamInterface<MissingCase> {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    void SetUp() override
    {
        MissingCase const& c = GetParam();
        // Standard output, when it is there, goes to a collector that reads everything.
        mOutput.reset(new OutputPipe(OutputPipe::Kind::Pipe));
        ASSERT_TRUE(mOutput->ok());
        mSystem.radiomux().setStdout(mOutput->writeEnd());
        std::string closing = "exec \"$@\"";
        closing += c.in ? " 0<&-" : "";
        closing += c.out ? " 1>&-" : "";
        closing += c.err ? " 2>&-" : "";
        mSystem.radiomux().setLauncher({"/bin/sh", "-c", closing, "sh"});
        E2ETest::SetUp();
        // A system-log capture that is a directory: each system-log line radiomux writes
        // fails, and radiomux says so on standard error.
        std::string const capture = mSystem.root() + "/capture-is-a-directory";
        testsupport::makeDirs(capture);
        ::setenv("VQ_SLOG_FILE", capture.c_str(), 1);
        ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error() << "\n" << mOutput->drain();
    }

    std::unique_ptr<OutputPipe> mOutput;
};

} // namespace

TEST_P(E2EMissingStandardDescriptorsTest, MissingOnesAreDevNullAndNothingOfRadiomuxTakesThem)
{
    MissingCase const& c = GetParam();
    pid_t const pid = mSystem.radiomux().pid();
    ASSERT_TRUE(mSystem.waitStationService()) << mOutput->drain();
    // Standard-error lines: each call writes a system-log line that cannot be written.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            mSystem.bus()
                .invoke(E2ESystem::kTunerControlBus, "requestSetFrequencyLabel", "{\"label\":\"no such label\"}")
                .answered);
    }
    // A standard-output line, printed before the answer.
    ASSERT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetRadiomuxVersion", "{}").answered);
    EXPECT_TRUE(mSystem.radiomux().running());

    std::string const fds = "/proc/" + std::to_string(pid) + "/fd/";
    std::string const given[3] = {"/dev/null", linkOf("/proc/self/fd/" + std::to_string(mOutput->writeEnd())),
                                  mSystem.radiomux().outputPath()};
    bool const missing[3] = {c.in, c.out, c.err};
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(linkOf(fds + std::to_string(fd)), missing[fd] ? "/dev/null" : given[fd])
            << "descriptor " << fd << (missing[fd] ? " was missing at launch" : " was given");
    }

    // Each stream's lines are where its descriptor was given, and only there.
    std::string const output = mOutput->drain();
    std::string const errors = mSystem.radiomux().output();
    char const kErrorLine[] = ": cannot write to syslog: ";
    char const kOutputLine[] = "Current radiomux version  = ";
    EXPECT_EQ(output.find(kErrorLine), std::string::npos) << "standard error went into standard output:\n" << output;
    EXPECT_EQ(errors.find(kOutputLine), std::string::npos) << "standard output went into standard error:\n" << errors;
    if (!c.out) {
        EXPECT_NE(output.find(kOutputLine), std::string::npos) << output;
    }
    if (!c.err) {
        EXPECT_NE(errors.find(kErrorLine), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Launch, E2EMissingStandardDescriptorsTest,
                         ::testing::Values(MissingCase{"ErrorClosed", false, false, true},
                                           MissingCase{"InputAndOutputClosed", true, true, false},
                                           MissingCase{"AllClosed", true, true, true}),
                         [](::testing::TestParamInfo<MissingCase> const& info) { return info.param.name; });
