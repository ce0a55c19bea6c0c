// The trace thread against a trace server process that goes and comes back:
// the link is made again, the tool steers the process again, and while no
// server is there the thread waits between attempts instead of spinning. A
// server that stops reading holds no tracing thread past the write bound.
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/framework/trace/TraceTestSupport.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceServerProcess.h"

#include "framework/CVQThreadCtrl.h"
#include "framework/trace/CTraceThread.h"
#include "framework/trace/IVQTracePersistence.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_again_CWorker_step("again_CWorker", "step");

std::string const kTool = std::string(RADIOMUX_BINARY_DIR) + "/tools/traceserver/traceserver";

class TraceServerRestartTest : public TraceThreadRootTest {
protected:
    void TearDown() override
    {
        stopThread();
        mFirst.stop();
        mSecond.stop();
        TraceRootTest::TearDown();
    }

    void trace(char const* text)
    {
        CVQTraceScope scope(gsTraceServerScopeDef_again_CWorker_step);
        scope.sendFormattedMessage("%s", text);
    }

    bool connected() const { return mConfig->mpChannel->isConnected(); }

    // Steers the process through the tool: lists its scopes, lifts the silence,
    // sets the worker's filter, and reads a trace line of it back.
    void steerAndTrace(TraceServerProcess& server, char const* text)
    {
        server.send("scopes");
        ASSERT_NE(server.waitFor("again_CWorker_step"), "");
        server.send("silent off");
        server.send("filter again_ 40");
        ASSERT_EQ(server.waitFor("selected "), "selected 1");
        server.send("process");
        ASSERT_NE(server.waitFor("silent=0"), "");
        trace(text);
        std::string const line = server.waitFor(text);
        ASSERT_NE(line, "");
        EXPECT_NE(line.find(" " + std::to_string(getpid()) + " "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(" MSG again_CWorker_step ") + text), std::string::npos) << line;
    }

    TraceServerProcess mFirst;
    TraceServerProcess mSecond;
};

struct RestartCase {
    char const* name;
    std::vector<char const*> args;
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class TraceServerRestart : public TraceServerRestartTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(TraceServerRestart, ThreadWaitsQuietlyAndRejoinsTheServerStartedAgain)
{
    ASSERT_TRUE(mFirst.start(kTool));
    startThread(GetParam().args);
    ASSERT_NE(mFirst.waitFor("connected radiomux"), "");
    ASSERT_NO_FATAL_FAILURE(steerAndTrace(mFirst, "before the restart"));

    // Killed: its sockets stay behind, nobody listening on them. Its input
    // pipe has no reader then: the "quit" of stop() must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::kill(mFirst.pid(), SIGKILL), 0);
    mFirst.stop();
    ASSERT_TRUE(testsupport::eventually([&] { return !connected(); }));
    // Without a server the thread stays, and between its attempts it sleeps:
    // over a few retry intervals it uses a small part of one processor (a
    // thread that tried without pause would use all of it).
    double const cpuBefore = testsupport::threadCpuSeconds(mTid);
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * CTraceThread::kRetryMs));
    double const cpuAfter = testsupport::threadCpuSeconds(mTid);
    double const wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(cpuBefore, 0) << "the trace thread ended with its server";
    ASSERT_GE(cpuAfter, 0) << "the trace thread ended with its server";
    double const cpuMs = (cpuAfter - cpuBefore) * 1000.0;
    EXPECT_LT(cpuMs, wallMs / 4) << "the trace thread spins while no server is there";
    EXPECT_FALSE(connected());

    ASSERT_TRUE(mSecond.start(kTool));
    ASSERT_NE(mSecond.waitFor("connected radiomux"), "");
    ASSERT_NO_FATAL_FAILURE(steerAndTrace(mSecond, "after the restart"));
}

INSTANTIATE_TEST_SUITE_P(Table, TraceServerRestart,
                         ::testing::Values(RestartCase{"WithoutCache", {}},
                                           RestartCase{"WithCache", {"--trccachesize=10"}}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TraceServerRestartTest, ServerAbsentAtStartIsJoinedWhenItComesWithoutACache)
{
    startThread({});
    EXPECT_FALSE(connected());
    ASSERT_TRUE(mFirst.start(kTool));
    ASSERT_NE(mFirst.waitFor("connected radiomux"), "");
    ASSERT_NO_FATAL_FAILURE(steerAndTrace(mFirst, "late but joined"));
}

} // namespace

namespace {

// Threads that trace lines of some size while the link is up, so that the
// socket of a server that reads nothing fills after some thousands of them.
class StallWriters {
public:
    StallWriters(int count, std::function<bool()> const& linked, std::function<void(char const*)> const& trace)
        : mRunning(count)
    {
        for (int i = 0; i < count; ++i) {
            mThreads.emplace_back([this, linked, trace] {
                std::string const text(150, 'w');
                for (int n = 0; n < 1000000 && !mStop.load() && linked(); ++n) {
                    trace(text.c_str());
                }
                if (mRunning.fetch_sub(1) == 1) {
                    mDone.set();
                }
            });
        }
    }
    ~StallWriters()
    {
        mStop.store(true);
        for (std::thread& t : mThreads) {
            t.join();
        }
    }

    // Waits, bounded, until every writer has come back.
    bool waitDone() { return mDone.wait(); }
    int running() const { return mRunning.load(); }

private:
    std::atomic<int> mRunning;
    std::atomic<bool> mStop{false};
    testsupport::Event mDone;
    std::vector<std::thread> mThreads;
};

// Lets a stopped process go on when the test ends, however it ends.
struct ContinueAtEnd {
    pid_t pid;
    ~ContinueAtEnd() { (void)::kill(pid, SIGCONT); }
};

} // namespace

TEST_F(TraceServerRestartTest, StoppedServerHoldsNoWriterAndIsRejoinedWithTheDropsSaidOnceItReads)
{
    ASSERT_TRUE(mFirst.start(kTool));
    startThread({});
    ASSERT_NE(mFirst.waitFor("connected radiomux"), "");
    ASSERT_NO_FATAL_FAILURE(steerAndTrace(mFirst, "before the stop"));
    CVQTraceChannel& channel = *mConfig->mpChannel;

    // Stopped as a paused trace tool would be.
    pid_t const server = mFirst.pid();
    ContinueAtEnd const continueAtEnd{server};
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    {
        StallWriters writers(
            4, [&] { return connected(); }, [&](char const* text) { trace(text); });
        // Every writer comes back: one write runs into the bound, and the
        // writers waiting behind it give their lines up.
        bool const done = writers.waitDone();
        if (!done) {
            (void)::kill(server, SIGCONT); // lets the held writers end
        }
        ASSERT_TRUE(done) << writers.running() << " writers held by the stopped server";
    }
    EXPECT_FALSE(connected());
    EXPECT_NE(slog().find("Error during write(), closing trace device [1]"), std::string::npos) << slog();
    unsigned int const dropped = channel.getDroppedCount();
    EXPECT_GE(dropped, 1u);
    // While it reads nothing the link is not made again, and each line is
    // dropped and counted at once.
    for (int i = 0; i < 5; ++i) {
        trace("while stopped");
    }
    EXPECT_EQ(channel.getDroppedCount(), dropped + 5);
    EXPECT_FALSE(connected());

    // Once it reads again the thread links up by itself and says the count.
    // The server first prints the hundreds of lines its socket held at the
    // stop, more than its output pipe takes: they are read meanwhile, or it
    // would never come to the new link.
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    std::string const said =
        "Trace link restored: " + std::to_string(dropped + 5) + " trace messages dropped while it was down";
    ASSERT_TRUE(testsupport::eventually([&] {
        mFirst.takeOutput();
        return slog().find(said) != std::string::npos;
    })) << slog();
    EXPECT_TRUE(connected());
    EXPECT_EQ(channel.getDroppedCount(), 0u);
    trace("after the stop");
    std::string const line = mFirst.waitFor("after the stop");
    EXPECT_NE(line.find(" MSG again_CWorker_step after the stop"), std::string::npos) << line;
}
