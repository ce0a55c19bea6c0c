// The call-stack file of an assertion lies at a name anyone can guess in a
// directory every local user may write: what another user put there must
// neither hold the asserting thread nor receive the report.
#include "FrameworkFixture.h"
#include "FrameworkTestSupport.h"

#include "framework/CVQAsserter.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The user the foreign files are given to; the tests run as root in CI.
constexpr uid_t kOtherUser = 65534;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on to chmod, chown or link it. An existing file is truncated.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class CallStackFileTest : public FrameworkTest {
protected:
    // The name depends only on the directory and the process id, so a test can put something at
    // this path before the assertion runs, and two assertions of one process meet in the same
    // file.
    std::string callStackFile() const { return mRoot.shmDir() + "/PID" + std::to_string(::getpid()) + ".ass"; }

    // Asserts on a thread of its own; true when the assertion returned within
    // the bound (a blocked one is left behind: the process ends with the test).
    static bool assertReturns(const char* message)
    {
        // The event is owned jointly by this function and the thread, so a thread that is still
        // blocked after the wait gave up keeps a valid object to set. The message is captured as a
        // bare pointer and must therefore outlive the thread; the callers pass string literals.
        auto done = std::make_shared<testsupport::Event>();
        std::thread([done, message] {
            doAssert(42, "hostile.cpp", message);
            done->set();
        }).detach();
        return done->wait();
    }

    // The report reached the system log.
    bool reportLogged(const std::string& message) const
    {
        // Two differently worded lines must both be there. The file name and the 42 in them are
        // the arguments that assertReturns gives to doAssert.
        return !mSlog.linesWith("hostile.cpp:42: ASSERTION \"" + message + "\" failed").empty() &&
               !mSlog.linesWith("ASSERTION \"" + message + "\" failed in hostile.cpp 42").empty();
    }
};

// The two FIFO cases differ in what open does: without a reader, a plain open for writing blocks,
// while with a reader it succeeds and the report could flow into the pipe.
enum class Hostile { FifoWithoutReader, FifoWithReader, LinkToOwnFile, OtherUsersFile };

struct HostileCase {
    Hostile kind;
    const char* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class CallStackFileHostile : public CallStackFileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(CallStackFileHostile, AssertionReturnsTargetIsUntouchedAndTheLogHasTheReport)
{
    const std::string path = callStackFile();
    const std::string target = mRoot.path() + "/target";
    const std::string before = "kept as it was\n";
    int reader = -1;
    switch (GetParam().kind) {
    case Hostile::FifoWithoutReader:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
    case Hostile::FifoWithReader:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        // O_NONBLOCK lets this open return although no writer exists yet, and keeps the read at
        // the end of the test from waiting for data.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    case Hostile::LinkToOwnFile:
        // The target belongs to the test's own user, so a check of the owner behind the link would
        // not refuse it; the link itself has to be noticed.
        writeText(target, before);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
    case Hostile::OtherUsersFile:
        writeText(path, before);
        // With mode 0666 the permission bits alone would let the open succeed, so the refusal has
        // to come from the owner. The mode is set before chown because an unprivileged user could
        // not change it afterwards.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        if (::chown(path.c_str(), kOtherUser, kOtherUser) != 0) {
            GTEST_SKIP() << "cannot give a file to another user here (errno " << errno << ")";
        }
        break;
    }

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(assertReturns("hostile target"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot open " + path), std::string::npos) << out;
    EXPECT_TRUE(reportLogged("hostile target"));

    struct stat st {};
    // lstat describes the link itself; stat would follow it and report a regular file in the
    // LinkToOwnFile case.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    switch (GetParam().kind) {
    case Hostile::FifoWithoutReader:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
    case Hostile::FifoWithReader: {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        char byte;
        // An empty FIFO gives 0 when no writer has it open and -1 when one still does, so both
        // pass; a single byte of the report would give 1.
        EXPECT_LE(::read(reader, &byte, 1), 0); // nothing was written into it
        ::close(reader);
        break;
    }
    case Hostile::LinkToOwnFile:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(testsupport::readFile(target), before);
        break;
    case Hostile::OtherUsersFile:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Owner and content together show that the file was neither replaced by a new one nor
        // appended to.
        EXPECT_EQ(st.st_uid, kOtherUser);
        EXPECT_EQ(testsupport::readFile(path), before);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CallStackFileHostile,
                         ::testing::Values(HostileCase{Hostile::FifoWithoutReader, "FifoWithoutReader"},
                                           HostileCase{Hostile::FifoWithReader, "FifoWithReader"},
                                           HostileCase{Hostile::LinkToOwnFile, "LinkToOwnFile"},
                                           HostileCase{Hostile::OtherUsersFile, "OtherUsersFile"}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // GoogleTest uses this as the last part of the test name, so the
                             // names in the table must be unique and consist of letters, digits or
                             // underscores.
                             return std::string(info.param.name);
                         });

TEST_F(CallStackFileTest, NewFileIsPrivateAndOwnFileIsAppendedTo)
{
    const std::string path = callStackFile();
    ASSERT_TRUE(assertReturns("first"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    ASSERT_TRUE(assertReturns("second"));
    const std::string text = testsupport::readFile(path);
    const size_t first = text.find("[QNX backtrace] INFO - ASSERTION \"first\" failed in hostile.cpp 42");
    const size_t second = text.find("[QNX backtrace] INFO - ASSERTION \"second\" failed in hostile.cpp 42");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    // Finding both reports shows that the second assertion did not truncate the file, and their
    // order shows that it wrote behind the first.
    EXPECT_LT(first, second);
}

} // namespace
