// The engine's own primitives: errors, threads, semaphore, pipe, address file, poll, clock.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "tests/framework/FrameworkTestSupport.h"
#include "vivizu/Connection.h"
#include "vivizu/NSysDep.h"
#include "vivizu/Pipe.h"
#include "vivizu/Semaphore.h"
#include "vivizu/Thread.h"
#include "vivizu/VivIzuError.h"

using namespace vivizu;

namespace {

// Checks the library's building blocks on their own, with no bus daemon: each test creates the
// object it needs, drives it through its limits and compares the results. The thread tests share
// CountingThread, whose pass counter shows how often the body ran. The semaphore test coordinates
// two threads through atomics, and the pipe test's descriptors come back in the poll test as
// something that is ready or not. The address tests go from parsing a text to setting the process
// environment from a file, so they change state that outlives the test body.
TEST(VivizuErrors, StatusesAndTexts)
{
    // The text buffer holds 127 characters: 120 from the name, 2 for the separator and so only 5
    // of the message.
    std::string const name(120, 'n');
    DBusException const cut(name.c_str(), "message text");
    EXPECT_EQ(std::string(cut.what()), name + ": messa"); // 127 characters in all
    EXPECT_EQ(cut.mStatus, VIVIZU_ERR_DBUS_ERROR);
    // The ": " separator appears only between two parts that are both present; a null part leaves
    // no trace of it.
    EXPECT_STREQ(DBusException("a.B", nullptr).what(), "a.B");
    EXPECT_STREQ(DBusException(nullptr, "m").what(), "m");
    EXPECT_STREQ(DBusException(nullptr, nullptr).what(), "");
    EXPECT_EQ(PosixError(4).mStatus, 0xA0000004u);
    // The top four bits are replaced, not merged: 0x7FFFFFFF keeps its low 28 bits and gets 0xA
    // above them. A plain OR would give 0xFFFFFFFF.
    EXPECT_EQ(PosixError(0x7FFFFFFF).mStatus, 0xAFFFFFFFu);
    EXPECT_STREQ(LockError(22).what(), "Failed to acquire lock");
    EXPECT_STREQ(UnlockError(1).what(), "Failed to release lock");
    EXPECT_EQ(std::string(VivIzuError(1, std::string(300, 'x').c_str()).what()).size(), 127u);
}

class CountingThread : public Thread {
public:
    std::atomic<int> passes{0};
    std::atomic<int> stopAfter{1};

protected:
    // True asks for another pass. With stopAfter at 1 the first call compares 1 < 1 and ends the
    // thread after a single pass.
    bool execute() override { return ++passes < stopAfter; }
};

TEST(VivizuThread, PriorityRangeAndDoubleStart)
{
    CountingThread thread;
    int const before = thread.getPriority();
    // The accepted range is 8 to 22 inclusive, tried here one step outside and then on both
    // limits. A refused value leaves the old priority in place.
    EXPECT_FALSE(thread.setPriority(7));
    EXPECT_FALSE(thread.setPriority(23));
    EXPECT_EQ(thread.getPriority(), before);
    EXPECT_TRUE(thread.setPriority(8));
    EXPECT_TRUE(thread.setPriority(22));
    EXPECT_EQ(thread.getPriority(), 22);

    // Set before the start, so that the body keeps looping until stop(); with the default of 1 it
    // could end before isRunning() is asked.
    thread.stopAfter = 1 << 30;
    ASSERT_EQ(thread.start(true), 0u);
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.isCurrentThread());
    EXPECT_EQ(thread.start(true), 16u);
    // Has to come before the unlimited wait, which would otherwise last for the whole 1 << 30
    // passes.
    thread.stop();
    EXPECT_EQ(thread.wait(-1), 0);
    EXPECT_FALSE(thread.isRunning());
}

TEST(VivizuThread, WaitJoinsAThreadThatHasNotReportedRunningYet)
{
    // Started without waiting and joined at once: the body must have run to its end
    // when wait() returns, or the object could be destroyed under it.
    for (int i = 0; i < 50; ++i) {
        CountingThread thread;
        ASSERT_EQ(thread.start(false), 0u);
        EXPECT_EQ(thread.wait(-1), 0);
        EXPECT_EQ(thread.passes, 1);
    }
}

TEST(VivizuThread, AThreadThatEndedOnItsOwnCanStartAgain)
{
    CountingThread thread;
    ASSERT_EQ(thread.start(true), 0u);
    EXPECT_EQ(thread.wait(-1), 0);
    // The counter is not reset between runs: the second run raises it to 2, finds 2 < 1 false and
    // ends after one pass as well.
    ASSERT_EQ(thread.start(true), 0u);
    EXPECT_EQ(thread.wait(-1), 0);
    EXPECT_EQ(thread.passes, 2);
}

TEST(VivizuSemaphore, WaitSurvivesSignals)
{
    testsupport::InterruptingSignal interrupting; // no SA_RESTART: the wait is really interrupted
    // Starts at zero, so the waiter can only get through by the post() below.
    Semaphore semaphore(0);
    std::atomic<bool> returned{false};
    std::atomic<int> tid{0};
    std::thread waiter([&] {
        // Published before the wait; zero means that the thread has not got this far yet.
        tid = static_cast<int>(syscall(SYS_gettid));
        semaphore.wait();
        returned = true;
    });
    EXPECT_TRUE(testsupport::eventually([&] { return tid != 0; }, 10000, 1));
    // Each signal lands while the waiter sleeps in the semaphore; a wait that gave up on
    // EINTR would end there, and the next hit would find the thread gone.
    bool const hit = interrupting.interrupt(waiter.native_handle(), tid, 5);
    // Sampled before post(), because afterwards a returned waiter proves nothing about the
    // signals.
    bool const stillWaiting = testsupport::waitUntilBlocked(tid) && !returned;
    semaphore.post();
    // The results are kept and checked only after the join: leaving the test early would destroy a
    // joinable std::thread, which terminates the process.
    waiter.join();
    EXPECT_TRUE(hit);
    EXPECT_TRUE(stillWaiting);
    EXPECT_TRUE(returned);
}

TEST(VivizuPipe, EndsAndTheirBlockingModes)
{
    Pipe pipe;
    EXPECT_EQ(pipe.getReadFd(), -1);
    // The first flag makes the read end blocking, the second leaves the write end non-blocking.
    ASSERT_TRUE(pipe.open(true, false));
    EXPECT_EQ(fcntl(pipe.getReadFd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(pipe.getWriteFd(), F_GETFL) & O_NONBLOCK, 0);
    char const byte = 7;
    EXPECT_EQ(pipe.write(&byte, 1), 1);
    char got = 0;
    EXPECT_EQ(pipe.read(&got, 1), 1);
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(pipe.close());
    EXPECT_EQ(pipe.getWriteFd(), -1);
    // Closing twice still succeeds, while a write to the closed pipe reports -1.
    EXPECT_TRUE(pipe.close());
    EXPECT_EQ(pipe.write(&byte, 1), -1);
}

// One text for the parser and its outcome; address is read only when found is true and may be null
// otherwise.
struct AddressCase {
    char const* text;
    bool found;
    char const* address;
};

TEST(VivizuAddressFile, ParsesOnlyTheExactAssignment)
{
    // 1023 characters are the longest value accepted, 1024 the first refused. These strings are
    // named because the table keeps only pointers into them.
    std::string const longValue(1024, 'a');
    std::string const longest(1023, 'a');
    std::string const tooLong = "DBUS_SESSION_BUS_ADDRESS='" + longValue;
    std::string const fits = "DBUS_SESSION_BUS_ADDRESS='" + longest;
    // The assignment must open the text and have a quote after the equals sign. The closing quote
    // is dropped when a semicolon follows directly, but stays in the address before a space or at
    // the end of the text. Two characters are too few, three are enough.
    AddressCase const cases[] = {
        {"DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/bus,guid=12';\nexport DBUS_SESSION_BUS_ADDRESS\n", true,
         "unix:path=/tmp/bus,guid=12"},
        {"DBUS_SESSION_BUS_ADDRESS='unix:path=/tmp/bus' ;\n", true, "unix:path=/tmp/bus'"},
        {"DBUS_SESSION_BUS_ADDRESS='unix:path=/x'", true, "unix:path=/x'"},
        {"export DBUS_SESSION_BUS_ADDRESS='unix:path=/x';", false, nullptr},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/x;", false, nullptr},
        {"DBUS_SESSION_BUS_ADDRESS='ab", false, nullptr},
        {"DBUS_SESSION_BUS_ADDRESS='abc", true, "abc"},
        {"DBUS_SESSION_BUS_ADDRESS='", false, nullptr},
        {"", false, nullptr},
        {tooLong.c_str(), false, nullptr},
        {fits.c_str(), true, longest.c_str()},
    };
    for (AddressCase const& c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 60));
        // A marker value, to show that a failed parse leaves the output alone.
        std::string address = "untouched";
        EXPECT_EQ(NSysDep::VIVIZU_parseAddressFile(c.text, address), c.found);
        EXPECT_EQ(address, c.found ? std::string(c.address) : std::string("untouched"));
    }
}

TEST(VivizuAddressFile, SetsTheVariableFromTheNamedFileOnlyWhenUnset)
{
    char dir[] = "/tmp/radiomux-addr-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string const file = std::string(dir) + "/session.sh";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // it is read.
    std::ofstream(file) << "DBUS_SESSION_BUS_ADDRESS='unix:path=/run/bus';\n";
    setenv("DBUS_SCRIPT_FILE_NAME", file.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    NSysDep::VIVIZU_setEnvironmentVariable();
    EXPECT_EQ(NSysDep::VIVIZU_getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/bus");

    // The file still names /run/bus, so keeping this value shows that a variable already set wins.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/kept", 1);
    NSysDep::VIVIZU_setEnvironmentVariable();
    EXPECT_EQ(NSysDep::VIVIZU_getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/kept");

    // Cleared again, or the value kept above would hide what a missing file leads to.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SCRIPT_FILE_NAME", (std::string(dir) + "/missing").c_str(), 1);
    NSysDep::VIVIZU_setEnvironmentVariable();
    EXPECT_EQ(NSysDep::VIVIZU_getenv("DBUS_SESSION_BUS_ADDRESS"), "");
    unlink(file.c_str());
    rmdir(dir);
}

TEST(VivizuSysDep, PollClockAndEnvironment)
{
    std::vector<NSysDep::VIVIZU_tPollFd> none;
    EXPECT_EQ(NSysDep::VIVIZU_poll(none, 1), 0);

    Pipe pipe;
    ASSERT_TRUE(pipe.open(true, false));
    // The same list serves both polls: with the pipe empty only the write end is ready, and one
    // byte later both are. This also shows that revents is written afresh.
    std::vector<NSysDep::VIVIZU_tPollFd> list = {
        {pipe.getReadFd(), NSysDep::VIVIZU_WATCH_READABLE | NSysDep::VIVIZU_WATCH_ERROR | NSysDep::VIVIZU_WATCH_HANGUP,
         0},
        {pipe.getWriteFd(), NSysDep::VIVIZU_WATCH_WRITABLE, 0}};
    ASSERT_EQ(NSysDep::VIVIZU_poll(list, 0), 1);
    EXPECT_EQ(list[0].revents, 0);
    EXPECT_EQ(list[1].revents, NSysDep::VIVIZU_WATCH_WRITABLE);
    ASSERT_EQ(pipe.write("x", 1), 1);
    ASSERT_EQ(NSysDep::VIVIZU_poll(list, 0), 2);
    EXPECT_EQ(list[0].revents, NSysDep::VIVIZU_WATCH_READABLE);

    uint64_t const a = NSysDep::VIVIZU_getSystemTime();
    NSysDep::VIVIZU_sleep(2);
    // Only a lower bound holds, as a sleep may last longer than asked.
    EXPECT_GE(NSysDep::VIVIZU_getSystemTime(), a + 2);
    EXPECT_EQ(NSysDep::VIVIZU_getenv(nullptr), "");
    unsetenv("VIVIZU_UNSET_FOR_TEST");
    EXPECT_EQ(NSysDep::VIVIZU_getenv("VIVIZU_UNSET_FOR_TEST"), "");
}

TEST(VivizuNames, BusNameToObjectPath)
{
    EXPECT_EQ(NUtil::busNameToObjPath(nullptr), "/");
    EXPECT_EQ(NUtil::busNameToObjPath(""), "/");
    EXPECT_EQ(NUtil::busNameToObjPath("a.b-c.d"), "/a/b_c/d");
    // Each dot becomes a slash after the leading one, so a dot in front yields two; nothing is
    // collapsed.
    EXPECT_EQ(NUtil::busNameToObjPath(".x"), "//x");
    EXPECT_EQ(NUtil::busNameToObjPath("com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice"),
              "/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice");
    // The colon of a unique name turns into an underscore, as the dash does above.
    EXPECT_EQ(NUtil::busNameToObjPath(":1.42"), "/_1/42");
}

} // namespace
