// radiomux's standard output and standard error on one console (a pipe read at once, a
// terminal, 2>&1), which takes everything as it comes. radiomux leaves standard-output
// lines unfinished (the version it is asked for is printed without a line break): the
// standard-error lines printed meanwhile still arrive, every one, and nothing is counted
// as dropped, for nothing was.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/OutputPipe.h"
#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::OutputPipe;

namespace {

constexpr char kVersion[] = "Current radiomux version  = ";
constexpr char kSyslogFailure[] = ": cannot write to syslog: ";
constexpr char kCountLine[] = " line(s) dropped while ";
constexpr size_t kErrorLines = 5;

struct ConsoleCase {
    char const* name;
    OutputPipe::Kind kind;
    friend void PrintTo(ConsoleCase const& c, std::ostream* os) { *os << c.name; }
};

// How often text occurs in what was read from from on.
size_t occurrences(std::string const& read, std::string const& text, size_t from)
{
    size_t n = 0;
    for (size_t at = read.find(text, from); at != std::string::npos; at = read.find(text, at + text.size())) {
        ++n;
    }
    return n;
}

// The last bytes of what was read, for a failure message.
std::string lastOf(std::string const& read)
{
    return read.size() <= 2000 ? read : "..." + read.substr(read.size() - 2000);
}

class E2ESharedConsoleTest : public E2ETest, public ::testing::WithParamInterface<ConsoleCase> {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    void SetUp() override
    {
        mOutput.reset(new OutputPipe(GetParam().kind));
        ASSERT_TRUE(mOutput->ok());
        // Both streams into the one console, as 2>&1 gives them.
        mSystem.radiomux().setStdout(mOutput->writeEnd());
        mSystem.radiomux().setStderr(mOutput->writeEnd());
        E2ETest::SetUp();
        // A system-log capture that is a directory: each system-log line radiomux writes
        // fails, and radiomux says so in a line on standard error.
        std::string const capture = mSystem.root() + "/capture-is-a-directory";
        testsupport::makeDirs(capture);
        ::setenv("VQ_SLOG_FILE", capture.c_str(), 1);
        ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error() << "\n" << mOutput->drain();
        ASSERT_TRUE(mSystem.waitStationService()) << mOutput->drain();
    }

    // Everything the console took so far; the test reads it whenever it looks, so the
    // console never holds radiomux back.
    std::string const& read() { return mOutput->drain(); }

    // One standard-error line, written before the call is answered: the label is unknown,
    // and the system-log line saying so cannot be written.
    bool errorLine()
    {
        return mSystem.bus()
            .invoke(E2ESystem::kTunerControlBus, "requestSetFrequencyLabel", "{\"label\":\"no such label\"}")
            .answered;
    }

    // Makes that many standard-error lines and waits, bounded, until all arrived after
    // from; how many did.
    size_t errorLinesAfter(size_t from, size_t lines = kErrorLines)
    {
        for (size_t i = 0; i < lines; ++i) {
            if (!errorLine()) {
                ADD_FAILURE() << "radiomux did not answer";
                return 0;
            }
        }
        (void)testsupport::eventually([&] { return occurrences(read(), kSyslogFailure, from) >= lines; });
        return occurrences(read(), kSyslogFailure, from);
    }

    std::unique_ptr<OutputPipe> mOutput;
};

} // namespace

TEST_P(E2ESharedConsoleTest, ErrorLinesAfterAnUnfinishedOutputLineArrive)
{
    // The start-up's switch lines come first (three at the device's connection, two more
    // after the start-up sent the switches again at about 7 s): a line break of standard
    // output among the lines below would end the unfinished line the test is about.
    ASSERT_TRUE(testsupport::eventually([&] { return occurrences(read(), "SwitchUpdate ", 0) >= 5; }, 20000))
        << "the start-up's switch lines did not all come:\n"
        << lastOf(read());

    size_t const start = read().size();
    size_t const before = errorLinesAfter(start);
    EXPECT_EQ(before, kErrorLines) << before << " of " << kErrorLines
                                   << " standard-error lines arrived before the version text:\n"
                                   << lastOf(read());

    // Printed on the dispatcher thread before the answer leaves, without a line break.
    ASSERT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetRadiomuxVersion", "{}").answered);
    ASSERT_TRUE(testsupport::eventually([&] { return read().find(kVersion, start) != std::string::npos; }))
        << "the version text did not arrive:\n"
        << lastOf(read());
    size_t const version = read().find(kVersion, start);

    size_t const after = errorLinesAfter(version);
    EXPECT_EQ(after, kErrorLines) << after << " of " << kErrorLines
                                  << " standard-error lines arrived after the version text:\n"
                                  << lastOf(read());

    // A finished standard-output line (the following master's return makes the device
    // thread print its switch), then one more standard-error line: a count of lines
    // dropped before would be said by then. The console took every line, so none is.
    ASSERT_NO_FATAL_FAILURE(cycleInterface("followingMaster", E2ESystem::kFollowingMasterBus));
    ASSERT_TRUE(testsupport::eventually([&] { return read().find("SwitchUpdate ", version) != std::string::npos; }))
        << "no switch line after the version text:\n"
        << lastOf(read());
    size_t const switchLine = read().find("SwitchUpdate ", version);
    EXPECT_EQ(errorLinesAfter(switchLine, 1), 1u) << "the standard-error line after the switch line did not arrive:\n"
                                                  << lastOf(read());
    EXPECT_EQ(read().find(kCountLine), std::string::npos) << "lines were counted as dropped:\n" << lastOf(read());
    EXPECT_EQ(occurrences(read(), kSyslogFailure, version), kErrorLines + 1) << lastOf(read());
    EXPECT_TRUE(mSystem.radiomux().running());
}

INSTANTIATE_TEST_SUITE_P(Consoles, E2ESharedConsoleTest,
                         ::testing::Values(ConsoleCase{"Pipe", OutputPipe::Kind::Pipe},
                                           ConsoleCase{"Terminal", OutputPipe::Kind::Terminal}),
                         [](::testing::TestParamInfo<ConsoleCase> const& info) { return info.param.name; });
