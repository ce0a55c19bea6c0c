// Follows the audio manager: its signal "userMuteState" sets the station service's user-mute
// flag, and cancelUserMute() asks it to lift the user mute.
// Threads: constructed and init() on the DAB service thread; callbacks and cancelUserMute()
// on the service-IPC dispatcher thread (cancelUserMute only queues, so that is allowed). The
// flag is written under the owner's station lock; the handles and close() as in
// CDriverABListener.
#pragma once

#include "app/listeners/IStationListenerOwner.h"
#include "app/listeners/ListenerSubscription.h"
#include "vivizu/vivizu_api.h"

class CAudioManagerHandler {
public:
    static char const* const AUDIO_MANAGER_DBUS_NAME;
    static char const* const AUDIO_MANAGER_OBJECT_PATH;
    static char const* const SIGNAL_USER_MUTE_STATE;
    static char const* const COMMAND_CANCEL_USER_MUTE;

    explicit CAudioManagerHandler(IStationListenerOwner& owner);
    ~CAudioManagerHandler();
    CAudioManagerHandler(CAudioManagerHandler const&) = delete;
    CAudioManagerHandler& operator=(CAudioManagerHandler const&) = delete;

    [[nodiscard]] bool init();
    // Once it returns, no callback of this listener runs or will run into it, the
    // subscription is dropped and the connection closed. Idempotent, from any thread; on
    // the dispatcher thread (where no other callback of it can be under way) it does not
    // wait, and the unsubscription and the close complete there afterwards.
    void close();
    // Called by the station service while its user-mute flag is set; the answer is not used.
    void cancelUserMute();

    void processAudioMgrEvent(char const* signal, char const* data);
    static void onAudioMgrEvent(char const* signal, char const* data, void* context);

    void processAudioMgrSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void* context);
    static void onAudioMgrSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void* context);
    void processAudioMgrUnsubscription(VIVIZU_tCallbackStatus const* status, void* context);
    static void onAudioMgrUnsubscription(VIVIZU_tCallbackStatus const* status, void* context);

    bool isSubscribed() const { return mSubscription.isSubscribed(); }

private:
    IStationListenerOwner& mOwner;
    ListenerSubscription mSubscription;

    // Read by the callbacks on the dispatcher thread, cleared by close(); under msGate.
    static CAudioManagerHandler* mpSMe;
    static ListenerGate msGate;
};
