// The audio-control bridge: serves the audio-control interface to the DAB tuner device and
// carries its requests to the audio mixer; the answers go back through the stub.
// Threads: built on the audio-control thread, which runs mConnection's main loop (the
// device's requests and their answers); owner reports on the dispatcher thread only trace.
// The stub guards its own state with the server's list lock.
// Its thread entry: build it, CVIVIZUConnection::getInstance()->add(bridge),
// connection().add(gateway()), followAudioMixer() (the mute clients from then on follow the
// mixer), then setConnectionResult(connection().start()).
#pragma once

#include "app/bridges/CTKPTunerAudioControlXRBGateway.h"
#include "app/bridges/CVIVIZUTKPTunerAudioControlClient.h"
#include "framework/CVQThreadCtrl.h"
#include "xrb/CXRBConnection.h"

class CDBGWTKPTunerAudioControlXRBServer : public CVIVIZUTKPTunerAudioControlClient, public CVQThreadCtrl::IRunnable {
public:
    explicit CDBGWTKPTunerAudioControlXRBServer(char const* roleName);
    ~CDBGWTKPTunerAudioControlXRBServer() override;

    // The thread entry drives the connection itself.
    void run() override {}

    CTKPTunerAudioControlXRBGateway& gateway() { return mGateway; }
    CXRBConnection& connection() { return mConnection; }
    // What the connection's main loop returned, should it ever return.
    void setConnectionResult(int result) { mConnectionResult = result; }
    int connectionResult() const { return mConnectionResult; }

    void responseSwitchAudioSource(TKPTunerAudioControl::AudioSource audioSource) override;
    void responseStartCorrelation(bool success) override;
    void informationCorrelation(short delay, bool success) override;
    void responseSetDelay(bool success) override;
    void responseSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab audioSourceDab) override;
    void responseSetMuteState(bool success) override;

protected:
    void componentConnected() override;
    void componentDisconnected() override;

private:
    CTKPTunerAudioControlXRBGateway mGateway;
    CXRBConnection mConnection;
    int mConnectionResult = 0;
};
