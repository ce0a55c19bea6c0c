/*
 * Packs the arguments of each station request with its update id and returns the int of
 * sendRequest unchanged. Outcomes arrive separately through the dispatch, as responses with a
 * handle and a feedback code, or as informations without a handle.
 */
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

using namespace TKPTunerStation;

CTKPTunerStationXRBProxy::CTKPTunerStationXRBProxy(const char* package)
    : CXRBClient(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION)
{
}

XRB_DEFINE_PROXY_DISPATCH(CTKPTunerStationXRBProxy, TKPTunerStation, TKPTunerStation_UPDATE_IDS)

int CTKPTunerStationXRBProxy::requestStartTune(const StationSelector& sel, unsigned int handle)
{
    return sendRequest(UPD_ID_requestStartTune, XRBProxy::args(sel, handle));
}

int CTKPTunerStationXRBProxy::requestControlSeek(SeekMode mode, unsigned char step, unsigned int param,
                                                 unsigned int handle)
{
    return sendRequest(UPD_ID_requestControlSeek, XRBProxy::args(mode, step, param, handle));
}

int CTKPTunerStationXRBProxy::requestAbortTune(TKPTunerTypes::DeviceType deviceType, unsigned int handle)
{
    return sendRequest(UPD_ID_requestAbortTune, XRBProxy::args(deviceType, handle));
}

// Takes no handle, unlike the other requests here, and the interface class declares no response
// for it.
int CTKPTunerStationXRBProxy::requestForceUpdate(unsigned int updateId)
{
    return sendRequest(UPD_ID_requestForceUpdate, XRBProxy::args(updateId));
}

int CTKPTunerStationXRBProxy::requestSetSourceActivity(SourceActivity activity, unsigned char sourceNumber,
                                                       unsigned int handle)
{
    return sendRequest(UPD_ID_requestSetSourceActivity, XRBProxy::args(activity, sourceNumber, handle));
}
