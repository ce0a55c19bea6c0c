// radiomux cannot live without the session bus: when the bus daemon dies it says so on
// standard output and in the system log, writes the station-list file as "shutdown"
// does when the station engine is free, and ends with a non-zero status, so that the
// system starts it again. It ends also while another thread holds the station engine
// and waits on a device that never answers.
#include "tests/e2e/E2EFixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;
using testsupport::readFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kLostLine = "radiomux: the D-Bus session bus connection is lost, the process ends\n";
constexpr char const* kLostSlog = "D-Bus session bus connection lost";
// Far more than the process needs; only a hang fails it.
constexpr int kExitBoundMs = 5000;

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
