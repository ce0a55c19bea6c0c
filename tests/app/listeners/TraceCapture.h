// Collects the trace messages of the scopes whose names start with a prefix, so that a test
// can see the warning a refused input leaves. One per test process; any thread may trace.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeManager.h"

class TraceCapture
{
public:
    // Routes the scopes of prefix (messages, warnings, errors) to the collector only.
    static bool start(char const* prefix)
    {
        CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
        manager.setSilent(false);
        CVQTraceHelper::getInstance().setHandler(kMedium, &collect, "test capture");
        return manager.configureScopesByName(prefix, 0x66, kMedium);
    }
    static bool contains(std::string const& text)
    {
        std::lock_guard<std::mutex> guard(mutex());
        for (std::string const& line : lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
    }

private:
    static constexpr unsigned char kMedium = 0x08;
    static void collect(CVQTraceHelper::tTraceMessageInfo const& info)
    {
        if (info.mpText != nullptr) {
            std::lock_guard<std::mutex> guard(mutex());
            lines().push_back(info.mpText);
        }
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};
