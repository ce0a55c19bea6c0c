// The station bridge: the client of the device's station interface, which
// owns the station D-Bus service, offers it on the bus while the device is
// connected, hands the device's informations to it, and keeps
// the last started station for the key/value store.
// Threads: built and connected on the DAB service thread, where the proxy's
// callbacks run; the last-station operations run under the service's critical
// section from whichever thread the service runs (dispatcher, timer), and
// seekStationByOffset / updateFollowingState / isAvailableFrequency come from
// the knob listener and the other bridges. The service's critical section
// guards mLastStationSel; mpPersistency and mConnection are set before any
// other thread reaches the bridge.
#pragma once

#include "app/persistence/DABPersistency.h"
#include "app/station/CDBGWTKPTunerStationServer.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

class CTKPTunerStationDBusGateway : public CTKPTunerStationXRBProxy {
public:
    // The bus name under which the on/off service is asked to call "shutdown".
    static constexpr char const* SHUTDOWN_SERVICE_NAME = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
    static constexpr char const* ON_OFF_SERVICE_NAME = "com.kestro.service.onOff";
    // The station a factory reset tunes to, in kHz.
    static constexpr unsigned int kFactoryFrequency = 174928;

    explicit CTKPTunerStationDBusGateway(char const* instance);
    ~CTKPTunerStationDBusGateway() override;
    CTKPTunerStationDBusGateway(CTKPTunerStationDBusGateway const&) = delete;
    CTKPTunerStationDBusGateway& operator=(CTKPTunerStationDBusGateway const&) = delete;

    void setDabSourceActivity(TKPTunerStation::SourceActivity* activity);
    bool isAvailableFrequency(unsigned int frequency);
    void updateFollowingState(TKPTunerTypes::DeviceType master, TKPTunerTypes::DeviceType slave);
    void seekStationByOffset(int offset);

    void componentConnected() override;
    void componentDisconnected() override;

    void informationCurrentStation(TKPTunerStation::Station const& station) override;
    void informationStationList(TKPTunerStation::StationList const& list) override;
    void informationSeek(TKPTunerStation::SeekData const& seek) override;
    // The device's responses are the proxy's (ignored): every station method was answered
    // before its request went to the device, so no D-Bus caller waits for one.

    // Last-station operations (the service calls them with its section held).
    void restoreLastStation(StationSel const& sel);
    void stationSelPersistency(TKPTunerStation::Station const& station);
    void stationSelPersistency(TKPTunerStation::StationSelector const& selector);
    void persistLastStationSelector();
    void getPersistedLastSituation(CJSONOStream& stream);
    void requestResetFactoryDefaults();

    // The service and engine; tests and the other bridges reach it here.
    CDBGWTKPTunerStationServer& server() { return mServer; }
    // The last started station (read under the service's section).
    StationSel const& lastStationSel() const { return mLastStationSel; }

private:
    void registerShutdown();

    CDBGWTKPTunerStationServer mServer;
    StationSel mLastStationSel;
    DABPersistency* mpPersistency = nullptr;
    // The session connection for the shutdown registration, taken at the first connection.
    VIVIZU_tConnection mConnection = nullptr;
    // The service was handed to the D-Bus connection and must be taken back before it goes.
    bool mServerAdded = false;
};
