/*
 * Sends the following-slave responses and the mute information by passing an update id and its
 * payload to XRBStub::send. Attributes do not appear here, because their setters are expanded from
 * the update-id list in the header.
 */
#include "xrb/interfaces/CTKPTunerFollowingSlaveXRBStub.h"

using namespace TKPTunerFollowingSlave;

CTKPTunerFollowingSlaveXRBStub::CTKPTunerFollowingSlaveXRBStub(const char* package, bool tcpEnabled, bool rejectBusy)
    : CXRBServer(SERVICE_NAME, package, MAJOR_VERSION, MINOR_VERSION, tcpEnabled, rejectBusy)
{
}

XRB_DEFINE_STUB_DISPATCH(CTKPTunerFollowingSlaveXRBStub, TKPTunerFollowingSlave, TKPTunerFollowingSlave_UPDATE_IDS)

void CTKPTunerFollowingSlaveXRBStub::responseStartTune(const StationSelector& station, bool success,
                                                       unsigned int handle)
{
    // The handle goes out with the result, so the client can tell which requestStartTune is being
    // answered.
    XRBStub::send(*this, UPD_ID_responseStartTune, station, success, handle);
}

void CTKPTunerFollowingSlaveXRBStub::responseSwitchSource(bool success)
{
    XRBStub::send(*this, UPD_ID_responseSwitchSource, success);
}

void CTKPTunerFollowingSlaveXRBStub::responseUnblockStation(bool success)
{
    XRBStub::send(*this, UPD_ID_responseUnblockStation, success);
}

void CTKPTunerFollowingSlaveXRBStub::informationMuteRequest(bool mute, bool serviceChange)
{
    XRBStub::send(*this, UPD_ID_informationMuteRequest, mute, serviceChange);
}
