// The station service as the bridge runs it: the engine's eight device
// operations sent through the bridge's station proxy. No D-Bus request waits
// for the device: every station method is answered before it calls one of them.
// Threads: the device operations run wherever the engine runs them (dispatcher,
// timer, auto-browse thread), guarded by the service's critical section.
#pragma once

#include "app/station/CVIVIZUTKPTunerStationServer.h"

class CTKPTunerStationDBusGateway;

class CDBGWTKPTunerStationServer : public CVIVIZUTKPTunerStationServer {
public:
    CDBGWTKPTunerStationServer(CTKPTunerStationDBusGateway& gateway, char const* instance);
    ~CDBGWTKPTunerStationServer() override;

    void requestStartTune(TKPTunerStation::StationSelector const& selector, unsigned int handle) override;
    void requestControlSeek(TKPTunerStation::SeekMode mode, unsigned char step, unsigned int param,
                            unsigned int handle) override;
    void requestAbortTune(TKPTunerTypes::DeviceType device, unsigned int handle) override;
    void requestForceUpdate(unsigned int updateId) override;
    void requestSetSourceActivity(TKPTunerStation::SourceActivity activity, unsigned char sourceNumber,
                                  unsigned int handle) override;
    void requestGetPersistedLastSituation(CJSONOStream& stream) override;
    void requestResetFactoryDefaults() override;
    void persistLastStationSelector() override;

    // Called by the bridge on the DAB service thread right after registering and
    // right before unregistering: signals go out only while the service is on the bus.
    void publishRegistration() { setEmitRegistration(mRegistration); }
    void withdrawRegistration() { setEmitRegistration(nullptr); }

private:
    CTKPTunerStationDBusGateway& mGateway;
};
