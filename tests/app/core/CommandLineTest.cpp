// The command-line scan: which tuner pool each command line gives, what it
// leaves in the configuration and what it traces.
#include "app/core/CConfiguration.h"
#include "app/core/scanCommandLine.h"
#include "tests/app/core/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One row of the table: scanCommandLine must return the expected type in each case, but writes it
// to the configuration only when setsConfiguration is true. With false, the returned 2 is a
// default that the configuration does not get.
struct ScanCase {
    std::vector<std::string> args; // after the program name
    int expected;                  // tuner type returned and, when set, configured
    bool setsConfiguration;
};

// Runs the scan on a writable argv laid out as main receives it. startAt is an argv index, so 1 is
// the first word after the program name.
int scan(std::vector<std::string> const& args, int startAt = 1)
{
    std::vector<std::string> words{"radiomux"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // outlive the call.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    // The closing null is not counted in argc, which comes from words.size().
    argv.push_back(nullptr);
    // optind is getopt's process-wide index, so it is put back after the scan to keep one case
    // from shifting the next.
    const int savedOptind = optind;
    optind = startAt;
    const int result = scanCommandLine(int(words.size()), argv.data());
    optind = savedOptind;
    return result;
}

std::string describe(std::vector<std::string> const& args)
{
    std::string text = "radiomux";
    for (auto const& a : args)
        text += " " + a;
    return text;
}

TEST(CommandLine, TunerTypeOfEachCommandLine)
{
    // The last tuner option wins, and either letter case works. Options match as whole words:
    // "-sd", "-s " with its space and "-single" all count as unknown and are skipped.
    const std::vector<ScanCase> cases = {
        {{}, 2, false},
        {{"-s"}, 1, true},
        {{"-S"}, 1, true},
        {{"-d"}, 2, true},
        {{"-D"}, 2, true},
        {{"-d", "-s"}, 1, true},
        {{"-s", "-d"}, 2, true},
        {{"-S", "-D", "-s"}, 1, true},
        {{"--tp=/x", "-s", "--nobreak"}, 1, true},
        {{"--foo"}, 2, false},
        {{"-x"}, 2, false},
        {{"-sd"}, 2, false},
        {{"-s "}, 2, false},
        {{"s"}, 2, false},
        {{"-single"}, 2, false},
        {{"-restart"}, 2, false},
        {{"-s", "-restart"}, 1, true},
        {{"-restart", "-s", "-restart"}, 1, true},
    };
    CConfiguration& config = getDabSvcConfiguration();
    for (auto const& c : cases) {
        // The opposite type first, so that a scan that sets nothing shows.
        const ETunerType before = c.expected == 1 ? eDoubleDabTuner : eSingleDabTuner;
        config.setTunerType(before);
        EXPECT_EQ(scan(c.args), c.expected) << describe(c.args);
        // For "--foo" the configuration is preset to single (1), the scan returns 2 and the
        // configuration must still hold 1.
        EXPECT_EQ(config.getTunerType(), c.setsConfiguration ? c.expected : before) << describe(c.args);
    }
}

TEST(CommandLine, ConfigurationStartsDoubleWithLinkingOff)
{
    // The accessor returns the same object on each call, so the defaults below hold only while
    // nothing in the process has changed it.
    CConfiguration& config = getDabSvcConfiguration();
    EXPECT_EQ(&config, &getDabSvcConfiguration());
    EXPECT_EQ(config.getTunerType(), eDoubleDabTuner);
    EXPECT_FALSE(config.getDab2dabLinkingSwitch());
    EXPECT_FALSE(config.getDab2fmLinkingSwitch());

    // Each accessor touches its own field only.
    config.setDab2dabLinkingSwitch(true);
    EXPECT_TRUE(config.getDab2dabLinkingSwitch());
    EXPECT_FALSE(config.getDab2fmLinkingSwitch());
    EXPECT_EQ(config.getTunerType(), eDoubleDabTuner);
    config.setDab2fmLinkingSwitch(true);
    config.setDab2dabLinkingSwitch(false);
    EXPECT_FALSE(config.getDab2dabLinkingSwitch());
    EXPECT_TRUE(config.getDab2fmLinkingSwitch());
    config.setTunerType(eSingleDabTuner);
    EXPECT_EQ(config.getTunerType(), eSingleDabTuner);
    EXPECT_TRUE(config.getDab2fmLinkingSwitch());
}

TEST(CommandLine, ScanStartsAtOptind)
{
    // The framework's option handling may already have consumed arguments.
    EXPECT_EQ(scan({"-s", "-d"}, 2), 2);
    // Index 3 equals argc here, so no word is left to scan and the default 2 comes back.
    EXPECT_EQ(scan({"-s", "-d"}, 3), 2);
    EXPECT_EQ(getDabSvcConfiguration().getTunerType(), eDoubleDabTuner);
    EXPECT_EQ(scan({"-d", "-s"}, 2), 1);
}

TEST(CommandLine, TracesEachTunerOptionAndRestart)
{
    // Must outlive the scans: its destructor gives the console medium back to the normal handler.
    coretest::TraceRecorder recorder("radiomux_scanCommandLine");
    // Texts are compared exactly, including the trailing space after "double tuner", and in
    // command-line order.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> traced;
    } cases[] = {
        {{}, {}},
        {{"-s"}, {"radiomux single tuner"}},
        {{"-D"}, {"radiomux double tuner "}},
        {{"-restart"}, {"radiomux restart version"}},
        {{"-d", "-restart", "-S", "--other"},
         {"radiomux double tuner ", "radiomux restart version", "radiomux single tuner"}},
    };
    for (auto const& c : cases) {
        getDabSvcConfiguration().setTunerType(eSingleDabTuner);
        scan(c.args);
        EXPECT_EQ(coretest::TraceRecorder::take(), c.traced) << describe(c.args);
    }
    // "-restart" changes nothing but the trace.
    getDabSvcConfiguration().setTunerType(eSingleDabTuner);
    // The returned 2 is not read from the configuration, which stays at single.
    EXPECT_EQ(scan({"-restart"}), 2);
    EXPECT_EQ(getDabSvcConfiguration().getTunerType(), eSingleDabTuner);
}

} // namespace
