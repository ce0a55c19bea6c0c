// The usage and info records every program that scans its command line
// carries, read back from the executables as the platform's use utility
// (tools/qnxuse/use) and readelf see them.
#include "app/core/scanCommandLine.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both paths are made by joining adjacent string literals, so the build has to define
// RADIOMUX_BINARY_DIR as a quoted literal, and both programs must be built before these tests run.
const std::string kUse = RADIOMUX_BINARY_DIR "/tools/qnxuse/use";
const std::string kProbe = RADIOMUX_BINARY_DIR "/tools/qnxuse/qnxuse_probe";

// The status is the exit code of the shell line, or -1 when the pipe could not be opened or the
// shell did not exit normally.
struct Outcome {
    int status;
    std::string out;
};

// Runs a shell command line; stdout (and stderr when the line says 2>&1).
Outcome run(std::string const& command)
{
    Outcome result{-1, ""};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    // Reading goes on to end of file before pclose, so a command with more output than the pipe
    // holds does not block. The bytes are appended by count, which keeps embedded zero bytes.
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(std::string const& text)
{
    return "'" + text + "'";
}

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty string, which SetUp turns into a fatal failure.
std::string selfPath()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The whole output is compared with this text, so the trailing blanks and the tabs count. Only the
// program name in front varies.
std::string usageOf(std::string const& name)
{
    return name + ": dab service \n"
                  "\n"
                  "Call:\n"
                  "    radiomux[options]\n"
                  "\n"
                  "    options:\n"
                  "    -s    the single DAB tuner \n"
                  "\t-d    the double DAB tuner\n"
                  "\n"
                  "\n"
                  "Examples:\n"
                  "    radiomux \n"
                  "          (will default to using single tuner dab tuner pool)\n"
                  "\t\t  \n"
                  "    radiomux -s \n"
                  "          (will  use single tuner dab tuner pool)\n"
                  "\n"
                  "    radiomux -d \n"
                  "          (will  use double tuner dab tuner pool)\n";
}

// The day is two characters wide with a blank for a missing ten, so "Dec  5 2026" matches as well
// as "Dec 15 2026". regex_match has to cover the whole output, so extra lines fail.
const std::regex kInfo("NAME=radiomux\n"
                       "DESCRIPTION=radiomux\n"
                       "DATE=[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\n"
                       "STATE=developed\n"
                       "VERSION=1\\.0\\.1\n");

class UseRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This executable scans command lines, so it carries the records too.
        (void)&scanCommandLine;
        mSelf = selfPath();
        ASSERT_FALSE(mSelf.empty());
    }
    std::string mSelf;
};

TEST_F(UseRecords, UsePrintsTheUsageWithTheProgramsName)
{
    for (std::string const& exe : {mSelf, kProbe}) {
        // Only the part after the last slash is expected in front of the usage: "/a/qnxuse_probe"
        // gives "qnxuse_probe".
        const std::string name = exe.substr(exe.rfind('/') + 1);
        const Outcome usage = run(quoted(kUse) + " " + quoted(exe));
        EXPECT_EQ(usage.status, 0) << exe;
        EXPECT_EQ(usage.out, usageOf(name)) << exe;

        const Outcome info = run(quoted(kUse) + " -i " + quoted(exe));
        EXPECT_EQ(info.status, 0) << exe;
        EXPECT_TRUE(std::regex_match(info.out, kInfo)) << exe << ":\n" << info.out;
    }
}

TEST_F(UseRecords, ReadelfShowsBothSections)
{
    for (std::string const& exe : {mSelf, kProbe}) {
        const Outcome usage = run("readelf -p QNX_usage " + quoted(exe) + " 2>&1");
        EXPECT_EQ(usage.status, 0);
        EXPECT_NE(usage.out.find("String dump of section 'QNX_usage'"), std::string::npos) << usage.out;
        // The section still holds the raw %C. The program's name takes its place only when use
        // prints the text, as the comparison with usageOf shows.
        EXPECT_NE(usage.out.find("%C: dab service "), std::string::npos) << usage.out;
        EXPECT_NE(usage.out.find("(will  use double tuner dab tuner pool)"), std::string::npos) << usage.out;

        const Outcome info = run("readelf -p QNX_info " + quoted(exe) + " 2>&1");
        EXPECT_EQ(info.status, 0);
        EXPECT_NE(info.out.find("NAME=radiomux"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("VERSION=1.0.1"), std::string::npos) << info.out;
    }
}

TEST_F(UseRecords, ProbeExitsWithTheTunerTypeItScanned)
{
    // The probe links the scan with section garbage collection: the records
    // above survive it, and the scan still works.
    const struct {
        char const* args;
        int status;
    } cases[] = {{"", 2}, {"-s", 1}, {"-d -S", 1}, {"-S -d", 2}, {"-restart", 2}};
    // The last tuner option wins: "-d -S" ends with 1 and "-S -d" with 2. The s inside "-restart"
    // does not select the single tuner, so the status is 2 as with no option.
    for (auto const& c : cases)
        EXPECT_EQ(run(quoted(kProbe) + " " + c.args).status, c.status) << c.args;
}

TEST_F(UseRecords, NameFromPathAndNamesWithSpecialCharacters)
{
    const std::string dir = testsupport::makeTempDir("qnxuse");
    // A name with characters that a pattern substitution would misread.
    const std::string odd = "dab&svc\\1";
    // The link gives the probe a second name, so the usage must show the name it was asked for and
    // not that of the link's target.
    ASSERT_EQ(::symlink(kProbe.c_str(), (dir + "/" + odd).c_str()), 0);

    const Outcome direct = run(quoted(kUse) + " " + quoted(dir + "/" + odd));
    EXPECT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out, usageOf(odd));

    // A bare name is looked up in PATH.
    const Outcome viaPath = run("PATH=" + quoted(dir) + ":\"$PATH\" " + quoted(kUse) + " " + quoted(odd));
    EXPECT_EQ(viaPath.status, 0);
    EXPECT_EQ(viaPath.out, usageOf(odd));
    testsupport::removeTree(dir);
}

TEST_F(UseRecords, FailuresOfUse)
{
    const std::string dir = testsupport::makeTempDir("qnxuse");
    const std::string text = dir + "/notes.txt";
    ASSERT_EQ(run("printf 'plain text\\n' > " + quoted(text)).status, 0);
    const Outcome sh = run("command -v sh");
    ASSERT_EQ(sh.status, 0);
    // The line end printed by command -v is cut off, because the path goes into the expected
    // messages.
    const std::string shell = sh.out.substr(0, sh.out.find('\n'));

    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {quoted(shell), 1, "use: no usage message in " + shell + "\n"},
        {"-i " + quoted(shell), 1, "use: no info record in " + shell + "\n"},
        {quoted(text), 1, "use: no usage message in " + text + "\n"},
        {quoted(dir + "/missing"), 1, "use: " + dir + "/missing: no such program\n"},
        {"no-such-program-of-radiomux", 1, "use: no-such-program-of-radiomux: no such program\n"},
        {"", 2, "usage: use [-i] program\n"},
        {"-x " + quoted(kProbe), 2, "usage: use [-i] program\n"},
        {quoted(kProbe) + " " + quoted(kProbe), 2, "usage: use [-i] program\n"},
    };
    for (auto const& c : cases) {
        // The order of the redirections matters: stderr goes to the pipe first, then stdout alone
        // is dropped. The other way round both would be lost.
        const Outcome o = run(quoted(kUse) + " " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(o.status, c.status) << c.args;
        // getopts may add its own complaint before the usage line.
        EXPECT_EQ(o.out.substr(o.out.size() >= c.message.size() ? o.out.size() - c.message.size() : 0), c.message)
            << c.args;
    }
    // Nothing left behind in the temporary directory use made its work in.
    EXPECT_EQ(run("TMPDIR=" + quoted(dir) + " " + quoted(kUse) + " " + quoted(kProbe) + " >/dev/null").status, 0);
    // With -A hidden entries are listed too, so only the file written by this test may remain.
    EXPECT_EQ(run("ls -A " + quoted(dir)).out, "notes.txt\n");
    testsupport::removeTree(dir);
}

} // namespace
