// Server side of the audio-control interface: six requests (implemented by
// the stub gateway), five responses and one information; no attributes.
#pragma once

#include "xrb/interfaces/TKPTunerAudioControl.h"
#include "xrb/interfaces/XRBStub.h"

// Abstract class: a derived gateway has to implement the six request methods, while the failure
// and update hooks have empty bodies and can be left alone.
class CTKPTunerAudioControlXRBStub : public CXRBServer {
public:
    CTKPTunerAudioControlXRBStub(const char* package, bool tcpEnabled, bool rejectBusy);
    ~CTKPTunerAudioControlXRBStub() override = default;

    XRB_STUB_BASE_OPERATIONS

    virtual void requestSetCurrentAudioSource(TKPTunerAudioControl::AudioSource currentAudioSource) = 0;
    // This request has an answer, responseSwitchAudioSource, which carries the source back;
    // requestSetCurrentAudioSource has none in this interface.
    virtual void requestSwitchAudioSource(TKPTunerAudioControl::AudioSource audioSource) = 0;
    virtual void requestStartCorrelation() = 0;
    virtual void requestSetDelay(short delay) = 0;
    virtual void requestSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab audioSourceDab) = 0;
    // The answer, responseSetMuteState, carries success only, not the source or the mute flag it
    // belongs to.
    virtual void requestSetMuteState(TKPTunerAudioControl::AudioSource audioSource, bool muted) = 0;

    virtual void requestSetCurrentAudioSourceFailed(XRB::ResultType /*result*/) {}
    virtual void requestSwitchAudioSourceFailed(XRB::ResultType /*result*/) {}
    virtual void requestStartCorrelationFailed(XRB::ResultType /*result*/) {}
    virtual void requestSetDelayFailed(XRB::ResultType /*result*/) {}
    virtual void requestSwitchAudioSourceDabFailed(XRB::ResultType /*result*/) {}
    virtual void requestSetMuteStateFailed(XRB::ResultType /*result*/) {}

    // The id parameter is typed with this interface's own enum, so an id of another interface does
    // not convert to it.
    virtual void responseInvalid(TKPTunerAudioControl::UpdateIdEnum /*id*/) {}
    virtual void processUpdateEvent(TKPTunerAudioControl::UpdateIdEnum /*id*/) {}

    virtual void responseSwitchAudioSource(TKPTunerAudioControl::AudioSource audioSource);
    virtual void responseStartCorrelation(bool success);
    virtual void informationCorrelation(short delay, bool success);
    virtual void responseSetDelay(bool success);
    virtual void responseSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab audioSourceDab);
    virtual void responseSetMuteState(bool success);

protected:
    // Sized by the RESPONSE_COUNT of this interface's namespace, not by a number written here.
    TXRBBitMap<TKPTunerAudioControl::RESPONSE_COUNT> mResponseStates;
};
