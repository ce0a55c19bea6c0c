// The audio-control stub as the bridge serves it to the device: each request of the device
// is handed to the bridge.
// Threads: the requests arrive on the audio-control thread (the stub's connection main
// loop); the senders, reached through the bridge, lock the server's list lock themselves.
#pragma once

#include "xrb/interfaces/CTKPTunerAudioControlXRBStub.h"

class CDBGWTKPTunerAudioControlXRBServer;

class CTKPTunerAudioControlXRBGateway : public CTKPTunerAudioControlXRBStub {
public:
    CTKPTunerAudioControlXRBGateway(char const* package, CDBGWTKPTunerAudioControlXRBServer& bridge);
    ~CTKPTunerAudioControlXRBGateway() override = default;

    void requestSetCurrentAudioSource(TKPTunerAudioControl::AudioSource currentAudioSource) override;
    void requestSwitchAudioSource(TKPTunerAudioControl::AudioSource audioSource) override;
    void requestStartCorrelation() override;
    void requestSetDelay(short delay) override;
    void requestSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab audioSourceDab) override;
    void requestSetMuteState(TKPTunerAudioControl::AudioSource audioSource, bool muted) override;

private:
    CDBGWTKPTunerAudioControlXRBServer& mBridge;
};
