/*
 * Checks how VQCommandLineOptions builds its argument list, expands option files named with a
 * leading @, and looks up option values. The list is state shared by the whole process:
 * constructing Arguments replaces the startup arguments, and argumentList reads the outcome back
 * for comparison. The first test sets nothing and compares with the real command line, so it needs
 * a process in which no startup arguments were set before.
 */
#include "framework/VQCommandLineOptions.h"
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Owns an argument list in argv form for setStartupArguments.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> args) : mArgs(std::move(args))
    {
        // mArgv points into the strings of mArgs, so mArgs is complete before the first pointer is
        // taken and must not change afterwards. The tests keep the object alive until their last
        // check.
        for (auto& a : mArgs) {
            mArgv.push_back(a.data());
        }
        // The closing null follows the argv convention and is not part of the count passed below.
        mArgv.push_back(nullptr);
        VQCommandLineOptions::setStartupArguments(static_cast<int>(mArgs.size()), mArgv.data());
    }

private:
    std::vector<std::string> mArgs;
    std::vector<char*> mArgv;
};

std::vector<std::string> argumentList()
{
    std::vector<std::string> list;
    for (int i = 0; i < VQCommandLineOptions::getARGC(); ++i) {
        list.push_back(VQCommandLineOptions::getARG(i));
    }
    return list;
}

TEST(CommandLineOptions, ProcessArgumentsAreFoundWithoutMainsHelp)
{
    // The test executable's own command line, as the kernel keeps it.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> expected;
    // The kernel ends each argument with a zero byte, so splitting there yields the arguments
    // without an empty one at the end.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
        expected.push_back(arg);
    }
    EXPECT_EQ(expected, argumentList());
    EXPECT_EQ(nullptr, VQCommandLineOptions::getARGV()[VQCommandLineOptions::getARGC()]);
}

TEST(CommandLineOptions, OptionsFileLinesOfCommandLineSectionBecomeArguments)
{
    testsupport::TempDir dir;
    // Only lines below [COMMANDLINE] count, so --hidden is left out, and the last line loses its #
    // remark together with the blanks before it.
    const std::string file = dir.write("options", "[OTHER]\n--hidden\n[COMMANDLINE]\n--xrbtp=/p\n-v  # verbose\n");
    Arguments args({"radiomux", "@" + file});
    // The @ argument itself stays in the list; the lines of its file are added behind it.
    EXPECT_EQ((std::vector<std::string>{"radiomux", "@" + file, "--xrbtp=/p", "-v"}), argumentList());
    EXPECT_STREQ("/p", VQCommandLineOptions::getOptionArg("xrbtp"));
    EXPECT_EQ(nullptr, VQCommandLineOptions::getOptionArg("hidden"));
}

TEST(CommandLineOptions, NestedOptionsFilesExpandInTurnAndMissingOnesAreLogged)
{
    testsupport::SlogCapture slog;
    testsupport::TempDir dir;
    // The inner file is written first because the outer one has to contain its path.
    const std::string inner = dir.write("inner", "[COMMANDLINE]\n--inner\n");
    const std::string outer = dir.write("outer", "[COMMANDLINE]\n@" + inner + "\n--outer\n");
    const std::string missing = dir.file("missing");
    Arguments args({"radiomux", "@" + missing, "@" + outer, "--last"});
    // Lines of a file go to the end of the list, which is worked through from front to back. The
    // missing file adds nothing, outer adds @inner and --outer behind --last, and only when @inner
    // is reached does --inner follow.
    EXPECT_EQ(
        (std::vector<std::string>{"radiomux", "@" + missing, "@" + outer, "--last", "@" + inner, "--outer", "--inner"}),
        argumentList());
    const auto lines = slog.linesWith("Error opening command line option file " + missing);
    // A missing file is logged once and does not stop the expansion of the arguments after it.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].severity);
}

TEST(CommandLineOptions, TableHoldsAtMost128Arguments)
{
    testsupport::TempDir dir;
    std::string content = "[COMMANDLINE]\n";
    for (int i = 0; i < 200; ++i) {
        content += "--line" + std::to_string(i) + "\n";
    }
    // A file that names itself again would never end without the limit.
    const std::string file = dir.file("many");
    content += "@" + file + "\n";
    dir.write("many", content);
    Arguments args({"radiomux", "@" + file});
    EXPECT_EQ(VQCommandLineOptions::kMaxArguments, VQCommandLineOptions::getARGC());
    // The program name and the @ argument take indices 0 and 1, so --line0 is at 2 and the last
    // index, 127, holds --line125. The other lines, and the one naming the file again, are
    // dropped.
    EXPECT_STREQ("--line125", VQCommandLineOptions::getARG(127));
    EXPECT_EQ(nullptr, VQCommandLineOptions::getARG(128));
    EXPECT_EQ(nullptr, VQCommandLineOptions::getARG(-1));
}

// One lookup: args follow the program name, option is the name searched for, and expected is the
// value to be found.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    const char* option;
    const char* expected; // null: no value
};

void PrintTo(const OptionCase& c, std::ostream* out)
{
    *out << c.name;
}

class OptionArg : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionArg, FindsTheValueOfANamedOption)
{
    const OptionCase& c = GetParam();
    std::vector<std::string> all{"radiomux"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    Arguments args(all);
    const char* value = VQCommandLineOptions::getOptionArg(c.option);
    // No value and an empty value are different results: --tp= must give an empty string, not
    // null.
    if (c.expected == nullptr) {
        EXPECT_EQ(nullptr, value);
    } else {
        ASSERT_NE(nullptr, value);
        EXPECT_STREQ(c.expected, value);
    }
}

// A value follows an equals sign or is the next argument, unless that one starts with a dash or a
// slash. The first option that begins with the wanted name ends the search: --tpx answers for tp
// with no value, and the later --tp=v is not looked at. Arguments without a dash or slash are
// passed over, so tp=v is ignored and --tp=w found.
INSTANTIATE_TEST_SUITE_P(Cases, OptionArg,
                         ::testing::Values(OptionCase{"AfterEquals", {"--xrbtp=/p"}, "xrbtp", "/p"},
                                           OptionCase{"NextArgument", {"-xrbtp", "abc"}, "xrbtp", "abc"},
                                           OptionCase{"NextArgumentIsAPath", {"-xrbtp", "/p"}, "xrbtp", nullptr},
                                           OptionCase{"NextArgumentIsAnOption", {"-xrbtp", "-v"}, "xrbtp", nullptr},
                                           OptionCase{"NoNextArgument", {"-xrbtp"}, "xrbtp", nullptr},
                                           OptionCase{"NameWithDashes", {"--xrbtp=/p"}, "--xrbtp", "/p"},
                                           OptionCase{"SlashMarksAnOption", {"/tp=v"}, "tp", "v"},
                                           OptionCase{"EmptyValue", {"--tp="}, "tp", ""},
                                           OptionCase{"LongerNameFirstDecides", {"--tpx", "--tp=v"}, "tp", nullptr},
                                           OptionCase{"PlainArgumentsSkipped", {"tp=v", "--tp=w"}, "tp", "w"},
                                           OptionCase{"ProgramNameNotExamined", {}, "radiomux", nullptr},
                                           OptionCase{"Absent", {"--other=1"}, "tp", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is the argument count handed over, chosen to lie outside the accepted range.
class CorruptArgc : public ::testing::TestWithParam<int> {};

TEST_P(CorruptArgc, IsLoggedOnEveryUseAndLeavesTheListEmpty)
{
    testsupport::SlogCapture slog;
    std::vector<std::string> all;
    for (int i = 0; i < GetParam(); ++i) {
        all.push_back("--a" + std::to_string(i));
    }
    Arguments args(all);
    EXPECT_EQ(0, VQCommandLineOptions::getARGC());
    EXPECT_EQ(nullptr, VQCommandLineOptions::getOptionArg("a1"));
    const auto corrupt =
        slog.linesWith("VQCommandLineOptions: _argc corrupt due to bug in statically linked libc on ARM");
    const auto ignored = slog.linesWith("VQCommandLineOptions: command line arguments will NOT be evaluated");
    // The two lookups above each log both lines, which makes two of each; setting the arguments
    // adds none.
    ASSERT_EQ(2u, corrupt.size());
    ASSERT_EQ(2u, ignored.size());
    EXPECT_EQ(4, corrupt[0].severity);
    EXPECT_EQ(4, ignored[0].severity);
}

// These are the nearest counts outside the accepted 1 to 100: no program name at all, and one
// argument too many.
INSTANTIATE_TEST_SUITE_P(Counts, CorruptArgc, ::testing::Values(0, 101));

TEST(CommandLineOptions, HundredArgumentsAreStillTaken)
{
    std::vector<std::string> all{"radiomux"};
    // The program name and 99 options make exactly 100, the largest count accepted at startup. The
    // limit of 128 applies to the list after option files are expanded.
    for (int i = 1; i < 100; ++i) {
        all.push_back("--a" + std::to_string(i));
    }
    Arguments args(all);
    EXPECT_EQ(100, VQCommandLineOptions::getARGC());
}

} // namespace
