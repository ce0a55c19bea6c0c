// radiomux run as another user with standard output and standard error on a console root
// made (a log collector's pipe, a terminal): it cannot open that console again as a
// description of its own, so a thread of its own writes it. When radiomux ends for want of
// the bus, without one at start or on one lost later, the lines it said before its end
// are written before it has ended, within the end's bound. When the end is held past
// that bound (a file system that stops answering), the watchdog's own line is written
// there before it ends the process; a console nobody reads holds the end no longer.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/OtherUserConsole.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateDevLog.h"
#include "tests/support/StalledFileSystem.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

using testsupport::asNobody;
using testsupport::holdsLine;
using testsupport::kNobody;
using testsupport::kSetpriv;
using testsupport::PrivateDevLog;
using testsupport::StalledFileSystem;

namespace {

using Clock = std::chrono::steady_clock;

// Far more than the end needs; only a hang misses it.
constexpr int kExitBoundMs = 5000;

using Console = testsupport::RootConsole;
enum class End { NoBusAtStart, BusLost };

struct EndCase {
    char const* name;
    Console console;
    End end;
    friend void PrintTo(EndCase const& c, std::ostream* os) { *os << c.name; }
};

class E2EWriterConsoleEndTest : public E2ETest, public ::testing::WithParamInterface<EndCase> {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        // radiomux, run as nobody, may connect to the bus.
        o.busConfig = testsupport::busOpenToEveryUser();
        return o;
    }

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to run radiomux as another user on a console root made";
        }
        if (::access(kSetpriv, X_OK) != 0) {
            GTEST_SKIP() << "needs " << kSetpriv << " (util-linux) to run radiomux as another user";
        }
        ASSERT_TRUE(testsupport::openRootConsole(GetParam().console, mConsole)) << std::strerror(errno);
        ASSERT_EQ(testsupport::reopenedAsNobody(mConsole[1]), EACCES)
            << "the premise: nobody cannot open the console again";
        mSystem.radiomux().setStdout(mConsole[1]);
        mSystem.radiomux().setStderr(mConsole[1]);
        mSystem.radiomux().setLauncher(asNobody());
        E2ETest::SetUp();
        ASSERT_NO_FATAL_FAILURE(testsupport::letNobodyIn(mSystem));
    }

    void TearDown() override
    {
        // radiomux goes before its console.
        E2ETest::TearDown();
        for (int& fd : mConsole) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = -1;
        }
    }

    // Nobody reads the console from now on: a pipe is filled to its last byte, through a
    // description of the test's own that does not wait (radiomux's stays as it is); a
    // terminal's output is stopped (its user pressed Ctrl-S).
    bool fillConsole()
    {
        if (GetParam().console == Console::Terminal) {
            return ::tcflow(mConsole[1], TCOOFF) == 0;
        }
        int const fd = ::open(("/proc/self/fd/" + std::to_string(mConsole[1])).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        static char const kChunk[4096] = {};
        // Whole pages while they are free, then single bytes into the last one.
        for (size_t size : {sizeof kChunk, size_t{1}}) {
            while (::write(fd, kChunk, size) > 0) {
            }
        }
        bool const full = errno == EAGAIN;
        (void)::close(fd);
        return full;
    }

    // Reads the console until radiomux has ended (bounded), and what it wrote before: its
    // exit status (-1 when it still runs), what the console got in text.
    int readUntilEnd(std::string& text, std::string const& head, std::string const& tail)
    {
        int const pidFd = static_cast<int>(::syscall(SYS_pidfd_open, mSystem.radiomux().pid(), 0));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitBoundMs);
        bool ended = false;
        while (!ended) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd events[2] = {{mConsole[0], POLLIN, 0}, {pidFd, POLLIN, 0}};
            if (pidFd < 0 || left <= 0 || ::poll(events, 2, static_cast<int>(left)) <= 0) {
                break;
            }
            ended = events[1].revents != 0;
            readAvailable(text);
        }
        if (pidFd >= 0) {
            ::close(pidFd);
        }
        int const status = mSystem.radiomux().waitExit(0);
        if (status == -1) {
            return status;
        }
        // What it wrote is in the console now. A pipe has no writer left once the test's
        // end goes; a terminal moves what its slave took on to its master shortly.
        if (GetParam().console == Console::Pipe) {
            ::close(mConsole[1]);
            mConsole[1] = -1;
        }
        (void)testsupport::eventually([&] { return !readAvailable(text) || holdsLine(text, head, tail); }, 2000, 10);
        return status;
    }

    // Reads what the console holds now into text; false once it has no writer left.
    bool readAvailable(std::string& text) { return testsupport::readAvailable(mConsole[0], text); }

private:
    // The console root makes: the test reads mConsole[0], radiomux writes mConsole[1].
    int mConsole[2] = {-1, -1};
};

// The console's reader is gone when the bus goes; nobody reads it until radiomux's end.
class E2EUnreadWriterConsoleEndTest : public E2EWriterConsoleEndTest {};

// radiomux in a mount namespace of its own, with a stream system logger of the test's as
// its /dev/log, where the test can make the file system of the station-list file stop
// answering it.
class E2EWriterConsoleHeldEndTest : public E2EWriterConsoleEndTest {
protected:
    void SetUp() override
    {
        mLog.reset(new PrivateDevLog(PrivateDevLog::Kind::Stream));
        if (!mLog->ok()) {
            GTEST_SKIP() << mLog->why();
        }
        E2EWriterConsoleEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The logger's directory (the launcher's last word), through which every entry of
        // the namespace's /dev leads, and its socket: nobody reaches both.
        std::vector<std::string> launcher = mLog->launcher();
        std::string const dir = launcher.back();
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
        ASSERT_EQ(::chmod((dir + "/log").c_str(), 0777), 0) << dir;
        for (std::string const& word : asNobody()) {
            launcher.push_back(word);
        }
        mSystem.radiomux().setLauncher(launcher);
        // The end writes the list of a station engine that has started: radiomux reaches
        // the device's broker and the trace server too.
        std::string const trace = mSystem.root() + "/dev/kt7trace";
        for (auto const& entry : {std::make_pair(mSystem.broker().path(), 0777), std::make_pair(trace, 0755),
                                  std::make_pair(trace + "/register", 0777)}) {
            ASSERT_EQ(::chmod(entry.first.c_str(), static_cast<mode_t>(entry.second)), 0) << entry.first;
        }
    }

    std::unique_ptr<PrivateDevLog> mLog;
    // Ended after radiomux (E2ETest's TearDown): nothing of radiomux waits on it then.
    StalledFileSystem mStalled;
};

} // namespace

TEST_P(E2EWriterConsoleEndTest, TheLastLinesAreWrittenBeforeTheProcessEnds)
{
    std::string head;
    std::string tail;
    if (GetParam().end == End::NoBusAtStart) {
        head = "radiomux: no D-Bus session bus connection at start (";
        tail = "), the process ends";
        mSystem.killBus();
        // It never comes onto the bus; the wait ends when radiomux ends.
        ASSERT_FALSE(mSystem.startRadiomux({}));
    } else {
        head = "radiomux: the D-Bus session bus connection is lost, the process ends";
        ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
        mSystem.killBus();
    }
    std::string text;
    int const status = readUntilEnd(text, head, tail);
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs << " ms after its bus went; it wrote:\n" << text;
    EXPECT_EQ(status, 1) << text;
    EXPECT_TRUE(holdsLine(text, head, tail))
        << "no line \"" << head << "..." << tail << "\" on the console; all it got (" << text.size() << " bytes):\n"
        << text;
    testsupport::expectNoSanitizerReport(text);
}

// A console nobody reads: what the end hands it is never written, and the end waits for
// it no longer than its bound.
TEST_P(E2EUnreadWriterConsoleEndTest, TheProcessEndsWithinItsBound)
{
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(fillConsole()) << std::strerror(errno);
    auto const lost = Clock::now();
    mSystem.killBus();
    int const status = mSystem.radiomux().waitExit(kExitBoundMs);
    long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    std::printf("figure bus_loss_to_exit_ms_unread_writer_console_%s %lld\n", GetParam().name, ms);
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs
                          << " ms after its bus went, with a console nobody reads";
    EXPECT_EQ(status, 1);
}

// The end held past its bound: the write of the station-list file never returns. The
// watchdog's line is written on the console before it ends the process, and the system
// log hears of the loss, from radiomux run as nobody too.
TEST_P(E2EWriterConsoleHeldEndTest, TheWatchdogsLineIsWrittenBeforeItEndsTheProcess)
{
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    // The station engine is there: the end writes its list.
    ASSERT_TRUE(mSystem.waitStationStarted()) << "the station engine of radiomux run as nobody never started";
    ASSERT_TRUE(mStalled.mount(mSystem.radiomux().pid(), mSystem.root() + "/usr/var/dab", kNobody, kNobody));
    mSystem.killBus();

    std::string const head = "radiomux: ending now, ";
    std::string const tail = "the station-list file may be unwritten";
    std::string text;
    int const status = readUntilEnd(text, head, tail);
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs
                          << " ms after its bus went, with its end held; it wrote:\n"
                          << text;
    EXPECT_EQ(status, 1) << text;
    EXPECT_TRUE(holdsLine(text, head, tail))
        << "no line \"" << head << tail << "\" on the console; all it got (" << text.size() << " bytes):\n"
        << text;
    // The end's own line never came: the watchdog ended the process.
    EXPECT_EQ(text.find("radiomux: the D-Bus session bus connection is lost"), std::string::npos) << text;
    std::string const ended = "D-Bus session bus connection lost, ended at the 900 ms bound with status 1";
    bool heard = false;
    for (std::string const& line : mLog->read()) {
        heard = heard || (line.rfind("<10>", 0) == 0 && line.find(ended) != std::string::npos);
    }
    EXPECT_TRUE(heard) << "the system logger did not hear of the loss";
    testsupport::expectNoSanitizerReport(text);
}

namespace {

std::string caseName(::testing::TestParamInfo<EndCase> const& info)
{
    return info.param.name;
}

EndCase const kBusLostCases[] = {{"PipeBusLost", Console::Pipe, End::BusLost},
                                 {"TerminalBusLost", Console::Terminal, End::BusLost}};

} // namespace

INSTANTIATE_TEST_SUITE_P(Consoles, E2EWriterConsoleEndTest,
                         ::testing::Values(EndCase{"PipeNoBusAtStart", Console::Pipe, End::NoBusAtStart},
                                           EndCase{"TerminalNoBusAtStart", Console::Terminal, End::NoBusAtStart},
                                           EndCase{"PipeBusLost", Console::Pipe, End::BusLost},
                                           EndCase{"TerminalBusLost", Console::Terminal, End::BusLost}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Consoles, E2EUnreadWriterConsoleEndTest, ::testing::ValuesIn(kBusLostCases), caseName);
INSTANTIATE_TEST_SUITE_P(Consoles, E2EWriterConsoleHeldEndTest, ::testing::ValuesIn(kBusLostCases), caseName);
