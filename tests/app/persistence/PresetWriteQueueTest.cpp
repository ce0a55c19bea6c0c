// The preset writer's queue: written oldest first by its own thread, a full queue keeps the
// newest value of every key, and stopping waits for the write in progress only.
#include <gtest/gtest.h>

#include "app/persistence/CPresetWriteQueue.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Push = CPresetWriteQueue::Push;

// A store whose writes wait at a gate until the test opens it; records what was written.
class GatedStore {
public:
    void write(CPresetWriteQueue::Record const& record)
    {
        std::unique_lock<std::mutex> lock(mLock);
        ++mEntered;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
        mWritten.push_back(record.key + "=" + record.text);
    }
    // Bounded: true once n writes have begun.
    bool waitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mEntered >= n; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    std::vector<std::string> written()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mWritten;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mEntered = 0;
    bool mOpen = false;
    std::vector<std::string> mWritten;
};

CPresetWriteQueue::Record record(std::string const& key, std::string const& text)
{
    CPresetWriteQueue::Record r;
    r.key = key;
    r.text = text;
    return r;
}

TEST(PresetWriteQueue, WritesOldestFirstOneAtATime)
{
    GatedStore store;
    CPresetWriteQueue queue([&store](CPresetWriteQueue::Record const& r) { store.write(r); });
    for (char const* key : {"A", "B", "A", "C"}) {
        EXPECT_EQ(queue.push(record(key, "1")), Push::QUEUED);
    }
    ASSERT_TRUE(store.waitEntered(1));
    // The writer holds the first; the rest wait, and pushing never waits for the store.
    EXPECT_EQ(queue.queued(), 3u);
    EXPECT_FALSE(queue.idle());
    store.open();
    ASSERT_TRUE(testsupport::eventually([&] { return queue.idle(); }));
    EXPECT_EQ(store.written(), (std::vector<std::string>{"A=1", "B=1", "A=1", "C=1"}));
}

TEST(PresetWriteQueue, FullQueueKeepsTheNewestValueOfEveryKey)
{
    struct Case {
        char const* name;
        std::vector<char const*> queued; // behind the record being written, oldest first
        char const* pushed;
        Push outcome;
        std::vector<std::string> written; // after the record being written
    };
    Case const cases[] = {
        // A comes again later: its older value goes.
        {"olderDuplicate", {"A", "B", "A"}, "C", Push::SUPERSEDED, {"B=1", "A=2", "C=3"}},
        // The pushed key is queued already: the queued value goes, the others keep their order.
        {"pushedKeyQueued", {"A", "B", "C"}, "B", Push::SUPERSEDED, {"A=0", "C=2", "B=3"}},
        // Every key differs: the oldest record goes (reported, never silent).
        {"allDifferent", {"A", "B", "C"}, "D", Push::DROPPED, {"B=1", "C=2", "D=3"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GatedStore store;
        CPresetWriteQueue queue([&store](CPresetWriteQueue::Record const& r) { store.write(r); }, 3);
        ASSERT_EQ(queue.push(record("W", "w")), Push::QUEUED);
        ASSERT_TRUE(store.waitEntered(1));
        int seq = 0;
        for (char const* key : c.queued) {
            ASSERT_EQ(queue.push(record(key, std::to_string(seq++))), Push::QUEUED);
        }
        EXPECT_EQ(queue.push(record(c.pushed, std::to_string(seq))), c.outcome);
        EXPECT_EQ(queue.queued(), 3u);
        store.open();
        ASSERT_TRUE(testsupport::eventually([&] { return queue.idle(); }));
        std::vector<std::string> expected{"W=w"};
        expected.insert(expected.end(), c.written.begin(), c.written.end());
        EXPECT_EQ(store.written(), expected);
    }
}

TEST(PresetWriteQueue, StopWaitsForTheWriteInProgressOnlyAndRefusesLaterRecords)
{
    GatedStore store;
    CPresetWriteQueue queue([&store](CPresetWriteQueue::Record const& r) { store.write(r); });
    for (char const* key : {"A", "B", "C"}) {
        ASSERT_EQ(queue.push(record(key, "1")), Push::QUEUED);
    }
    ASSERT_TRUE(store.waitEntered(1));
    std::future<std::size_t> stopped = std::async(std::launch::async, [&queue] { return queue.stop(); });
    // The write in progress is waited for: the owner may free what it uses once stop returns.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    store.open();
    EXPECT_EQ(stopped.get(), 2u);
    EXPECT_EQ(store.written(), (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(queue.push(record("D", "1")), Push::DROPPED);
    EXPECT_EQ(queue.stop(), 0u);
    EXPECT_EQ(store.written().size(), 1u);
}

} // namespace
