/*
 * Checks the system log writer by sending messages and reading back the lines that the fixture's
 * log collects. A line carries a code made from the module number, the severity and a text that
 * starts with the process id. The tests cover these parts, the length limit, a missing format, a
 * log that cannot be opened and several threads writing at once.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/VQSyslog.h"

#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class VQSyslogTest : public FrameworkTest {};

std::string pidPrefix()
{
    return "pid " + std::to_string(::getpid()) + ": ";
}

struct LineCase {
    int module;
    VQSyslog::Severity severity;
    int code;
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << "module " << c.module << " severity " << static_cast<int>(c.severity);
}

// Takes the parameter interface separately, because the fixture base already brings in the
// GoogleTest test class.
class VQSyslogCodes : public VQSyslogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(VQSyslogCodes, WritesOneLineWithCodeSeverityAndPid)
{
    const LineCase& c = GetParam();
    VQSyslog::logMsg(c.module, c.severity, "value %d and %s", 42, "text");
    auto lines = mSlog.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_EQ(lines[0].severity, static_cast<int>(c.severity));
    EXPECT_EQ(lines[0].text, pidPrefix() + "value 42 and text");
}

// The module number sits above bit 20 and 10000 fits below it, so the two do not overlap. Module 7
// gives 7 * 1048576 + 10000 = 7350032.
INSTANTIATE_TEST_SUITE_P(Table, VQSyslogCodes,
                         ::testing::Values(LineCase{0, VQSyslog::Error, 10000}, LineCase{0, VQSyslog::Critical, 10000},
                                           LineCase{1, VQSyslog::Info, (1 << 20) | 10000},
                                           LineCase{7, VQSyslog::Warning, (7 << 20) | 10000},
                                           LineCase{3, VQSyslog::Notice, (3 << 20) | 10000}));

TEST_F(VQSyslogTest, CutsLongLinesAt1024CharactersIncludingThePrefix)
{
    std::string text(2000, 'x');
    VQSyslog::logMsg(0, VQSyslog::Error, "%s", text.c_str());
    auto lines = mSlog.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), 1024u);
    // The limit applies to the whole line, so a longer process id leaves less room for the
    // message.
    EXPECT_EQ(lines[0].text, pidPrefix() + std::string(1024 - pidPrefix().size(), 'x'));
}

TEST_F(VQSyslogTest, NullFormatLogsNothing)
{
    VQSyslog::logMsg(0, VQSyslog::Error, nullptr);
    EXPECT_TRUE(mSlog.lines().empty());
}

TEST_F(VQSyslogTest, UnwritableLogReportsOnStandardError)
{
    ::setenv("VQ_SLOG_FILE", mRoot.path().c_str(), 1); // a directory
    ::testing::internal::CaptureStderr();
    // Opening a directory for writing fails, and the reason must reach standard error, since the
    // log itself cannot take it.
    VQSyslog::logMsg(0, VQSyslog::Error, "lost");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pid: " + std::to_string(::getpid()) + ": cannot write to syslog: Is a directory\n");
}

TEST_F(VQSyslogTest, ConcurrentWritersNeverInterleaveLines)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Letter and length differ from thread to thread, from 300 times 'a' to 370 times 'h',
            // so a mixed line cannot match. All of them stay below the 1024 limit and are not cut.
            std::string filler(300 + t * 10, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                VQSyslog::logMsg(0, VQSyslog::Info, "%d %d %s", t, i, filler.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto lines = mSlog.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        int t = -1;
        int i = -1;
        // Skips the prefix and reads thread and line number back from the text, from which the
        // full expected line is rebuilt.
        ASSERT_EQ(std::sscanf(l.text.c_str() + pidPrefix().size(), "%d %d", &t, &i), 2) << l.text;
        std::string expected = pidPrefix() + std::to_string(t) + " " + std::to_string(i) + " " +
                               std::string(300 + t * 10, static_cast<char>('a' + t));
        EXPECT_EQ(l.text, expected);
        seen.insert({t, i});
    }
    // The set drops duplicates, so 8 * 200 = 1600 distinct pairs show that no line was lost or
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

} // namespace
