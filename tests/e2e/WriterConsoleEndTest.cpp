// radiomux run as another user with standard output and standard error on a console root
// made (a log collector's pipe, a terminal): it cannot open that console again as a
// description of its own, so a thread of its own writes it. When radiomux ends for want of
// the bus, without one at start or on one lost later, the lines it said before its end
// are written before it has ended, within the end's bound.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr char const* kSetpriv = "/usr/bin/setpriv";
// Far more than the end needs; only a hang misses it.
constexpr int kExitBoundMs = 5000;

enum class Console { Pipe, Terminal };
enum class End { NoBusAtStart, BusLost };

struct EndCase {
    char const* name;
    Console console;
    End end;
    friend void PrintTo(EndCase const& c, std::ostream* os) { *os << c.name; }
};

// Whether the text holds the line that begins with head and ends with tail.
bool holdsLine(std::string const& text, std::string const& head, std::string const& tail)
{
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t const end = text.find('\n', at);
        if ((at == 0 || text[at - 1] == '\n') && end != std::string::npos && end - at >= head.size() + tail.size() &&
            text.compare(end - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

class E2EWriterConsoleEndTest : public E2ETest, public ::testing::WithParamInterface<EndCase> {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        // radiomux, run as nobody, may connect to the bus.
        o.busConfig = "  <policy context=\"default\">\n    <allow user=\"*\"/>\n  </policy>\n";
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
        ASSERT_TRUE(openConsole()) << std::strerror(errno);
        ASSERT_EQ(reopenedAsNobody(), EACCES) << "the premise: nobody cannot open the console again";
        mSystem.radiomux().setStdout(mConsole[1]);
        mSystem.radiomux().setStderr(mConsole[1]);
        mSystem.radiomux().setLauncher({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
        E2ETest::SetUp();
        // radiomux, run as nobody, reaches the sockets below the platform root (the broker's,
        // the trace server's) and the bus's; the system-log file there is not its to write,
        // which it says and goes on.
        ASSERT_EQ(::chmod(mSystem.root().c_str(), 0755), 0);
        std::string const address = mSystem.busAddress();
        size_t const at = address.find("path=");
        ASSERT_NE(at, std::string::npos) << address;
        std::string const socket = address.substr(at + 5, address.find(',', at) - at - 5);
        ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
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
    bool readAvailable(std::string& text)
    {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(mConsole[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(n));
        }
        // A terminal ends its lines with a carriage return too.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return n < 0 && errno == EAGAIN;
    }

private:
    // The console root makes: the test reads mConsole[0], radiomux writes mConsole[1].
    bool openConsole()
    {
        if (GetParam().console == Console::Pipe) {
            return ::pipe2(mConsole, O_CLOEXEC) == 0 &&
                   ::fcntl(mConsole[0], F_SETFL, ::fcntl(mConsole[0], F_GETFL) | O_NONBLOCK) == 0;
        }
        // A terminal as a session's own, its output processed; only root may open its slave.
        mConsole[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (mConsole[0] < 0 || ::grantpt(mConsole[0]) != 0 || ::unlockpt(mConsole[0]) != 0) {
            return false;
        }
        char const* const slave = ::ptsname(mConsole[0]);
        mConsole[1] = slave == nullptr ? -1 : ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        return mConsole[1] >= 0 && ::fchmod(mConsole[1], 0600) == 0;
    }

    // What opening the console again as a description of its own gives a process run as
    // nobody (as radiomux is, after its launcher's exec): 0 when it can, else the error.
    int reopenedAsNobody()
    {
        pid_t const pid = ::fork();
        if (pid == 0) {
            if (::dup2(mConsole[1], STDOUT_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0 ||
                ::prctl(PR_SET_DUMPABLE, 1) != 0) {
                ::_exit(255);
            }
            int const again = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            ::_exit(again >= 0 ? 0 : std::min(errno, 254));
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    int mConsole[2] = {-1, -1};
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
    for (char const* mark : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(text.find(mark), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, E2EWriterConsoleEndTest,
                         ::testing::Values(EndCase{"PipeNoBusAtStart", Console::Pipe, End::NoBusAtStart},
                                           EndCase{"TerminalNoBusAtStart", Console::Terminal, End::NoBusAtStart},
                                           EndCase{"PipeBusLost", Console::Pipe, End::BusLost},
                                           EndCase{"TerminalBusLost", Console::Terminal, End::BusLost}),
                         [](::testing::TestParamInfo<EndCase> const& info) { return info.param.name; });
