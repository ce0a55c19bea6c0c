/*
 * Keeps actions in a multimap keyed by due time, while one thread sleeps until the earliest is
 * due. One mutex guards the queue and the stop flag, and a change to either wakes the thread to
 * look again.
 */
#include "tools/dabsim/DabsimScheduler.h"

namespace dabsim {

// mThread is declared last, so the mutex, queue and flag exist before run() uses them.
Scheduler::Scheduler() : mThread([this] { run(); }) {}

Scheduler::~Scheduler()
{
    stop();
}

void Scheduler::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mQueue.clear();
    }
    mChanged.notify_all();
    // An action may call stop() itself; a thread cannot join itself.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) {
        mThread.join();
    }
}

void Scheduler::after(unsigned int ms, std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
        mQueue.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(action));
    }
    mChanged.notify_all();
}

void Scheduler::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (mQueue.empty()) {
            mChanged.wait(lock);
            continue;
        }
        const auto next = mQueue.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            // An earlier action may arrive meanwhile, so the front is read again after waking.
            mChanged.wait_until(lock, next);
            continue;
        }
        std::function<void()> action = std::move(mQueue.begin()->second);
        mQueue.erase(mQueue.begin());
        // Unlocked, so that an action can call after() or take its caller's locks.
        lock.unlock();
        action();
        lock.lock();
    }
}

} // namespace dabsim
