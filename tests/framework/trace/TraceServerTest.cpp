// The trace framework against the trace server tool running as a process.
#include "tests/framework/trace/TraceTestSupport.h"
#include "tests/support/TraceServerProcess.h"

#include "framework/CVQThreadCtrl.h"
#include "framework/trace/CTraceThread.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "framework/trace/IVQTracePersistence.h"

#include <chrono>
#include <sstream>
#include <unistd.h>

namespace {

// The tool lists this scope as live_CWorker_step, the two texts joined by an underscore. The
// filter test counts on it being the one scope whose name begins with live_.
CVQTraceScopeDef gsTraceServerScopeDef_live_CWorker_step("live_CWorker", "step");

std::string const kTool = std::string(RADIOMUX_BINARY_DIR) + "/tools/traceserver/traceserver";

} // namespace

// One start of the server tool and the answer expected from the registration: 0 when the link is
// made, -2 when the server's version is refused.
struct GateCase {
    std::vector<std::string> args;
    int result;
    char const* logged; // system-log text, or null
};

class VersionGateTest : public TraceRootTest, public ::testing::WithParamInterface<GateCase> {};

// The server must be running before the registration, which otherwise ends with -1 as in
// NoDeviceMeansNoServer. The channel has to be linked exactly when the result is 0, so a refused
// server may not leave a half-open link behind.
TEST_P(VersionGateTest, RegistrationAcceptsOrRefusesTheServerVersion)
{
    TraceServerProcess server;
    ASSERT_TRUE(server.start(kTool, GetParam().args));
    CVQTraceChannel channel("radiomux");
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    helper.setProcessName("radiomux");
    helper.setChannel(&channel);
    EXPECT_EQ(helper.requestRegister2(), GetParam().result);
    EXPECT_EQ(channel.isConnected(), GetParam().result == 0);
    if (GetParam().result == 0) {
        EXPECT_NE(server.waitFor("connected radiomux"), "");
    }
    if (GetParam().logged != nullptr) {
        // The leading " 2 " belongs to the searched text, so the message counts only where that
        // field stands right before it.
        EXPECT_NE(slog().find(std::string(" 2 ") + GetParam().logged), std::string::npos) << slog();
    }
    channel.disconnect();
}

// The application requires 1.8.0. A lower minor number (1.7.3) and a higher major number (2.0.0)
// are refused, a higher minor number (1.9.0) is accepted. 0.0.7 and a server started with
// --fail-version are accepted too, so the gate is no plain "at least 1.8.0".
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionGateTest,
    ::testing::Values(GateCase{{"--version=1.7.3"}, -2, "pid "}, GateCase{{"--version=2.0.0"}, -2, nullptr},
                      GateCase{{"--version=1.8.0"}, 0, nullptr}, GateCase{{"--version=1.9.0"}, 0, nullptr},
                      GateCase{{"--version=0.0.7"}, 0, nullptr}, GateCase{{"--fail-version"}, 0, nullptr}));

TEST_F(TraceRootTest, RefusalNamesBothVersionsInTheSystemLog)
{
    TraceServerProcess server;
    ASSERT_TRUE(server.start(kTool, {"--version=1.7.3"}));
    CVQTraceChannel channel("radiomux");
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    helper.setProcessName("radiomux");
    helper.setChannel(&channel);
    EXPECT_EQ(helper.requestRegister2(), -2);
    EXPECT_NE(slog().find(" 2 pid " + std::to_string(getpid()) +
                          ": Cannot use trace server: version is '1.7.3', app requires '1.8.0'."),
              std::string::npos)
        << slog();
}

// The root has its device directory but no server has put anything in it. The result -1 keeps
// "nobody there" apart from the -2 of a refused version.
TEST_F(TraceRootTest, NoDeviceMeansNoServer)
{
    CVQTraceChannel channel("radiomux");
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    helper.setProcessName("radiomux");
    helper.setChannel(&channel);
    EXPECT_EQ(helper.requestRegister2(), -1);
}

// A live trace thread steered by the tool.
class TraceThreadTest : public TraceThreadRootTest {
protected:
    // The thread is joined while its server still runs, and the root directory goes last, when
    // neither of them uses it any more.
    void TearDown() override
    {
        stopThread();
        mServer.stop();
        TraceRootTest::TearDown();
    }

    void trace(char const* text)
    {
        CVQTraceScope scope(gsTraceServerScopeDef_live_CWorker_step);
        // The text is passed as an argument and not as the format, so a percent sign in it is
        // traced as it stands.
        scope.sendFormattedMessage("%s", text);
    }

    TraceServerProcess mServer;
};

TEST_F(TraceThreadTest, ToolListsScopesSetsFiltersByPrefixAndReadsTraces)
{
    ASSERT_TRUE(mServer.start(kTool));
    startThread({});
    ASSERT_NE(mServer.waitFor("connected radiomux"), "");
    mServer.send("scopes");
    ASSERT_NE(mServer.waitFor("live_CWorker_step"), "");
    mServer.send("filter live_ 46");
    ASSERT_EQ(mServer.waitFor("selected "), "selected 1");
    mServer.send("silent off");
    // The answer to "process" shows that the silence is lifted in this process. Tracing before it
    // has come could lose the line.
    mServer.send("process");
    ASSERT_NE(mServer.waitFor("silent=0"), "");
    trace("hello from the worker");
    std::string const line = mServer.waitFor("hello from the worker");
    ASSERT_NE(line, "");
    EXPECT_NE(line.find(" " + std::to_string(getpid()) + " "), std::string::npos);
    EXPECT_NE(line.find(" MSG live_CWorker_step hello from the worker"), std::string::npos) << line;
}

TEST_F(TraceThreadTest, ToolListsAndCallsCallbacks)
{
    ASSERT_TRUE(mServer.start(kTool));
    startThread({});
    ASSERT_NE(mServer.waitFor("connected radiomux"), "");
    mServer.send("callbacks");
    std::string const listed = mServer.waitFor("CVQTraceHelper_storePersistent");
    ASSERT_NE(listed, "");
    // "callback <pid> <index> <name> ..."
    std::istringstream fields(listed);
    std::string word;
    std::string pid;
    std::string index;
    // The index is taken from the listing and not written down here, so the test holds wherever
    // the callback stands in the table.
    fields >> word >> pid >> index;
    mServer.send("call " + index + " 5");
    std::string const result = mServer.waitFor("result ");
    EXPECT_EQ(result, "result " + pid + " " + index + " 1 0"); // token 1, result 0
}

TEST_F(TraceThreadTest, LateServerGetsTheCachedFramesFirstAndInOrder)
{
    std::string const file = mRoot + "/tp.txt";
    // The file lifts the silence and sets the filter without a tool, since the first two lines are
    // traced before any server runs.
    std::ofstream(file) << "VQTracePersistence 1.1.0\nlive_ 40 01\n";
    std::string const option = "--tp=" + file;
    startThread({"--trccachesize=10", option.c_str()});
    trace("cached one");
    trace("cached two");
    ASSERT_TRUE(mServer.start(kTool));
    std::string const first = mServer.waitFor("cached one");
    ASSERT_NE(first, "");
    std::string const second = mServer.waitFor("cached two");
    ASSERT_NE(second, "");
    // Traced only once both cached lines are back, so it cannot be mistaken for part of the cache.
    trace("live three");
    EXPECT_NE(mServer.waitFor("live three"), "");
}
