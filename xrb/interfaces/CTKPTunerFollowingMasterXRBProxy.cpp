/*
 * Turns each request to the following master into an update id plus an argument pack and passes
 * both to sendRequest, whose int goes back to the caller unchanged. Data from the master enters by
 * another path: the dispatch built from the update-id list serves the attribute caches and the
 * response handler. The argument order in each pack follows the method's parameters.
 */
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"

using namespace TKPTunerFollowingMaster;

CTKPTunerFollowingMasterXRBProxy::CTKPTunerFollowingMasterXRBProxy(const char* package)
    : CXRBClient(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION)
{
}

XRB_DEFINE_PROXY_DISPATCH(CTKPTunerFollowingMasterXRBProxy, TKPTunerFollowingMaster, TKPTunerFollowingMaster_UPDATE_IDS)

int CTKPTunerFollowingMasterXRBProxy::requestSetFollowingSwitch(bool enable)
{
    return sendRequest(UPD_ID_requestSetFollowingSwitch, XRBProxy::args(enable));
}

int CTKPTunerFollowingMasterXRBProxy::requestSetDebugEvent(int evType, int evTuner, const CVQBuffer& evData)
{
    return sendRequest(UPD_ID_requestSetDebugEvent, XRBProxy::args(evType, evTuner, evData));
}

int CTKPTunerFollowingMasterXRBProxy::requestSetCodingFlags(unsigned int flags)
{
    return sendRequest(UPD_ID_requestSetCodingFlags, XRBProxy::args(flags));
}

int CTKPTunerFollowingMasterXRBProxy::requestSetCorrelationDataList(
    const TVQVector<CorrelationData>& correlationDataList)
{
    return sendRequest(UPD_ID_requestSetCorrelationDataList, XRBProxy::args(correlationDataList));
}

int CTKPTunerFollowingMasterXRBProxy::requestSetFollowingMode(const FollowingMode& followingMode, bool enable)
{
    return sendRequest(UPD_ID_requestSetFollowingMode, XRBProxy::args(followingMode, enable));
}

int CTKPTunerFollowingMasterXRBProxy::requestSetEngineeringParam(EngineeringParam engineeringParam, unsigned int param)
{
    return sendRequest(UPD_ID_requestSetEngineeringParam, XRBProxy::args(engineeringParam, param));
}

// The returned int is the result of sendRequest, not the parameter value. The value arrives in
// responseGetEngineeringParam, which repeats the code so it can be matched to this call.
int CTKPTunerFollowingMasterXRBProxy::requestGetEngineeringParam(EngineeringParam engineeringParam)
{
    return sendRequest(UPD_ID_requestGetEngineeringParam, XRBProxy::args(engineeringParam));
}
