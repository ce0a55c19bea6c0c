/*
 * Logs a warning for a response whose result is not RESULT_OK; the response entries of the
 * dispatch table call it before returning without decoding.
 */
#include "xrb/interfaces/XRBProxy.h"

#include "xrb/XRBTrace.h"

XRB_TRACE_SCOPE_DEF(XRBProxy, processResponse);

void XRBProxy::traceDroppedResponse(const CXRBClient& client, const CXRBIStream& s)
{
    XRB_TRACE_SCOPE(XRBProxy, processResponse);
    traceScope.sendFormattedWarning("%s: %s for %s (0x%08X) dropped", client.getFullName(),
                                    XRB::toString(s.getResultType()), client.getUpdateIDString(s.getUpdateId()),
                                    s.getUpdateId());
}
