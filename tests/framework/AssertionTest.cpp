/*
 * Checks what doAssert, doCheapAssert and VQMemory::allocChecked leave behind: system log lines,
 * text on standard error and call-stack blocks in a PID file. The tests steer that code through
 * VQ_ environment variables, which are set before the call under test. Calls that end the process
 * run in a death-test child; the parent then reads the files and the log lines the child left.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/CVQAsserter.h"
#include "framework/VQMemory.h"

#include <dirent.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AssertionTest : public FrameworkTest {
protected:
    // Holds the pid of the calling process, so a file written by a death-test child has another
    // name and is looked up with filesContaining instead.
    std::string defaultFile() const { return mRoot.shmDir() + "/PID" + std::to_string(::getpid()) + ".ass"; }

    static size_t countOf(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search resumes one byte after each hit, so overlapping hits count too: "aa" is found
        // twice in "aaa".
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }

    // Call-stack files in the shared-memory directory whose text holds what.
    size_t filesContaining(const std::string& what) const
    {
        size_t n = 0;
        DIR* dir = ::opendir(mRoot.shmDir().c_str());
        // A directory that cannot be opened gives a null entry at once, so the result is 0 and
        // readdir is never called on a null handle.
        for (dirent* e = dir ? ::readdir(dir) : nullptr; e != nullptr; e = ::readdir(dir)) {
            std::string name = e->d_name;
            // rfind from position 0 can match only at the start of the name, which makes it a
            // prefix test and leaves other shared-memory files unread.
            if (name.rfind("PID", 0) == 0 &&
                testsupport::readFile(mRoot.shmDir() + "/" + name).find(what) != std::string::npos) {
                ++n;
            }
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        return n;
    }
};

// One doAssert call and its expected output. A null message stands for an assertion without text;
// the two log lines are given without their "pid N: " prefix, standard error with its line breaks.
struct MessageCase {
    const char* message;
    const char* firstLine;
    const char* standardError;
    const char* secondLine;
};

void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << (c.message ? c.message : "(null)");
}

class AssertionLines : public AssertionTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(AssertionLines, LogsBothLinesAndStandardErrorThenReturns)
{
    const MessageCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    doAssert(17, "unit.cpp", c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.standardError);
    auto lines = mSlog.lines();
    // Stops the test here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "pid " + std::to_string(::getpid()) + ": ";
    EXPECT_EQ(lines[0].severity, 2);
    EXPECT_EQ(lines[0].code, 10000);
    EXPECT_EQ(lines[0].text, prefix + c.firstLine);
    EXPECT_EQ(lines[1].severity, 1);
    EXPECT_EQ(lines[1].text, prefix + c.secondLine);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssertionLines,
    ::testing::Values(MessageCase{"Index our of range", "unit.cpp:17: ASSERTION \"Index our of range\" failed",
                                  "\nunit.cpp:17: ASSERTION \"Index our of range\" failed\n",
                                  "ASSERTION \"Index our of range\" failed in unit.cpp 17"},
                      MessageCase{nullptr, "unit.cpp:17: ASSERTION failed", "\nunit.cpp:17: ASSERTION failed\n",
                                  "ASSERTION \"???\" failed in unit.cpp 17"}));

TEST_F(AssertionTest, CheapAssertIsAnAssertionWithoutMessage)
{
    doCheapAssert(5, "cheap.cpp");
    auto texts = assertionTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("cheap.cpp:5: ASSERTION failed"), std::string::npos);
}

TEST_F(AssertionTest, AppendsCallStackBlocksToThePidFileInTheSharedMemoryDirectory)
{
    doAssert(1, "a.cpp", "first");
    doAssert(2, "b.cpp", "second");
    const std::string content = testsupport::readFile(defaultFile());
    // Two blocks in one file show that the second assertion appends and does not truncate what the
    // first one wrote.
    EXPECT_EQ(countOf(content, "\n[QNX backtrace] INFO - "), 2u);
    EXPECT_NE(content.find("\n[QNX backtrace] INFO - ASSERTION \"first\" failed in a.cpp 1\n"), std::string::npos);
    EXPECT_NE(content.find("\n[QNX backtrace] INFO - ASSERTION \"second\" failed in b.cpp 2\n"), std::string::npos);
    const std::string ids =
        "\nTID: " + std::to_string(static_cast<int>(::gettid())) + " PID: " + std::to_string(::getpid()) + "\n";
    EXPECT_NE(content.find(ids), std::string::npos);
    EXPECT_NE(content.find("data below is the actual callstack created with QNX libbacktrace.so\n"
                           "usable for analysis with proper project MAP file\n\n"),
              std::string::npos);
    // Addresses at full pointer width, six to a line.
    std::regex address("^([0-9A-F]{16} ){1,6}$");
    size_t addressLines = 0;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        // regex_match needs the whole line to fit, including the space after the last address, so
        // headings and message lines are not counted.
        if (std::regex_match(line, address)) {
            ++addressLines;
        }
    }
    // At least one address line for each of the two blocks; the depth of the stack depends on the
    // build, so no exact number is expected.
    EXPECT_GE(addressLines, 2u);
    struct stat st {};
    ASSERT_EQ(::stat(defaultFile().c_str(), &st), 0);
    // The report holds code addresses: readable by our own user alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AssertionTest, DirectoryFromEnvironment)
{
    const std::string dir = mRoot.path() + "/elsewhere";
    // The directory has to exist before the assertion: a missing one only leads to the "Cannot
    // open" message.
    testsupport::makeDirs(dir);
    ::setenv("VQ_ASSERTION_BACKTRACE_DIR", dir.c_str(), 1);
    doAssert(3, "c.cpp", "moved");
    EXPECT_NE(testsupport::readFile(dir + "/PID" + std::to_string(::getpid()) + ".ass").find("\"moved\""),
              std::string::npos);
    // The variable replaces the shared-memory directory; the block is not written to both places.
    EXPECT_TRUE(testsupport::readFile(defaultFile()).empty());
}

TEST_F(AssertionTest, LimitStopsFilesButNotLogLines)
{
    ::setenv("VQ_ASSERTION_BACKTRACE_MAX", "2", 1);
    for (int i = 0; i < 3; ++i) {
        doAssert(10 + i, "limit.cpp", "limited");
    }
    EXPECT_EQ(countOf(testsupport::readFile(defaultFile()), "[QNX backtrace]"), 2u);
    // Three assertions log two lines each, 3 * 2 = 6, although only the first two reached the
    // file.
    EXPECT_EQ(mSlog.linesWith("ASSERTION").size(), 6u);
}

TEST_F(AssertionTest, UnreadableLimitMeansNoLimit)
{
    ::setenv("VQ_ASSERTION_BACKTRACE_MAX", "many", 1);
    for (int i = 0; i < 3; ++i) {
        doAssert(10, "limit.cpp", "unlimited");
    }
    // A limit that is no number must not be read as 0, which would leave the file without any
    // block.
    EXPECT_EQ(countOf(testsupport::readFile(defaultFile()), "[QNX backtrace]"), 3u);
}

TEST_F(AssertionTest, NeverFollowsASymbolicLinkAtTheFilePath)
{
    const std::string target = mRoot.path() + "/victim";
    // The link dangles on purpose: an open that followed it and created the file would make the
    // target appear, which the last check would notice.
    ASSERT_EQ(::symlink(target.c_str(), defaultFile().c_str()), 0);
    ::testing::internal::CaptureStdout();
    doAssert(4, "d.cpp", "link");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cannot open " + defaultFile() + "\n");
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST_F(AssertionTest, MissingDirectoryReportsAndReturns)
{
    ::setenv("VQ_ASSERTION_BACKTRACE_DIR", (mRoot.path() + "/absent").c_str(), 1);
    ::testing::internal::CaptureStdout();
    doAssert(4, "d.cpp", "nowhere");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Cannot open " + mRoot.path() + "/absent/PID" + std::to_string(::getpid()) + ".ass\n");
    // Both log lines still come, so a report file that cannot be opened costs only the call stack.
    EXPECT_EQ(mSlog.linesWith("nowhere").size(), 2u);
}

TEST_F(AssertionTest, AbortsWhenTheEnvironmentAsks)
{
    ::setenv("VQ_ENABLE_ABORT_ON_ASSERTION", "", 1);
    // The variable is set to an empty text, so its presence alone asks for the abort. The call
    // runs in a child process, whose standard error is matched against the pattern.
    EXPECT_DEATH(doAssert(9, "fatal.cpp", "stop"), "fatal.cpp:9: ASSERTION \"stop\" failed");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros. Clang is asked through __has_feature, in an #if
// of its own because a preprocessor without that feature could not parse the call.
#define RADIOMUX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RADIOMUX_SANITIZER_ALLOCATOR 1
#endif
#endif

// Makes the next large allocation fail in this (death-test child) process.
[[maybe_unused]] void limitAddressSpace()
{
    struct rlimit limit {};
    // 1 GiB for the whole address space, soft and hard limit alike: the 2000000000 bytes asked for
    // by the callers cannot fit below 1073741824.
    limit.rlim_cur = limit.rlim_max = 1024UL * 1024 * 1024;
    ::setrlimit(RLIMIT_AS, &limit);
}

TEST_F(AssertionTest, FailedCheckedAllocationWritesACallStackFileAndExits)
{
#ifdef RADIOMUX_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
#else
    EXPECT_EXIT(
        {
            limitAddressSpace();
            (void)VQMemory::allocChecked(2000000000U);
        },
        ::testing::ExitedWithCode(1), "");
    // The file carries the child's pid, which the parent does not know here, so it is found by its
    // content.
    EXPECT_EQ(filesContaining("\n[QNX backtrace] INFO - failed to allocate 2000000000 bytes\n"), 1u);
    EXPECT_EQ(mSlog.linesWith("failed to allocate 2000000000 bytes").size(), 1u);
    EXPECT_EQ(mSlog.linesWith("terminating process using exit(EXIT_FAILURE)").size(), 1u);
#endif
}

TEST_F(AssertionTest, FailedCheckedAllocationAbortsWhenTheEnvironmentAsks)
{
#ifdef RADIOMUX_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
#else
    ::setenv("VQ_ENABLE_ABORT_ON_FAILED_MEMORY_ALLOCATION", "1", 1);
    // The empty pattern accepts whatever the child prints; the file and the log lines are checked
    // afterwards.
    EXPECT_DEATH(
        {
            limitAddressSpace();
            (void)VQMemory::allocChecked(2000000000U);
        },
        "");
    EXPECT_EQ(filesContaining("failed to allocate 2000000000 bytes"), 1u);
    EXPECT_EQ(mSlog.linesWith("failed to allocate 2000000000 bytes").size(), 1u);
    // This line belongs to the exit path, so its absence shows that the abort was taken instead.
    EXPECT_TRUE(mSlog.linesWith("terminating process").empty());
#endif
}

} // namespace
