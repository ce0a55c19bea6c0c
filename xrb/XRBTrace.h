// Trace scopes of the middleware: the framework's scopes under the groups
// "sys_brovane_xrb_<class>".
#pragma once

#include "framework/trace/CVQTraceScopeDef.h"

// The static definition of one traced function: group "sys_brovane_xrb_" + class.
#define XRB_TRACE_SCOPE_DEF(cls, function) \
    static CVQTraceScopeDef gsTraceServerScopeDef_sys_brovane_xrb_##cls##_##function("sys_brovane_xrb_" #cls, #function)
#define XRB_TRACE_SCOPE(cls, function) \
    CVQTraceScope traceScope(gsTraceServerScopeDef_sys_brovane_xrb_##cls##_##function)

// A party as traces print it: <second.first>.
#define XRB_PARTY_FMT "<%u.%u>"
#define XRB_PARTY_ARGS(p) (p).second, (p).first
