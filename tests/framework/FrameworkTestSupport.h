// Helpers of the framework tests: bounded waits (a fault shows as a failed test,
// never as a hang), thread states and names, and a private temporary directory.
#pragma once

#include "tests/support/Eventually.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/ThreadName.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace testsupport {

constexpr std::chrono::seconds kEventBound{10};

// A one-shot event that threads can wait for with a bound.
class Event {
public:
    void set()
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSet = true;
        mChanged.notify_all();
    }
    bool isSet()
    {
        std::lock_guard<std::mutex> guard(mLock);
        return mSet;
    }
    bool wait(std::chrono::milliseconds bound = kEventBound)
    {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, bound, [this] { return mSet; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mSet = false;
};

// The scheduler state letter of a thread of this process ('R', 'S', ...), or 0
// when the thread is gone.
inline char threadState(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits until the thread sleeps in the kernel (blocked on a lock, a read, ...).
// False when it did not within the bound or is gone.
inline bool waitUntilBlocked(int tid)
{
    char state = 0;
    const bool settled = testsupport::eventually(
        [&] {
            state = threadState(tid);
            return state == 0 || state == 'S' || state == 'D';
        },
        static_cast<int>(std::chrono::milliseconds(kEventBound).count()), 1);
    return settled && state != 0;
}

// SIGUSR1 installed without SA_RESTART, so that the blocking calls of a thread
// hit by it fail with EINTR (unless the call itself repeats them).
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) { sTaken.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &mPrevious);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &mPrevious, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

    // Hits the thread the given number of times, each time once it sleeps in
    // the kernel and waiting until the handler ran; false when either did not
    // happen within the bound.
    bool interrupt(pthread_t thread, int tid, int times)
    {
        for (int i = 0; i < times; ++i) {
            if (!waitUntilBlocked(tid)) {
                return false;
            }
            const int before = sTaken.load();
            pthread_kill(thread, SIGUSR1);
            if (!testsupport::eventually([before] { return sTaken.load() != before; },
                                         static_cast<int>(std::chrono::milliseconds(kEventBound).count()), 1)) {
                return false;
            }
        }
        return true;
    }

private:
    static inline std::atomic<int> sTaken{0};
    struct sigaction mPrevious {};
};

// A temporary platform root that tests also keep their own files in.
class TempDir : public TempPlatformRoot {
public:
    std::string file(const std::string& name) const { return path() + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

} // namespace testsupport
