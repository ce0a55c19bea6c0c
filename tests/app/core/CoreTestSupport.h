// Shared pieces of the configuration, timer and event tests: the monotonic
// clock, thread names, a bounded wait on a condition, and a recorder of the
// trace messages of one scope group.
#pragma once

#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadName.h"
#include "tests/support/TraceLines.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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

using testsupport::threadName;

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
    ~TraceRecorder()
    {
        CVQTraceHelper::getInstance().setHandler(VQTraceMedia::eConsole, &CVQTraceHelper::sendToConsole, "Console");
    }

    static std::vector<std::string> take() { return lines().take(); }

private:
    static void record(CVQTraceHelper::tTraceMessageInfo const& info)
    {
        lines().add(info.mpText != nullptr ? info.mpText : "");
    }
    static testsupport::TraceLines& lines()
    {
        static testsupport::TraceLines sLines;
        return sLines;
    }
};

} // namespace coretest
