// The tuner side of the following-master bridge: offers the D-Bus service while the master's
// interface is linked, keeps the master's DAB-FM linking switch equal to the configured one,
// hands valid following states to the station engine and the master's attributes to the
// service's cache, and answers parked engineering-parameter reads with the master's response.
// Threads: every proxy callback on the DAB service thread (the connection's main loop); the
// requests also from the D-Bus dispatcher thread through the gateway server. The service's
// mCriticalSection guards its cache and parked requests; the gateway takes it in its callbacks
// and, holding it, may take the station engine's lock (never the other way round).
#pragma once

#include "app/bridges/CDBGWTKPTunerFollowingMasterServer.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"

#include <atomic>

class CTKPTunerStationDBusGateway;

class CTKPTunerFollowingMasterDBusGateway : public CTKPTunerFollowingMasterXRBProxy {
public:
    explicit CTKPTunerFollowingMasterDBusGateway(const char* package);
    // Leaves the bus before the server goes, so no request reaches a half-destroyed service;
    // the server then answers the reads still parked ("interrupted").
    ~CTKPTunerFollowingMasterDBusGateway() override;
    CTKPTunerFollowingMasterDBusGateway(const CTKPTunerFollowingMasterDBusGateway&) = delete;
    CTKPTunerFollowingMasterDBusGateway& operator=(const CTKPTunerFollowingMasterDBusGateway&) = delete;

    // The station bridge that receives the master's valid following states; not owned, null
    // (the default) passes them to nobody.
    void setTunerStation(CTKPTunerStationDBusGateway* station) { mStation.store(station); }

    void componentConnected() override;
    void componentDisconnected() override;

    void onFollowingSwitchUpdate(bool value, XRB::DataStateType state) override;
    void onFollowingStateUpdate(const TKPTunerFollowingMaster::FollowingState& value,
                                XRB::DataStateType state) override;
    void onCodingFlagsUpdate(unsigned int value, XRB::DataStateType state) override;
    void onCorrelationDataListUpdate(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& value,
                                     XRB::DataStateType state) override;
    void onFollowingModesUpdate(const TVQVector<TKPTunerFollowingMaster::FollowingMode>& value,
                                XRB::DataStateType state) override;

    // Refusals of a parked read answer its caller instead of leaving it waiting.
    void requestGetEngineeringParamFailed(XRB::ResultType result) override;
    void responseInvalid(TKPTunerFollowingMaster::UpdateIdEnum id) override;
    void responseGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam param, unsigned int value) override;

    CDBGWTKPTunerFollowingMasterServer& server() { return mServer; }

private:
    CDBGWTKPTunerFollowingMasterServer mServer;
    std::atomic<CTKPTunerStationDBusGateway*> mStation{nullptr};
};
