// Collects the trace messages of the scopes whose names start with a prefix, so that a test
// can see the warning a refused input leaves. One per test process; any thread may trace.
#pragma once

#include <string>

#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "tests/support/TraceLines.h"

class TraceCapture {
public:
    // Routes the scopes of prefix (messages, warnings, errors) to the collector only.
    static bool start(char const* prefix)
    {
        CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
        manager.setSilent(false);
        CVQTraceHelper::getInstance().setHandler(kMedium, &collect, "test capture");
        return manager.configureScopesByName(prefix, 0x66, kMedium);
    }
    static bool contains(std::string const& text) { return lines().contains(text); }
    static void clear() { lines().clear(); }

private:
    static constexpr unsigned char kMedium = 0x08;
    static void collect(CVQTraceHelper::tTraceMessageInfo const& info)
    {
        if (info.mpText != nullptr) {
            lines().add(info.mpText);
        }
    }
    static testsupport::TraceLines& lines()
    {
        static testsupport::TraceLines l;
        return l;
    }
};
