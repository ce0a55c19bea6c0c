// The trace thread's construction registers at the trace server on the
// starting thread: a server that is stopped, its registration socket's queue
// of pending connections full or not, does not hold it, and leaves the channel
// unlinked for the thread's later attempts.
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/framework/trace/TraceTestSupport.h"
#include "tests/support/FullListenQueue.h"
#include "tests/support/TraceServerProcess.h"

#include "framework/trace/CTraceThread.h"
#include "framework/trace/IVQTracePersistence.h"

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string const kTool = std::string(RADIOMUX_BINARY_DIR) + "/tools/traceserver/traceserver";

struct StopCase {
    char const* name;
    bool fullQueue;
};

void PrintTo(StopCase const& c, std::ostream* os)
{
    *os << c.name;
}

// Lets a stopped process go on when the test ends, however it ends.
struct ContinueAtEnd {
    pid_t pid;
    ~ContinueAtEnd() { (void)::kill(pid, SIGCONT); }
};

class TraceStartTest : public TraceRootTest, public ::testing::WithParamInterface<StopCase> {};

} // namespace

TEST_P(TraceStartTest, StoppedServerHoldsNoConstructionAndLeavesTheChannelUnlinked)
{
    TraceServerProcess server;
    ASSERT_TRUE(server.start(kTool));
    ContinueAtEnd const continueAtEnd{server.pid()};
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::unique_ptr<testsupport::FullListenQueue> queue;
    if (GetParam().fullQueue) {
        queue = std::make_unique<testsupport::FullListenQueue>(devicePath("register"));
        ASSERT_TRUE(queue->full());
    }

    std::vector<char const*> args{"radiomux"};
    CTraceThread::CVQConfig const config(int(args.size()), const_cast<char**>(args.data()), "radiomux",
                                         CVQNullTracePersistence::sInstance);
    std::unique_ptr<CTraceThread> thread;
    testsupport::Event made;
    std::thread starter([&] {
        thread = std::make_unique<CTraceThread>(config);
        made.set();
    });
    bool const returned = made.wait();
    if (!returned) {
        // The server takes the queued connections, so the held open goes on.
        (void)::kill(server.pid(), SIGCONT);
    }
    starter.join();
    EXPECT_TRUE(returned) << "the construction waited on the stopped server";
    EXPECT_FALSE(config.mpChannel->isConnected());
    thread.reset();
    delete config.mpChannel;
}

INSTANTIATE_TEST_SUITE_P(Table, TraceStartTest,
                         ::testing::Values(StopCase{"Stopped", false}, StopCase{"StoppedWithFullQueue", true}),
                         [](::testing::TestParamInfo<StopCase> const& info) { return std::string(info.param.name); });
