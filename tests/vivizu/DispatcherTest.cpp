// The poll loop on its own: time-outs, watches, command submission and the wake-up pipe.
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "tests/support/Eventually.h"
#include "tests/vivizu/BusTest.h"
#include "vivizu/Command.h"
#include "vivizu/Dispatcher.h"

using namespace vivizu;

namespace {

// Runs a Dispatcher in two ways: by hand, one dispatch() per pass on the test's own thread, and as
// a started thread that takes submitted commands. The helper time-outs and watches register in
// their constructors, unregister in their destructors and append themselves to a vector owned by
// the test, whose size tells how many handlers ran. Tests with a running thread record into Events
// and wait on it before they look. The last group goes through the public VIVIZU calls with
// callbacks slower than a set limit, then reads the log file after shutdown.
class TestTimeout : public Timeout {
public:
    TestTimeout(Dispatcher& dispatcher, int interval, std::vector<TestTimeout*>& fired)
        : Timeout(interval, true, true), mDispatcher(dispatcher), mFired(fired)
    {
        // Added once the base and both references are set. The destructor calls the dispatcher
        // again, so the dispatcher must outlive the time-out.
        mDispatcher.addTimeout(this);
    }
    ~TestTimeout() override { mDispatcher.removeTimeout(this); }
    bool handle() override
    {
        // Recorded before onFire runs. The tests delete recorded objects, so entries may dangle
        // and serve only for counting.
        mFired.push_back(this);
        if (onFire) {
            onFire();
        }
        return true;
    }
    std::function<void()> onFire;

private:
    Dispatcher& mDispatcher;
    std::vector<TestTimeout*>& mFired;
};

TEST(VivizuDispatcher, TimeOutRemovedByAnEarlierHandlerIsNotFired)
{
    Dispatcher dispatcher;
    std::vector<TestTimeout*> fired;
    auto* first = new TestTimeout(dispatcher, 0, fired);
    auto* second = new TestTimeout(dispatcher, 0, fired);
    // Whichever fires first deletes the other; libdbus does the same through its callbacks.
    first->onFire = [&] {
        // The running callback belongs to first, so deleting second does not destroy the function
        // that is executing.
        delete second;
        second = nullptr;
    };
    second->onFire = [&] {
        delete first;
        first = nullptr;
    };
    // Both intervals are 0, so both are due in this one pass and the loop still has the second in
    // hand when its object is deleted.
    dispatcher.dispatch();
    ASSERT_EQ(fired.size(), 1u);
    // One of the two pointers was set to null by the handler that ran, and deleting null does
    // nothing, so these lines fit either firing order.
    delete first;
    delete second;
}

TEST(VivizuDispatcher, RepeatingTimeOutIsReArmedBeforeItsHandlerRuns)
{
    Dispatcher dispatcher;
    std::vector<TestTimeout*> fired;
    TestTimeout timeout(dispatcher, 0, fired);
    // Were the time-out re-armed after its handler, that could undo this switch-off, and
    // isEnabled() below would be true.
    timeout.onFire = [&] { timeout.enabled(false); };
    dispatcher.dispatch();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_FALSE(timeout.isEnabled());
    // A disabled time-out does not fire; a byte in the wake-up pipe ends the poll at once.
    ASSERT_EQ(dispatcher.wakePipe().write("\0", 1), 1);
    dispatcher.dispatch();
    EXPECT_EQ(fired.size(), 1u);
}

class TestWatch : public Watch {
public:
    TestWatch(Dispatcher& dispatcher, int fd, std::vector<TestWatch*>& handled)
        : Watch(1, true), mDispatcher(dispatcher), mHandled(handled)
    {
        // The descriptor is set before addWatch, so the dispatcher never holds this watch without
        // one.
        mFd = fd;
        mDispatcher.addWatch(this);
    }
    ~TestWatch() override { mDispatcher.removeWatch(this); }
    bool handle(unsigned int) override
    {
        mHandled.push_back(this);
        if (onHandle) {
            onHandle();
        }
        return true;
    }
    std::function<void()> onHandle;

private:
    Dispatcher& mDispatcher;
    std::vector<TestWatch*>& mHandled;
};

TEST(VivizuDispatcher, WatchRemovedByAnEarlierHandlerIsNotHandled)
{
    Dispatcher dispatcher;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nobody reads this byte, so the read end stays ready for both watches through the whole pass.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    std::vector<TestWatch*> handled;
    // Two watches on one descriptor, as libdbus keeps for a socket.
    auto* first = new TestWatch(dispatcher, fds[0], handled);
    auto* second = new TestWatch(dispatcher, fds[0], handled);
    first->onHandle = [&] {
        delete second;
        second = nullptr;
    };
    second->onHandle = [&] {
        delete first;
        first = nullptr;
    };
    dispatcher.dispatch();
    // A failed EXPECT lets the test continue, so the deletes and closes below still run.
    EXPECT_EQ(handled.size(), 1u);
    delete first;
    delete second;
    close(fds[0]);
    close(fds[1]);
}

// Running and cancelling leave different notes, so a test can tell how a command ended.
class NoteCommand : public BaseCommand {
public:
    explicit NoteCommand(vivizutest::Events& events) : mEvents(events) {}
    void execute(Dispatcher&) override { mEvents.add(vivizutest::note("ran")); }
    void cancel(Dispatcher&) override { mEvents.add(vivizutest::note("cancelled")); }

private:
    vivizutest::Events& mEvents;
};

// Holds the loop in a time-out handler, outside any batch of commands, until released.
class GateTimeout : public Timeout {
public:
    GateTimeout() : Timeout(0, false, true) {}
    bool handle() override
    {
        // Switched off before waiting so that it cannot come due again: a second set_value on the
        // same promise would throw.
        enabled(false);
        mEntered.set_value();
        mReleased.get_future().wait();
        return true;
    }
    // The limit turns a handler that never runs into a failed assertion instead of a hang.
    bool waitEntered() { return mEnteredFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
    void release() { mReleased.set_value(); }

private:
    std::promise<void> mEntered;
    // Must stay declared after mEntered, as members are initialised in that order and this one is
    // made from it.
    std::future<void> mEnteredFuture = mEntered.get_future();
    std::promise<void> mReleased;
};

// Time-outs belong to the loop's thread: this one is added there.
class AddTimeoutCommand : public BaseCommand {
public:
    explicit AddTimeoutCommand(Timeout& timeout) : mTimeout(timeout) {}
    // Only the address is passed on, so the time-out must live until it is removed from the
    // dispatcher.
    void execute(Dispatcher& dispatcher) override { dispatcher.addTimeout(&mTimeout); }

private:
    Timeout& mTimeout;
};

TEST(VivizuDispatcher, SubmissionNeedsARunningThreadAndQueuedCommandsAreCancelledAtTheEnd)
{
    vivizutest::Events events;
    auto dispatcher = std::make_unique<Dispatcher>();
    // Lives on the stack, so a refused submission has to leave the command with its caller.
    NoteCommand early(events);
    EXPECT_EQ(dispatcher->submitCommand(&early), 0u);
    EXPECT_EQ(dispatcher->submitCommand(nullptr), 0u);

    ASSERT_EQ(dispatcher->start(true), 0u);
    VIVIZU_tHandle const a = dispatcher->submitCommand(new NoteCommand(events));
    VIVIZU_tHandle const b = dispatcher->submitCommand(new NoteCommand(events));
    EXPECT_NE(a, 0u);
    // Nothing else submits between the two calls, so the handles are neighbours: if a is 7, b is
    // 8.
    EXPECT_EQ(b, a + 1);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.at(1).kind, "ran");

    // A command queued on a dispatcher that was stopped while its thread still runs is
    // cancelled when the dispatcher is destroyed. The thread is held in a handler so that
    // the command is queued before the thread ends (afterwards it would be refused) and
    // after the last batch of commands.
    GateTimeout gate;
    ASSERT_NE(dispatcher->submitCommand(new AddTimeoutCommand(gate)), 0u);
    ASSERT_TRUE(gate.waitEntered());
    dispatcher->stop();
    EXPECT_NE(dispatcher->submitCommand(new NoteCommand(events)), 0u);
    gate.release();
    EXPECT_EQ(dispatcher->wait(-1), 0);
    EXPECT_EQ(dispatcher->submitCommand(&early), 0u);
    // The loop's thread has ended, so removing from this thread races with nothing, and the
    // dispatcher keeps no pointer to the local gate.
    dispatcher->removeTimeout(&gate);
    // Still two notes: the end of the thread neither ran nor cancelled the queued command. The
    // destructor adds the third.
    EXPECT_EQ(events.size(), 2u);
    dispatcher.reset();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.at(2).kind, "cancelled");
}

TEST(VivizuDispatcher, AStrayWakeByteIsTakenInsteadOfSpinningOnIt)
{
    Dispatcher dispatcher;
    ASSERT_EQ(dispatcher.start(true), 0u);
    // As if a read had failed: a byte in the pipe with no command behind it.
    ASSERT_EQ(dispatcher.wakePipe().write("\0", 1), 1);
    pollfd pfd{dispatcher.wakePipe().getReadFd(), POLLIN, 0};
    (void)testsupport::eventually([&] { return poll(&pfd, 1, 0) <= 0; }, 5000, 1);
    // The wait above also stops on a poll error, which is -1. Requiring exactly 0 here means the
    // pipe was polled properly and is empty.
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    // Commands still run afterwards.
    vivizutest::Events events;
    ASSERT_NE(dispatcher.submitCommand(new NoteCommand(events)), 0u);
    EXPECT_TRUE(events.waitFor(1));
}

// A file that cannot be opened gives an empty string, so a log that was never created counts as
// one with no lines.
std::string readFile(std::string const& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void slowHandler(VIVIZU_tRequestContext request, char const*, char const*, int, void*)
{
    // The handler's own duration is what is under test here.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // The answer needs the context, so it comes before the release.
    VIVIZU_asyncReturnResult(request, nullptr, nullptr, nullptr);
    VIVIZU_freeReqContext(request);
}

void slowSignal(char const*, char const*, void* events)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    static_cast<vivizutest::Events*>(events)->add(vivizutest::note("signal"));
}

void slowOwner(char const*, char const*, char const*, void* events)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    static_cast<vivizutest::Events*>(events)->add(vivizutest::note("owner"));
}

struct LimitCase {
    char const* limit; // null: unset
    bool logged;
};

class SlowHandlerTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SlowHandlerTest, SlowHandlersAreReportedInTheSystemLog)
{
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    std::string const log = daemon.directory() + "/slog";
    setenv("VQ_SLOG_FILE", log.c_str(), 1);
    if (GetParam().limit != nullptr) {
        setenv("VIVIZU_MAX_DISPATCH_PROC_TIME_MSEC", GetParam().limit, 1);
    } else {
        // The environment lasts for the whole process, so a limit set by an earlier case would
        // otherwise still apply.
        unsetenv("VIVIZU_MAX_DISPATCH_PROC_TIME_MSEC");
    }
    ASSERT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
    VIVIZU_tConnection conn = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &conn), VIVIZU_ERR_OK);
    vivizutest::Events events;
    VIVIZU_tSubscription s = nullptr;
    // Subscribed before the service is registered, because taking the name is the owner change
    // that calls slowOwner.
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(conn, "com.kestro.Slow", &slowOwner, &events, &s), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_subscribe(conn, "/com/kestro/Slow", "tick", &slowSignal, &events, &s), VIVIZU_ERR_OK);
    VIVIZU_tRegistration registration = nullptr;
    ASSERT_EQ(VIVIZU_registerService(conn, "com.kestro.Slow", nullptr, 0, &slowHandler, nullptr, &registration),
              VIVIZU_ERR_OK);
    VIVIZU_tResponse* response = nullptr;
    ASSERT_EQ(VIVIZU_invoke(conn, "com.kestro.Slow", nullptr, "slowOne", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_OK);
    VIVIZU_freeResponse(response);
    ASSERT_EQ(VIVIZU_emit(registration, "tick", "{}"), VIVIZU_ERR_OK);
    ASSERT_TRUE(events.waitFor(2));
    // The notes are added while the callbacks still run, so waitFor can return before a duration
    // is known. The log is therefore read only after shutdown.
    VIVIZU_shutdown();

    std::string const text = readFile(log);
    std::string const pid = std::to_string(getpid());
    if (GetParam().logged) {
        EXPECT_NE(text.find("10000 3 Failed to process D-Bus method (slowOne) within 0 msec [PID=" + pid + "]\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("10000 3 Failed to process D-Bus signal (tick) within 0 msec [PID=" + pid + "]\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("10000 3 Failed to process D-Bus OnNameChange within 0 msec [PID=" + pid + "]\n"),
                  std::string::npos)
            << text;
    } else {
        EXPECT_EQ(text, "");
    }
}

std::string limitName(::testing::TestParamInfo<LimitCase> const& info)
{
    // Indexed by position in the Values list below: index 2 is "-1" and becomes MinusOne. A new
    // case needs a name at the same position.
    char const* const names[] = {"Zero", "ZeroWithUnit", "MinusOne", "Unset", "Empty"};
    return names[info.index];
}

// With a limit of 0 the 3 ms callbacks are too slow, with or without the unit. A negative, missing
// or empty limit gives no report.
INSTANTIATE_TEST_SUITE_P(Limits, SlowHandlerTest,
                         ::testing::Values(LimitCase{"0", true}, LimitCase{"0ms", true}, LimitCase{"-1", false},
                                           LimitCase{nullptr, false}, LimitCase{"", false}),
                         limitName);

} // namespace
