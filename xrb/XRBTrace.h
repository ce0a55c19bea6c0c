// Trace scopes of the middleware. The framework's trace scopes are used when
// they are part of the build; until then the scopes below keep every call
// site compiling and trace nothing.
#pragma once

#if __has_include("framework/trace/CVQTraceScopeDef.h")
#include "framework/trace/CVQTraceScopeDef.h"
#else
class CVQTraceScopeDef
{
public:
    CVQTraceScopeDef(char const* group, char const* function) : mpGroup(group), mpFunction(function) {}
    CVQTraceScopeDef(CVQTraceScopeDef const&) = delete;
    CVQTraceScopeDef& operator=(CVQTraceScopeDef const&) = delete;

    char const* mpGroup;
    char const* mpFunction;
};

class CVQTraceScope
{
public:
    explicit CVQTraceScope(CVQTraceScopeDef const& /*def*/) {}
    CVQTraceScope(CVQTraceScope const&) = delete;
    CVQTraceScope& operator=(CVQTraceScope const&) = delete;

    void sendFormattedMessage(char const* /*format*/, ...) const __attribute__((format(printf, 2, 3))) {}
    void sendFormattedWarning(char const* /*format*/, ...) const __attribute__((format(printf, 2, 3))) {}
    void sendFormattedError(char const* /*format*/, ...) const __attribute__((format(printf, 2, 3))) {}
};
#endif

// The static definition of one traced function: group "sys_brovane_xrb_" + class.
#define XRB_TRACE_SCOPE_DEF(cls, function) \
    static CVQTraceScopeDef gsTraceServerScopeDef_sys_brovane_xrb_##cls##_##function("sys_brovane_xrb_" #cls, #function)
#define XRB_TRACE_SCOPE(cls, function) \
    CVQTraceScope traceScope(gsTraceServerScopeDef_sys_brovane_xrb_##cls##_##function)

// A party as traces print it: <second.first>.
#define XRB_PARTY_FMT "<%u.%u>"
#define XRB_PARTY_ARGS(p) (p).second, (p).first
