/*
 * Checks the scope guards and the two lock classes. The guards are tested on a lock that merely
 * counts calls, the real locks by letting threads compete for a counter and by watching a second
 * thread block on a mutex that its creator still holds.
 */
#include "framework/CVQCriticalSection.h"
#include "framework/CVQMutex.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/TVQAutoLock.h"
#include "tests/framework/FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct CountingLock {
    int locks = 0;
    int unlocks = 0;
    void lock() { ++locks; }
    void unlock() { ++unlocks; }
};

TEST(Locks, AutoUnLockerUnlocksOnce)
{
    CountingLock lock;
    lock.lock();
    {
        TVQAutoUnLocker<CountingLock> unlocker(&lock);
        unlocker.unlock();
        // Neither this second call nor the destructor may unlock again, so one lock() is matched
        // by one unlock().
        unlocker.unlock();
    }
    EXPECT_EQ(lock.unlocks, 1);
    lock.lock();
    {
        TVQAutoUnLocker<CountingLock> unlocker(&lock);
    }
    EXPECT_EQ(lock.unlocks, 2);
}

TEST(Locks, AutoLockPairs)
{
    CountingLock lock;
    {
        TVQAutoLock<CountingLock> guard(lock);
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.unlocks, 0);
    }
    EXPECT_EQ(lock.unlocks, 1);
}

// The counter is a plain long, so overlapping increments could get lost. Four threads with 20000
// rounds each must end at exactly 80000.
template <class Lock>
void expectMutualExclusion(Lock& lock)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TVQAutoLock<Lock> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(Locks, CriticalSectionExcludes)
{
    static CVQCriticalSection section; // usable as a static, without ordering concerns
    expectMutualExclusion(section);
}

TEST(Locks, MutexExcludesAndIsRecursiveByDefault)
{
    CVQMutex mutex;
    expectMutualExclusion(mutex);
    mutex.lock();
    // A second lock by the owner would hang here if the default mutex were not recursive. It takes
    // as many unlocks to free it.
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
}

TEST(Locks, MutexCreatedLockedIsHeldByItsCreator)
{
    // Passing false makes the constructor take the mutex, so this thread owes an unlock() without
    // having called lock().
    CVQMutex mutex(false, CVQMutex::NonRecursive);
    std::atomic<int> tid{0};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        // Nothing blocks between publishing the id and the lock, so a sleep
        // seen after it is the wait for the mutex.
        tid = CVQThreadCtrl::getCurrentThreadId();
        mutex.lock();
        acquired = true;
        mutex.unlock();
    });
    EXPECT_TRUE(testsupport::eventually([&] { return tid.load() != 0; }, 10000, 1));
    const bool blocked = testsupport::waitUntilBlocked(tid.load());
    EXPECT_TRUE(blocked) << "the other thread was not kept waiting";
    // Has to be read before the unlock below, after which the other thread may get the mutex at
    // once.
    EXPECT_FALSE(acquired.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
}

} // namespace
