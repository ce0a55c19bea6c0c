// The D-Bus side of the audio-control bridge: turns the device's audio requests into calls
// of the vehicle's audio mixer (which input feeds DAB, muting the active DAB tuner's input)
// and keeps the mixer's mute-client ids for the two DAB tuners, registered again whenever
// the mixer's bus name gets a new owner.
//
// Threads: the requests run on the audio-control thread, which alone keeps the current DAB
// tuner and the DAB-FM link; mixer calls are only queued (no blocking call). Owner reports
// of the mixer and registration answers run on the service-IPC dispatcher thread and write
// the ids (atomics, read whole by the audio-control thread). mMixerLock guards the mixer
// owner state and the count of registrations in flight.
#pragma once

#include "vivizu/classes/CVIVIZUClient.h"
#include "vivizu/vivizu_api.h"
#include "xrb/interfaces/TKPTunerAudioControl.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class CVIVIZUTKPTunerAudioControlClient : public CVIVIZUClient {
public:
    static constexpr char const* AUDIO_MIXER_BUS_NAME = "com.kestro.service.AudioMixerManager";
    static constexpr char const* AUDIO_MIXER_OBJECT_PATH = "/com/kestro/service/AudioMixerManager";

    explicit CVIVIZUTKPTunerAudioControlClient(char const* roleName);
    ~CVIVIZUTKPTunerAudioControlClient() override;

    virtual void requestSetCurrentAudioSource(TKPTunerAudioControl::AudioSource currentAudioSource);
    virtual void requestSwitchAudioSource(TKPTunerAudioControl::AudioSource audioSource);
    virtual void requestStartCorrelation();
    virtual void requestSetDelay(short delay);
    virtual void requestSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab audioSourceDab);
    virtual void requestSetMuteState(TKPTunerAudioControl::AudioSource audioSource, bool muted);

    virtual void responseSwitchAudioSource(TKPTunerAudioControl::AudioSource /*audioSource*/) {}
    virtual void responseStartCorrelation(bool /*success*/) {}
    virtual void informationCorrelation(short /*delay*/, bool /*success*/) {}
    virtual void responseSetDelay(bool /*success*/) {}
    virtual void responseSwitchAudioSourceDab(TKPTunerAudioControl::AudioSourceDab /*audioSourceDab*/) {}
    virtual void responseSetMuteState(bool /*success*/) {}

    // Blocking, not on the dispatcher thread. Follows the mixer's bus name: whenever it
    // gets an owner (now or later, again after a restart) the "dab" and "dab2" mute clients
    // are registered; when it loses its owner both ids become 0.
    void followAudioMixer();

    // Queue one registration each; true when the call was queued.
    bool registerDabMuteClient();
    bool registerDab2MuteClient();
    void resetAllMuteClient();

    unsigned int dabMuteClientId() const { return mDabMuteClientId.load(); }
    unsigned int dab2MuteClientId() const { return mDab2MuteClientId.load(); }

protected:
    // Ends every way in from other threads (owner reports, registration answers); blocking,
    // not on the dispatcher thread. A derived bridge calls it first in its destructor.
    void closeClient();

private:
    struct Registration {
        CVIVIZUTKPTunerAudioControlClient* client;
        std::atomic<unsigned int>* id;
        unsigned int generation;
    };

    bool registerMuteClient(char const* serviceName, std::atomic<unsigned int>& id);
    static void responseRegisterMuteClient(VIVIZU_tCallbackStatus const* status, char const* result, void* context);
    static void onMixerOwnerChanged(char const* busName, char const* oldOwner, char const* newOwner, void* context);
    void mixerCame();
    void mixerWent();
    void invokeMixer(char const* objectPath, char const* method, char const* parameters);
    // The session connection, while the client was added to the D-Bus holder.
    VIVIZU_tConnection dbusConnection() const;

    std::atomic<unsigned int> mDabMuteClientId{0};
    std::atomic<unsigned int> mDab2MuteClientId{0};
    TKPTunerAudioControl::AudioSourceDab mCurrentDabSource{};
    bool mDabFmLinkActive = false;

    std::mutex mMixerLock;
    std::condition_variable mRegistrationsIdle;
    // Bumped by each owner change of the mixer: an answer of an older owner is not stored.
    unsigned int mMixerGeneration = 0;
    bool mMixerRegistered = false;
    int mRegistrationsInFlight = 0;
    bool mClosing = false;
    VIVIZU_tSubscription mMixerSubscription = nullptr;

    VIVIZU_tConnection mSession = nullptr;
};
