// radiomux cannot live without the session bus: when the bus daemon dies it writes the
// station-list file as "shutdown" does when the station engine is free, says the loss on
// standard output and in the system log, and ends with a non-zero status, so that the
// system starts it again. It ends also while another thread holds the station engine
// and waits on a device that never answers, and while its standard output is a pipe
// nobody reads. A bus that is not there at start counts as lost.
#include "tests/e2e/E2EFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::HeadUnitClient;
using testsupport::readFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kLostLine = "radiomux: the D-Bus session bus connection is lost, the process ends\n";
constexpr char const* kLostSlog = "D-Bus session bus connection lost";
constexpr int kCritical = 1;
// Far more than the process needs; only a hang fails it.
constexpr int kExitBoundMs = 5000;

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
        ASSERT_EQ(::pipe2(mPipe, O_CLOEXEC), 0);
        ASSERT_GT(::fcntl(mPipe[1], F_SETPIPE_SZ, 1024 * 1024), 0);
        mSystem.radiomux().setStdout(mPipe[1]);
        E2ELostBusTest::SetUp();
    }

    void TearDown() override
    {
        E2ELostBusTest::TearDown();
        for (int fd : mPipe) {
            if (fd >= 0) {
                (void)::close(fd);
            }
        }
    }

    // Fills the pipe to its last byte; radiomux's next write to standard output blocks.
    // The test writes through a description of its own: making radiomux's shared one
    // non-blocking would change what is tested.
    bool fillPipe()
    {
        int const fd = ::open(("/proc/self/fd/" + std::to_string(mPipe[1])).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        static char const kChunk[4096] = {};
        // Big writes while whole pages are free, then single bytes into the last page.
        for (size_t size : {sizeof kChunk, size_t{1}}) {
            while (::write(fd, kChunk, size) > 0) {
            }
        }
        bool const full = errno == EAGAIN;
        (void)::close(fd);
        return full;
    }

    int mPipe[2] = {-1, -1};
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

// A session bus that does not answer at start is a lost bus: radiomux says so and ends,
// instead of running on with no service on any bus.
TEST_F(E2ENoBusAtStartTest, ProcessEndsWhenTheBusIsNotThereAtStart)
{
    mSystem.killBus();
    auto const started = Clock::now();
    // It never comes onto the bus; the wait ends when radiomux ends.
    ASSERT_FALSE(mSystem.startRadiomux({}));
    int const status = mSystem.radiomux().waitExit(kExitBoundMs);
    long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf("figure no_bus_at_start_to_exit_ms %lld\n", ms);
    ASSERT_NE(status, -1) << "radiomux still runs without a bus\n" << mSystem.radiomux().output();
    EXPECT_EQ(status, 1) << mSystem.radiomux().output();

    std::string const output = mSystem.radiomux().output();
    EXPECT_NE(output.find("radiomux: no D-Bus session bus connection at start (0x90000005), the process ends\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(slogSeverity(mSystem.syslog(), "no D-Bus session bus connection at start (0x90000005)"), kCritical)
        << mSystem.syslog();
}
