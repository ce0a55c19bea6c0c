/*
 * Starts real threads through CVQThreadCtrl and checks how they are joined, detached, prioritised,
 * named and given a stack. Threads are addressed by the numeric id that startThread() returns, the
 * same id a thread gets for itself from getCurrentThreadId(). Body is the common thread function:
 * it records its id, runs an optional check, reports its start, waits if asked to and reports its
 * end. A test that holds a Body must set mRelease before it joins without a limit. The priority,
 * stack and name tests run over tables of cases.
 */
#include "framework/CVQMutex.h"
#include "framework/CVQThreadCtrl.h"
#include "tests/framework/FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::Event;

// A thread body that records its id, may hold until released and runs an
// optional check on its own thread.
class Body : public CVQThreadCtrl::IRunnable {
public:
    explicit Body(bool hold = false) : mHold(hold) {}

    void run() override
    {
        // Stored before mStarted is set, so whoever has waited for that event can rely on the id.
        mTid = CVQThreadCtrl::getCurrentThreadId();
        if (mOnThread) {
            // Runs before mStarted is set, so a check that blocks also delays the start event.
            mOnThread();
        }
        mStarted.set();
        if (mHold) {
            // The limit lets the thread end by itself if a test stops early and does not release
            // it.
            mRelease.wait(std::chrono::seconds(60));
        }
        // The last step of the body. A detached thread cannot be joined, so this event is how a
        // test learns that it is done.
        mFinished.set();
    }

    std::function<void()> mOnThread;
    std::atomic<int> mTid{0};
    Event mStarted;
    Event mRelease;
    Event mFinished;

private:
    bool mHold;
};

TEST(ThreadCtrl, JoinableThreadRunsItsBodyAndIsJoined)
{
    Body body;
    // The arguments after the body are the detached flag, the priority and the stack size. A
    // priority of -1 takes over that of the creating thread.
    const int tid = CVQThreadCtrl::startThread(body, false, -1, CVQThreadCtrl::DEFAULTSTACKSIZE);
    ASSERT_GT(tid, 0);
    // Time-out 0 waits without limit.
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 0));
    EXPECT_EQ(tid, body.mTid.load());
    EXPECT_NE(tid, CVQThreadCtrl::getCurrentThreadId());
    // A joined thread is gone: a second join fails.
    EXPECT_EQ(-1, CVQThreadCtrl::join(tid, 0));
}

TEST(ThreadCtrl, DetachedThreadRunsAndCannotBeJoined)
{
    Body body(true);
    const int tid = CVQThreadCtrl::startThread(body, true, -1, 0);
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(body.mStarted.wait());
    // The thread is still held at this point, so the -1 comes from its being detached and not from
    // its having ended. A mere time-out would give -2.
    EXPECT_EQ(-1, CVQThreadCtrl::join(tid, 100));
    body.mRelease.set();
    EXPECT_TRUE(body.mFinished.wait());
}

TEST(ThreadCtrl, JoinTimesOutWithMinusTwoAndCanBeRepeated)
{
    Body body(true);
    const int tid = CVQThreadCtrl::startThread(body, false, -1, 0);
    ASSERT_GT(tid, 0);
    // A join that times out leaves the thread joinable, so the same id can be joined again once
    // the body is released.
    EXPECT_EQ(-2, CVQThreadCtrl::join(tid, 50));
    body.mRelease.set();
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 10000));
}

TEST(ThreadCtrl, JoinOfUnknownThreadFails)
{
    EXPECT_EQ(-1, CVQThreadCtrl::join(INT_MAX, 0));
    // Joining oneself must fail at once, as a wait without limit for the own end could not return.
    EXPECT_EQ(-1, CVQThreadCtrl::join(CVQThreadCtrl::getCurrentThreadId(), 0));
}

struct PriorityCase {
    const char* name;
    int creatorPriority; // set on the creating thread first; -1 leaves it alone
    int requested;
    int expected; // the new thread's priority as setPriority reports it
};

// GoogleTest finds this function by the argument type and prints the case name in messages instead
// of the raw bytes of the struct.
void PrintTo(const PriorityCase& c, std::ostream* out)
{
    *out << c.name;
}

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriority, NewThreadRunsAtRequestedOrInheritedPriority)
{
    const PriorityCase& c = GetParam();
    // The creator runs on its own thread so that its recorded priority is fresh.
    Body creator;
    creator.mOnThread = [&] {
        const int self = CVQThreadCtrl::getCurrentThreadId();
        if (c.creatorPriority != -1) {
            // setPriority() returns the priority that was in force before the call, so this also
            // checks that a new thread starts at the default.
            EXPECT_EQ(CVQThreadCtrl::DEFAULTPRIORITY, CVQThreadCtrl::setPriority(self, c.creatorPriority));
        }
        Body child(true);
        const int tid = CVQThreadCtrl::startThread(child, false, c.requested, 0);
        ASSERT_GT(tid, 0);
        ASSERT_TRUE(child.mStarted.wait());
        // Reads the child's initial priority by changing it. In the case "CreatorsInherited" the
        // creator was set to 20 and the child asked for -1, so this call returns 20 and sets 12,
        // and the next one returns 12.
        EXPECT_EQ(c.expected, CVQThreadCtrl::setPriority(tid, 12));
        EXPECT_EQ(12, CVQThreadCtrl::setPriority(tid, 12));
        // The child body is a local of this function, so its thread must be released and joined
        // before the function returns.
        child.mRelease.set();
        EXPECT_EQ(0, CVQThreadCtrl::join(tid, 0));
    };
    const int tid = CVQThreadCtrl::startThread(creator, false, -1, 0);
    ASSERT_GT(tid, 0);
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 0));
}

// "Requested" differs from "CreatorsInherited" just in asking for 10, which shows that an explicit
// priority wins over the creator's 20.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadPriority,
                         ::testing::Values(PriorityCase{"DefaultInherited", -1, -1, 10},
                                           PriorityCase{"CreatorsInherited", 20, -1, 20},
                                           PriorityCase{"Requested", 20, 10, 10},
                                           PriorityCase{"RequestedHigh", -1, 63, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadCtrl, SetPriorityOfMissingThreadFails)
{
    EXPECT_EQ(-1, CVQThreadCtrl::setPriority(INT_MAX, 10));
}

// Asks the system for the real attributes of the running thread, so it must be called on the
// thread under test. If they cannot be read it returns 0, which fails the lower bound of the test.
size_t ownStackSize()
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

struct StackCase {
    const char* name;
    int requested;
    size_t atLeast; // raised to the platform's minimum
    size_t atMost;  // far below the 8 MiB a thread gets when the request is ignored
};

void PrintTo(const StackCase& c, std::ostream* out)
{
    *out << c.name;
}

class ThreadStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(ThreadStack, ThreadGetsAtLeastTheRequestedStack)
{
    const StackCase& c = GetParam();
    std::atomic<size_t> size{0};
    Body body;
    body.mOnThread = [&] { size = ownStackSize(); };
    const int tid = CVQThreadCtrl::startThread(body, false, -1, c.requested);
    ASSERT_GT(tid, 0);
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 0));
    // Asked for at run time, as the minimum can depend on the machine. For "Tiny", whose own lower
    // bound is 0, this value is the bound that counts.
    const size_t minimum = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
    EXPECT_GE(size.load(), std::max(c.atLeast, minimum));
    // The upper bound catches a request that was ignored in favour of the much larger usual thread
    // stack.
    EXPECT_LE(size.load(), c.atMost);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadStack,
                         ::testing::Values(StackCase{"Default", CVQThreadCtrl::DEFAULTSTACKSIZE, 32768, 1 << 20},
                                           StackCase{"Large", 1 << 20, 1 << 20, 4 << 20},
                                           // Below the platform's minimum: raised to it, neither refused nor
                                           // replaced by the default.
                                           StackCase{"Tiny", 1024, 0, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    const char* given;
    const char* kept;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

// Linux keeps 15 bytes of a thread name plus the terminator. A longer name would be refused by the
// system, so setThreadName() has to shorten it first.
class ThreadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadName, LongNamesAreCutNotRefused)
{
    const NameCase& c = GetParam();
    Body body(true);
    const int tid = CVQThreadCtrl::startThread(body, false, -1, 0);
    ASSERT_GT(tid, 0);
    // The body is held while it is renamed, because the name can be read back just as long as the
    // thread exists.
    ASSERT_TRUE(body.mStarted.wait());
    EXPECT_TRUE(CVQThreadCtrl::setThreadName(tid, c.given));
    EXPECT_EQ(c.kept, testsupport::threadName(tid));
    body.mRelease.set();
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 0));
}

// In "Utf8AtLimit" fourteen letters are followed by a character that takes bytes 15 and 16.
// Cutting at 15 would leave half of it, so the kept name has 14 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadName,
                         ::testing::Values(NameCase{"Short", "trace", "trace"},
                                           NameCase{"Exactly15", "DabEventService", "DabEventService"},
                                           NameCase{"Long", "SimpleTimerServiceThread", "SimpleTimerServ"},
                                           // A two-byte character across the limit is left out whole.
                                           NameCase{"Utf8AtLimit", "abcdefghijklmn\xC3\xA4xyz", "abcdefghijklmn"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadCtrl, CallingThreadCanNameItselfAndNullIsRefused)
{
    const int self = CVQThreadCtrl::getCurrentThreadId();
    // This renames the thread that runs the tests, and the shortened name stays in place
    // afterwards.
    EXPECT_TRUE(CVQThreadCtrl::setThreadName(self, "RadiomuxMainThread"));
    EXPECT_EQ("RadiomuxMainThr", testsupport::threadName(self));
    EXPECT_FALSE(CVQThreadCtrl::setThreadName(self, nullptr));
}

TEST(ThreadCtrl, MutexCreatedLockedIsHeldByItsCreator)
{
    CVQMutex mutex(false, CVQMutex::Recursive);
    std::atomic<bool> acquired{false};
    std::atomic<bool> locking{false};
    Body other;
    other.mOnThread = [&] {
        // Nothing blocks between this flag and the lock, so a sleep seen
        // after it is the wait for the mutex (the start itself may sleep).
        locking = true;
        mutex.lock();
        acquired = true;
        mutex.unlock();
    };
    const int tid = CVQThreadCtrl::startThread(other, false, -1, 0);
    ASSERT_GT(tid, 0);
    // Waiting for mStarted would not work here: the check runs before that event and is stuck on
    // the mutex until this thread unlocks it.
    EXPECT_TRUE(testsupport::eventually([&] { return locking.load(); }, 10000, 1));
    EXPECT_TRUE(testsupport::waitUntilBlocked(tid)) << "the other thread was not kept waiting";
    EXPECT_FALSE(acquired.load());
    mutex.unlock();
    EXPECT_EQ(0, CVQThreadCtrl::join(tid, 10000));
    EXPECT_TRUE(acquired.load());
}

} // namespace
