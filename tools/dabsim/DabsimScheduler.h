// Runs actions at a later time on a thread of its own (the tuned information
// after a tune, late answers). Any thread may add; actions run one at a time,
// without the queue's mutex held, in the order of their times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dabsim {

class Scheduler {
public:
    Scheduler();
    // Drops what has not run yet and joins the thread.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void after(unsigned int ms, std::function<void()> action);
    // Drops what has not run yet, waits for a running action and joins the
    // thread; afterwards additions are dropped. Idempotent.
    void stop();

private:
    void run();

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> mQueue;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace dabsim
