// The following-slave bridge: serves the following-slave interface to the DAB tuner device
// in the AM/FM tuner's name and relays it to the AM/FM tuner's D-Bus service. The device's
// requests go out as D-Bus calls and come back as its responses; the service's signals
// become the stub's attributes, which notify the device.
// Threads: built on the following-slave thread, which runs mConnection's main loop (the
// device's requests and the blocking start-tune); the attribute handlers run on the
// service-IPC dispatcher thread. The stub guards its own state with the server's list lock.
// Its thread entry: build it, CVIVIZUConnection::getInstance()->add(bridge),
// connection().add(gateway()), setDabSourceActivity(word), then
// setConnectionResult(connection().start()).
#pragma once

#include "app/bridges/CTKPTunerFollowingSlaveXRBGateway.h"
#include "app/bridges/CVIVIZUTKPTunerFollowingSlaveClient.h"
#include "framework/CVQThreadCtrl.h"
#include "xrb/CXRBConnection.h"

class CDBGWTKPTunerFollowingSlaveXRBServer : public CVIVIZUTKPTunerFollowingSlaveClient,
                                             public CVQThreadCtrl::IRunnable {
public:
    explicit CDBGWTKPTunerFollowingSlaveXRBServer(char const* roleName);
    ~CDBGWTKPTunerFollowingSlaveXRBServer() override;

    // The thread entry drives the connection itself.
    void run() override {}

    CTKPTunerFollowingSlaveXRBGateway& gateway() { return mGateway; }
    CXRBConnection& connection() { return mConnection; }
    // What the connection's main loop returned, should it ever return.
    void setConnectionResult(int result) { mConnectionResult = result; }
    int connectionResult() const { return mConnectionResult; }

    void onOccupationStateUpdate(unsigned int value, DataState state) override;
    void onCurrentStationUpdate(TKPTunerFollowingSlave::Station const& value, DataState state) override;
    void onAlternativesUpdate(TVQVector<TKPTunerFollowingSlave::StationSelector> const& value,
                              DataState state) override;

    void responseStartTune(TKPTunerFollowingSlave::StationSelector const& station, bool success,
                           unsigned int handle) override;
    void responseSwitchSource(bool success) override;
    void responseUnblockStation(bool success) override;

protected:
    void componentConnected() override;
    void componentDisconnected() override;

private:
    CTKPTunerFollowingSlaveXRBGateway mGateway;
    CXRBConnection mConnection;
    int mConnectionResult = 0;
};
