// Client side of the following-master interface: five cached attributes,
// seven requests and one response. The following-master bridge derives from
// it and overrides the handlers.
#pragma once

#include "xrb/interfaces/TKPTunerFollowingMaster.h"
#include "xrb/interfaces/XRBProxy.h"

class CTKPTunerFollowingMasterXRBProxy : public CXRBClient {
public:
    explicit CTKPTunerFollowingMasterXRBProxy(const char* package);
    ~CTKPTunerFollowingMasterXRBProxy() override = default;

    const char* getUpdateIDString(unsigned int id) const override;
    void processInternalEvent(int /*event*/, void* /*data*/) override {}
    void processResponse(CXRBIStream& s) override;

    // onFollowingSwitchUpdate, onFollowingStateUpdate, onCodingFlagsUpdate,
    // onCorrelationDataListUpdate, onFollowingModesUpdate
    TKPTunerFollowingMaster_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_HANDLER)

        virtual int requestSetFollowingSwitch(bool enable);
    virtual void requestSetFollowingSwitchFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetDebugEvent(int evType, int evTuner, const CVQBuffer& evData);
    virtual void requestSetDebugEventFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetCodingFlags(unsigned int flags);
    virtual void requestSetCodingFlagsFailed(XRB::ResultType /*result*/) {}
    virtual int
    requestSetCorrelationDataList(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& correlationDataList);
    virtual void requestSetCorrelationDataListFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetFollowingMode(const TKPTunerFollowingMaster::FollowingMode& followingMode, bool enable);
    virtual void requestSetFollowingModeFailed(XRB::ResultType /*result*/) {}
    virtual int requestSetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam engineeringParam,
                                           unsigned int param);
    virtual void requestSetEngineeringParamFailed(XRB::ResultType /*result*/) {}
    virtual int requestGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam engineeringParam);
    virtual void requestGetEngineeringParamFailed(XRB::ResultType /*result*/) {}

    virtual void responseInvalid(TKPTunerFollowingMaster::UpdateIdEnum /*id*/) {}

    virtual void responseGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam /*engineeringParam*/,
                                             unsigned int /*param*/)
    {
    }

protected:
    // Written on the main loop; other threads read them with get() only (XRBBinding.h).
    // mFollowingSwitch, mFollowingState, mCodingFlags, mCorrelationDataList, mFollowingModes
    TKPTunerFollowingMaster_UPDATE_IDS(XRB_PROXY_NONE, XRB_PROXY_NONE, XRB_PROXY_ATTRIBUTE_CACHE)
};
