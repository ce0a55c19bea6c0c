// Shared pieces of the configuration, timer and event tests: the monotonic
// clock, thread names, a bounded wait on a condition, and a recorder of the
// trace messages of one scope group.
#pragma once

#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace coretest {

inline uint64_t monoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The kernel's name of a thread of this process ("" when gone).
inline std::string threadName(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A mutex and a condition that recorders share: changes under lock(), then notify().
class Monitor {
public:
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mMutex); }
    void notify() { mChanged.notify_all(); }
    // Waits at most timeoutMs for done() (evaluated under the lock).
    bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }

    // The same with the lock already held (it is released while waiting).
    bool waitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done, int timeoutMs = 10000)
    {
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
};

// Polls a condition nobody signals, every millisecond, at most timeoutMs.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 10000)
{
    const uint64_t end = monoNs() + uint64_t(timeoutMs) * 1000000ull;
    while (!done()) {
        if (monoNs() >= end)
            return false;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return true;
}

// Records the message texts (level 0x40, warnings and errors) of every scope
// whose full name starts with the prefix, in place of the console medium.
class TraceRecorder {
public:
    explicit TraceRecorder(char const* prefix)
    {
        CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
        manager.setSilent(false);
        manager.configureScopesByName(prefix, VQTraceLevel::eMessage | VQTraceLevel::eWarning | VQTraceLevel::eError,
                                      VQTraceMedia::eConsole);
        CVQTraceHelper::getInstance().setHandler(VQTraceMedia::eConsole, &TraceRecorder::record, "Console");
    }
    ~TraceRecorder() { CVQTraceHelper::getInstance().setHandler(VQTraceMedia::eConsole, &CVQTraceHelper::sendToConsole, "Console"); }

    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> all;
        all.swap(lines());
        return all;
    }

private:
    static void record(CVQTraceHelper::tTraceMessageInfo const& info)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(info.mpText != nullptr ? info.mpText : "");
    }
    static std::mutex& mutex()
    {
        static std::mutex sMutex;
        return sMutex;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> sLines;
        return sLines;
    }
};

} // namespace coretest
