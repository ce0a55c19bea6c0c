// Server side of the following-slave interface: five attributes with their
// setters, five requests (implemented by the stub gateway), three responses
// and one information.
#pragma once

#include "xrb/interfaces/TKPTunerFollowingSlave.h"
#include "xrb/interfaces/XRBStub.h"

class CTKPTunerFollowingSlaveXRBStub : public CXRBServer {
public:
    CTKPTunerFollowingSlaveXRBStub(const char* package, bool tcpEnabled, bool rejectBusy);
    ~CTKPTunerFollowingSlaveXRBStub() override = default;

    XRB_STUB_BASE_OPERATIONS

    // setOccupationState, setCurrentStation, setAlternatives (notifies on every
    // call), setSoftMuteStatus, setTunerValues
    TKPTunerFollowingSlave_UPDATE_IDS(XRB_STUB_NONE, XRB_STUB_NONE, XRB_STUB_ATTRIBUTE_SETTER)

        virtual void requestStartTune(const TKPTunerFollowingSlave::StationSelector& station,
                                      TKPTunerFollowingSlave::OccupationPriority occupationPriority, bool blockStation,
                                      unsigned int handle) = 0;
    virtual void requestUnblockStation() = 0;
    virtual void requestSwitchSource() = 0;
    virtual void requestSetFollowingMode(const TKPTunerFollowingSlave::FollowingMode& followingMode, bool enable) = 0;
    virtual void requestSetCurrentFollowingState(bool isCurrentAudioSource) = 0;

    virtual void requestStartTuneFailed(XRB::ResultType /*result*/) {}
    virtual void requestUnblockStationFailed(XRB::ResultType /*result*/) {}
    virtual void requestSwitchSourceFailed(XRB::ResultType /*result*/) {}
    virtual void requestSetFollowingModeFailed(XRB::ResultType /*result*/) {}
    virtual void requestSetCurrentFollowingStateFailed(XRB::ResultType /*result*/) {}

    virtual void responseInvalid(TKPTunerFollowingSlave::UpdateIdEnum /*id*/) {}
    virtual void processUpdateEvent(TKPTunerFollowingSlave::UpdateIdEnum /*id*/) {}

    virtual void responseStartTune(const TKPTunerFollowingSlave::StationSelector& station, bool success,
                                   unsigned int handle);
    virtual void responseSwitchSource(bool success);
    virtual void responseUnblockStation(bool success);
    virtual void informationMuteRequest(bool mute, bool serviceChange);

protected:
    // mOccupationState, mCurrentStation, mAlternatives, mSoftMuteStatus, mTunerValues
    TKPTunerFollowingSlave_UPDATE_IDS(XRB_STUB_NONE, XRB_STUB_NONE, XRB_STUB_ATTRIBUTE_MEMBER)
        TXRBBitMap<TKPTunerFollowingSlave::RESPONSE_COUNT> mResponseStates;
};
