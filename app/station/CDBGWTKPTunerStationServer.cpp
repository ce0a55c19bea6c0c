/*
 * Carries out the station engine's device operations by way of the gateway that owns this object.
 * Tuning, seeking, aborting, updates and source activity go straight to the gateway's proxy base
 * class, and the results of those calls are dropped. Whatever concerns the last station goes to
 * the gateway's own methods, which keep it in memory and pass it to the store.
 */
#include "app/station/CDBGWTKPTunerStationServer.h"

#include "app/station/CTKPTunerStationDBusGateway.h"

using namespace TKPTunerStation;

// The gateway is still being constructed when it passes itself in, so the reference is only stored
// here and must not be used yet.
CDBGWTKPTunerStationServer::CDBGWTKPTunerStationServer(CTKPTunerStationDBusGateway& gateway, char const* instance)
    : CVIVIZUTKPTunerStationServer(instance), mGateway(gateway)
{
}

CDBGWTKPTunerStationServer::~CDBGWTKPTunerStationServer()
{
    // No request, expiry or signal may reach the overrides once this part is gone.
    withdrawRegistration();
    unregisterService();
    stop();
}

// The selector is remembered whatever the proxy call returned, and the user mute is cancelled
// last, once the tune request has been handed over.
void CDBGWTKPTunerStationServer::requestStartTune(StationSelector const& selector, unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestStartTune(selector, handle);
    // Only the selector counts for the last station: no station record is built for it.
    mGateway.stationSelPersistency(selector);
    cancelUserMute();
}

void CDBGWTKPTunerStationServer::requestControlSeek(SeekMode mode, unsigned char step, unsigned int param,
                                                    unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestControlSeek(mode, step, param, handle);
}

void CDBGWTKPTunerStationServer::requestAbortTune(TKPTunerTypes::DeviceType device, unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestAbortTune(device, handle);
}

void CDBGWTKPTunerStationServer::requestForceUpdate(unsigned int updateId)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestForceUpdate(updateId);
}

void CDBGWTKPTunerStationServer::requestSetSourceActivity(SourceActivity activity, unsigned char sourceNumber,
                                                          unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestSetSourceActivity(activity, sourceNumber, handle);
}

void CDBGWTKPTunerStationServer::requestGetPersistedLastSituation(CJSONOStream& stream)
{
    mGateway.getPersistedLastSituation(stream);
}

// The stored station list is cleared before the gateway tunes to the factory station. A failure to
// clear it does not stop the reset.
void CDBGWTKPTunerStationServer::requestResetFactoryDefaults()
{
    (void)clearPersistedStationList();
    mGateway.requestResetFactoryDefaults();
}

void CDBGWTKPTunerStationServer::persistLastStationSelector()
{
    mGateway.persistLastStationSelector();
}
