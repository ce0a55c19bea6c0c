// radiomux cannot live without the session bus: when the bus daemon dies it writes the
// station-list file as "shutdown" does when the station engine is free, says the loss on
// standard output and in the system log, and ends with a non-zero status, so that the
// system starts it again. It ends also while another thread holds the station engine
// and waits on a device that never answers, and while its standard output is a pipe
// nobody reads; when its end is held past the bound (a file system that stops
// answering), the system log still hears of the loss. A bus that is not there at start,
// that takes the connection and never answers it, or whose listener's full backlog holds
// the connect itself, counts as lost; one that only answers late does not.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/FullListenQueue.h"
#include "tests/support/OutputPipe.h"
#include "tests/support/PrivateDevLog.h"
#include "tests/support/StalledFileSystem.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::FullListenQueue;
using testsupport::HeadUnitClient;
using testsupport::OutputPipe;
using testsupport::PrivateDevLog;
using testsupport::StalledFileSystem;
using testsupport::readFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kLostLine = "radiomux: the D-Bus session bus connection is lost, the process ends\n";
constexpr char const* kLostSlog = "D-Bus session bus connection lost";
constexpr int kCritical = 1;
// Far more than the process needs; only a hang fails it.
constexpr int kExitBoundMs = 5000;
// The same for a bus that never answers at start: the connection's own bound (5 s) comes first.
constexpr int kStalledExitBoundMs = 15000;

// The severity of the system-log line that holds text (its second field), -1 when none does.
int slogSeverity(std::string const& syslog, std::string const& text)
{
    size_t const at = syslog.find(text);
    if (at == std::string::npos) {
        return -1;
    }
    size_t const begin = syslog.rfind('\n', at) == std::string::npos ? 0 : syslog.rfind('\n', at) + 1;
    int code = 0;
    int severity = -1;
    return std::sscanf(syslog.c_str() + begin, "%d %d", &code, &severity) == 2 ? severity : -1;
}

class E2ELostBusTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        // The device's station list, which the file is to hold.
        ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").result,
                  kSuccess);
        ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 4"));
        mListFile = mSystem.root() + "/usr/var/dab/dab.pers";
    }

    void TearDown() override
    {
        if (mDabsimStopped) {
            (void)::kill(mSystem.dabsim().pid(), SIGCONT);
        }
        E2ETest::TearDown();
    }

    // Kills the bus and waits, bounded, for radiomux's end: its status; the time
    // from the kill to the end goes to the figure named.
    int loseBus(char const* figure)
    {
        auto const lost = Clock::now();
        mSystem.killBus();
        int const status = mSystem.radiomux().waitExit(kExitBoundMs);
        auto const ended = Clock::now();
        long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - lost).count();
        std::printf("figure %s %lld\n", figure, ms);
        return status;
    }

    std::string mListFile;
    bool mDabsimStopped = false;
};

// radiomux's standard output is a pipe the test holds (as a log collector's would be);
// it is large enough for everything radiomux prints until the test fills it.
class E2ELostBusStalledOutputTest : public E2ELostBusTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mOutput.ok());
        mSystem.radiomux().setStdout(mOutput.writeEnd());
        E2ELostBusTest::SetUp();
    }

    // Fills the pipe to its last byte; radiomux's next write to standard output blocks.
    bool fillPipe() { return mOutput.fill(); }

    // Radiomux is killed before the pipe goes (E2ETest's TearDown).
    OutputPipe mOutput;
};

// radiomux in a mount namespace of its own, with a stream system logger of the test's as
// its /dev/log, where the test can make a file system stop answering.
class E2ELostBusStalledDiskTest : public E2ELostBusTest {
protected:
    void SetUp() override
    {
        mLog.reset(new PrivateDevLog(PrivateDevLog::Kind::Stream));
        if (!mLog->ok()) {
            GTEST_SKIP() << mLog->why();
        }
        mSystem.radiomux().setLauncher(mLog->launcher());
        E2ELostBusTest::SetUp();
    }

    std::unique_ptr<PrivateDevLog> mLog;
    // Ended after radiomux (E2ETest's TearDown): nothing of radiomux waits on it then.
    StalledFileSystem mStalled;
};

// No radiomux yet: the test starts it when the bus is gone.
class E2ENoBusAtStartTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    // Waits, bounded, for the end of radiomux started at started: its status (-1 while it
    // still runs); the time from the start to the end goes to the figure named.
    int waitEnd(Clock::time_point started, int boundMs, char const* figure)
    {
        int const status = mSystem.radiomux().waitExit(boundMs);
        long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        std::printf("figure %s %lld\n", figure, ms);
        return status;
    }

    // radiomux ended as on a lost bus, saying on standard output and in the system log
    // that it had no bus at start.
    void expectEndedWithoutBus(int status)
    {
        EXPECT_EQ(status, 1) << mSystem.radiomux().output();
        std::string const output = mSystem.radiomux().output();
        EXPECT_NE(output.find("radiomux: no D-Bus session bus connection at start (0x90000005), the process ends\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(slogSeverity(mSystem.syslog(), "no D-Bus session bus connection at start (0x90000005)"), kCritical)
            << mSystem.syslog();
    }
};

// The bus daemon is there when radiomux starts but stopped (SIGSTOP): the kernel takes
// radiomux's connection into the daemon's backlog, and nothing answers it.
class E2EStalledBusAtStartTest : public E2ENoBusAtStartTest {
protected:
    // radiomux started without asking the bus about it: a stopped bus answers nothing.
    bool launchRadiomux()
    {
        return mSystem.radiomux().start(std::string(RADIOMUX_BINARY_DIR) + "/app/radiomux", mSystem.root(), {});
    }

    // Connections made to the bus's socket that the daemon has not taken yet: the kernel
    // lists each with the socket's path and no inode of its own until it is accepted.
    int connectionsWaitingForTheBus()
    {
        std::string const address = mSystem.busAddress();
        size_t const at = address.find("path=");
        if (at == std::string::npos) {
            return 0;
        }
        std::string const path = address.substr(at + 5, address.find(',', at) - at - 5);
        std::ifstream table("/proc/net/unix");
        std::string line;
        int waiting = 0;
        while (std::getline(table, line)) {
            char num[32];
            unsigned long refs = 0, protocol = 0, flags = 0, inode = 0;
            unsigned int type = 0, state = 0;
            char name[4096] = "";
            if (std::sscanf(line.c_str(), "%31s %lx %lx %lx %x %x %lu %4095s", num, &refs, &protocol, &flags, &type,
                            &state, &inode, name) == 8 &&
                path == name && inode == 0 && (flags & kListening) == 0) {
                ++waiting;
            }
        }
        return waiting;
    }

    // The kernel's mark of a listening socket in that table.
    static constexpr unsigned long kListening = 0x10000;
};

// Where the named session bus is a listener of the test's own whose backlog is full, the
// kernel holds radiomux's blocking connect() itself, before the bus could answer anything.
struct FullListenerCase {
    char const* name;
    int family; // AF_UNIX or AF_INET
};

void PrintTo(FullListenerCase const& c, std::ostream* os)
{
    *os << c.name;
}

class E2EFullListenerAtStartTest : public E2EStalledBusAtStartTest,
                                   public ::testing::WithParamInterface<FullListenerCase> {
protected:
    void TearDown() override
    {
        // radiomux ends first: closing the listener under its held connect() would let it go on.
        E2EStalledBusAtStartTest::TearDown();
        for (int fd : mSockets) {
            (void)::close(fd);
        }
    }

    // The address of a listener that takes no connection now; "" when it cannot be made.
    std::string fullListener() { return GetParam().family == AF_UNIX ? fullUnixListener() : fullTcpListener(); }

private:
    std::unique_ptr<FullListenQueue> mFillers;

    int keep(int fd)
    {
        if (fd >= 0) {
            mSockets.push_back(fd);
        }
        return fd;
    }

    // A unix listener with no backlog, filled until a connection that does not wait is refused.
    std::string fullUnixListener()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const path = mSystem.root() + "/full-bus";
        if (path.size() >= sizeof address.sun_path) {
            return "";
        }
        (void)std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        auto const* const named = reinterpret_cast<sockaddr const*>(&address);
        int const listener = keep(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener < 0 || ::bind(listener, named, sizeof address) != 0 || ::listen(listener, 0) != 0) {
            return "";
        }
        mFillers.reset(new FullListenQueue(path));
        return mFillers->full() ? "unix:path=" + path : "";
    }

    // A loopback TCP listener with no backlog, holding one connection it never accepts:
    // the kernel drops every further connection's first segment, and connect() retries
    // for minutes.
    std::string fullTcpListener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* const named = reinterpret_cast<sockaddr*>(&address);
        int const listener = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener < 0 || ::bind(listener, named, size) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, named, &size) != 0) {
            return "";
        }
        int const filler = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (filler < 0 || ::connect(filler, named, size) != 0) {
            return "";
        }
        // The filler is in the accept queue once the listener has taken its last segment;
        // a listener's own state reports that queue's length and limit.
        bool const full = testsupport::eventually([&] {
            tcp_info info{};
            socklen_t infoSize = sizeof info;
            return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 &&
                   info.tcpi_unacked > info.tcpi_sacked;
        });
        return full ? "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(address.sin_port)) + ",family=ipv4" : "";
    }

    std::vector<int> mSockets;
};

} // namespace

TEST_F(E2ELostBusTest, LostBusIsSaidTheStationListWrittenAndTheProcessEnds)
{
    // What is in the file now is not what the loss writes.
    ASSERT_EQ(::unlink(mListFile.c_str()) == 0 || errno == ENOENT, true);

    int const status = loseBus("bus_loss_to_exit_ms");
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs << " ms after the bus was lost\n"
                          << mSystem.radiomux().output();
    // An exit status of its own, not a signal.
    EXPECT_EQ(status, 1) << mSystem.radiomux().output();

    std::string const output = mSystem.radiomux().output();
    EXPECT_NE(output.find(kLostLine), std::string::npos) << output;
    EXPECT_NE(output.find("radiomux: station-list file written\n"), std::string::npos) << output;
    EXPECT_NE(mSystem.syslog().find(kLostSlog), std::string::npos) << mSystem.syslog();
    // The file as "shutdown" writes it: the device's whole list.
    std::string const file = readFile(mListFile);
    EXPECT_EQ(file.rfind("{\"stations\":[", 0), 0u) << file;
    for (char const* name : {"BBC Radio 1", "BBC Radio 4", "Absolute Radio"}) {
        EXPECT_NE(file.find(name), std::string::npos) << name;
    }
    // The status file stays the business of "shutdown".
    EXPECT_EQ(readFile(mSystem.root() + "/dev/tuner/status/dab"), "");
}

TEST_F(E2ELostBusTest, ProcessEndsWhileTheStationEngineWaitsOnAStoppedDevice)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kDabAppBus, true));
    EXPECT_EQ(mSystem.bus().invoke(E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}").result, kSuccess);
    // A device that takes requests and never answers them.
    ASSERT_EQ(::kill(mSystem.dabsim().pid(), SIGSTOP), 0);
    mDabsimStopped = true;
    // A knob turn tunes on the timer thread, under the station engine's section: the
    // "preStartTune" signal leaves just before the request that now never returns.
    // The subscription is confirmed on the dispatcher thread; turns go until one is taken.
    mSystem.bus().clearSignals();
    bool held = false;
    for (int i = 0; i < 50 && !held; ++i) {
        ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":1}"));
        held = mSystem.bus().waitSignal("preStartTune", "", 500);
    }
    ASSERT_TRUE(held) << mSystem.radiomux().output();

    int const status = loseBus("bus_loss_to_exit_ms_engine_held");
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs << " ms after the bus was lost\n"
                          << mSystem.radiomux().output();
    EXPECT_EQ(status, 1) << mSystem.radiomux().output();
    std::string const output = mSystem.radiomux().output();
    EXPECT_NE(output.find(kLostLine), std::string::npos) << output;
    EXPECT_NE(output.find("radiomux: the station engine is busy, the station-list file is not written\n"),
              std::string::npos)
        << output;
    EXPECT_NE(mSystem.syslog().find(kLostSlog), std::string::npos) << mSystem.syslog();
}

TEST_F(E2ELostBusStalledOutputTest, ProcessEndsAndTheStationListIsWrittenWhileStandardOutputIsFull)
{
    ASSERT_EQ(::unlink(mListFile.c_str()) == 0 || errno == ENOENT, true);
    ASSERT_TRUE(fillPipe());

    int const status = loseBus("bus_loss_to_exit_ms_stdout_full");
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs
                          << " ms after the bus was lost, with its standard output full\n"
                          << mSystem.radiomux().output();
    EXPECT_EQ(status, 1) << mSystem.radiomux().output();
    // Written before anything is said, so the full pipe cannot keep it from the disk.
    std::string const file = readFile(mListFile);
    EXPECT_EQ(file.rfind("{\"stations\":[", 0), 0u) << file;
    EXPECT_NE(file.find("BBC Radio 4"), std::string::npos) << file;
    // The system log does not wait on standard output.
    EXPECT_EQ(slogSeverity(mSystem.syslog(), kLostSlog), kCritical) << mSystem.syslog();
}

// The end itself held past its bound: the file system of the station-list file stops
// answering (a stalled file server), so the write of the file never returns. The watchdog
// ends the process, and the system log hears of the loss all the same, a stream logger too.
TEST_F(E2ELostBusStalledDiskTest, LossReachesTheSystemLogWhenTheEndIsHeldPastItsBound)
{
    ASSERT_TRUE(mStalled.mount(mSystem.radiomux().pid(), mSystem.root() + "/usr/var/dab"));

    int const status = loseBus("bus_loss_to_exit_ms_end_held");
    ASSERT_NE(status, -1) << "radiomux still runs " << kExitBoundMs << " ms after the bus was lost, with its end held\n"
                          << mSystem.radiomux().output();
    EXPECT_EQ(status, 1) << mSystem.radiomux().output();
    // The watchdog's own line: the end never came to its own.
    std::string const ended = std::string(kLostSlog) + ", ended at the 900 ms bound with status 1";
    EXPECT_EQ(slogSeverity(mSystem.syslog(), ended), kCritical) << mSystem.syslog();
    EXPECT_NE(mSystem.radiomux().output().find("radiomux: ending now, the station-list file may be unwritten\n"),
              std::string::npos)
        << mSystem.radiomux().output();
    // As syslog(3) sends a critical line of the user facility to a stream logger.
    bool heard = false;
    for (std::string const& line : mLog->read()) {
        heard = heard || (line.rfind("<10>", 0) == 0 && line.find(" radiomux: pid ") != std::string::npos &&
                          line.find(ended) != std::string::npos);
    }
    EXPECT_TRUE(heard) << "the stream logger did not hear of the loss";
}

// A session bus that does not answer at start is a lost bus: radiomux says so and ends,
// instead of running on with no service on any bus.
TEST_F(E2ENoBusAtStartTest, ProcessEndsWhenTheBusIsNotThereAtStart)
{
    mSystem.killBus();
    auto const started = Clock::now();
    // It never comes onto the bus; the wait ends when radiomux ends.
    ASSERT_FALSE(mSystem.startRadiomux({}));
    int const status = waitEnd(started, kExitBoundMs, "no_bus_at_start_to_exit_ms");
    ASSERT_NE(status, -1) << "radiomux still runs without a bus\n" << mSystem.radiomux().output();
    expectEndedWithoutBus(status);
}

// A bus that takes the connection and never answers it counts as lost: radiomux ends
// within the bound of a connection being made, as it does without a bus.
TEST_F(E2EStalledBusAtStartTest, ProcessEndsWhenTheBusTakesTheConnectionAndNeverAnswers)
{
    ASSERT_TRUE(mSystem.stallBus());
    auto const started = Clock::now();
    ASSERT_TRUE(launchRadiomux());
    int const status = waitEnd(started, kStalledExitBoundMs, "stalled_bus_at_start_to_exit_ms");
    ASSERT_NE(status, -1) << "radiomux still runs " << kStalledExitBoundMs
                          << " ms after it started against a bus that never answers\n"
                          << mSystem.radiomux().output();
    expectEndedWithoutBus(status);
}

// The bound of the first start counts from launch, whatever holds it: a connect() the
// kernel holds because the listener's backlog is full ends the process like a bus that
// never answers.
TEST_P(E2EFullListenerAtStartTest, ProcessEndsWhenItsConnectToTheBusIsHeld)
{
    std::string const address = fullListener();
    ASSERT_FALSE(address.empty()) << std::strerror(errno);
    mSystem.radiomux().setBusAddress(address);
    auto const started = Clock::now();
    ASSERT_TRUE(launchRadiomux());
    int const status = waitEnd(started, kStalledExitBoundMs,
                               (std::string("full_listener_at_start_to_exit_ms_") + GetParam().name).c_str());
    ASSERT_NE(status, -1) << "radiomux still runs " << kStalledExitBoundMs << " ms after it started against " << address
                          << ", a listener whose backlog is full\n"
                          << mSystem.radiomux().output();
    expectEndedWithoutBus(status);
}

INSTANTIATE_TEST_SUITE_P(Listeners, E2EFullListenerAtStartTest,
                         ::testing::Values(FullListenerCase{"unix", AF_UNIX}, FullListenerCase{"tcp", AF_INET}),
                         [](::testing::TestParamInfo<FullListenerCase> const& info) { return info.param.name; });

// A bus that is only slow at start, well within that bound: radiomux comes up and answers.
TEST_F(E2EStalledBusAtStartTest, ProcessComesUpWhenTheBusAnswersLate)
{
    ASSERT_TRUE(mSystem.stallBus());
    ASSERT_TRUE(launchRadiomux());
    ASSERT_TRUE(testsupport::eventually([&] { return connectionsWaitingForTheBus() > 0; }))
        << "radiomux never connected to the bus\n"
        << mSystem.radiomux().output();
    // The time the bus stays stopped is what this test is about.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    mSystem.resumeBus();

    ASSERT_TRUE(mSystem.waitRadiomuxOnBus()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    EXPECT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    EXPECT_TRUE(mSystem.radiomux().running()) << mSystem.radiomux().output();
}
