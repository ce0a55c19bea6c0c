// Client side of the station interface: five requests, seven responses and
// informations. The station bridge derives from it and overrides the handlers.
#pragma once

#include "xrb/interfaces/TKPTunerStation.h"
#include "xrb/interfaces/XRBProxy.h"

class CTKPTunerStationXRBProxy : public CXRBClient {
public:
    explicit CTKPTunerStationXRBProxy(const char* package);
    ~CTKPTunerStationXRBProxy() override = default;

    const char* getUpdateIDString(unsigned int id) const override;
    void processInternalEvent(int /*event*/, void* /*data*/) override {}
    void processResponse(CXRBIStream& s) override;

    virtual int requestStartTune(const TKPTunerStation::StationSelector& sel, unsigned int handle);
    virtual void requestStartTuneFailed(XRB::ResultType /*result*/) {}
    virtual int requestControlSeek(TKPTunerStation::SeekMode mode, unsigned char step, unsigned int param,
                                   unsigned int handle);
    virtual void requestControlSeekFailed(XRB::ResultType /*result*/) {}
    virtual int requestAbortTune(TKPTunerTypes::DeviceType deviceType, unsigned int handle);
    virtual void requestAbortTuneFailed(XRB::ResultType /*result*/) {}
    virtual int requestForceUpdate(unsigned int updateId);
    virtual void requestForceUpdateFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetSourceActivity(TKPTunerStation::SourceActivity activity, unsigned char sourceNumber,
                                         unsigned int handle);
    virtual void requestSetSourceActivityFailed(XRB::ResultType /*result*/) {}

    virtual void responseInvalid(TKPTunerStation::UpdateIdEnum /*id*/) {}

    virtual void informationCurrentStation(const TKPTunerStation::Station& /*station*/) {}
    virtual void informationStationList(const TKPTunerStation::StationList& /*list*/) {}
    virtual void informationSeek(const TKPTunerStation::SeekData& /*seek*/) {}
    virtual void responseStartTune(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void responseAbortTune(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void responseControlSeek(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
    virtual void responseSetSourceActivity(unsigned int /*handle*/, TKPTunerTypes::Feedback /*feedback*/) {}
};
