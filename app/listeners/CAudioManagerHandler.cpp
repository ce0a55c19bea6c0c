/*
 * Turns the audio manager's mute signal into the owner's user-mute flag and sends the request that
 * asks for the mute to be lifted. init() opens the subscription; its completion and the later
 * signals arrive at the static callbacks, which find the live listener through msGate and mpSMe
 * and pass the call to the matching process method. Subscription and connection live in
 * mSubscription, so what is left here is names, callbacks and the reading of the payload. The flag
 * changes when a signal arrives, not when cancelUserMute() is called.
 */
#include "app/listeners/CAudioManagerHandler.h"

#include "app/listeners/ListenerPayloads.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstring>

namespace {
CVQTraceScopeDef sTraceInit("radiomux_CAudioManagerHandler", "init");
CVQTraceScopeDef sTraceCancel("radiomux_CAudioManagerHandler", "cancelUserMute");
CVQTraceScopeDef sTraceSubscription("radiomux_CAudioManagerHandler", "processAudioMgrSubscription");
CVQTraceScopeDef sTraceUnsubscription("radiomux_CAudioManagerHandler", "processAudioMgrUnsubscription");
CVQTraceScopeDef sTraceEvent("radiomux_CAudioManagerHandler", "processAudioMgrEvent");
} // namespace

char const* const CAudioManagerHandler::AUDIO_MANAGER_DBUS_NAME = "com.kestro.service.AudioManager";
char const* const CAudioManagerHandler::AUDIO_MANAGER_OBJECT_PATH = "/com/kestro/service/AudioManager";
char const* const CAudioManagerHandler::SIGNAL_USER_MUTE_STATE = "userMuteState";
char const* const CAudioManagerHandler::COMMAND_CANCEL_USER_MUTE = "cancelUserMute";
CAudioManagerHandler* CAudioManagerHandler::mpSMe = nullptr;
ListenerGate CAudioManagerHandler::msGate;

CAudioManagerHandler::CAudioManagerHandler(IStationListenerOwner& owner)
    : mOwner(owner),
      mSubscription({"CAudioManagerHandler", "mAudioMgrConn", "audio manager", "audioManager Service",
                     "processAudioMgrSubscription", "processAudioMgrUnsubscription"},
                    msGate)
{
    // Published last, when mOwner and mSubscription are built, so a callback that gets through the
    // gate finds a complete object. The callbacks go by this pointer and ignore their context
    // argument, which could still name a listener already destroyed.
    msGate.publish(mpSMe, this);
}

CAudioManagerHandler::~CAudioManagerHandler()
{
    // Must come before the members go: a callback under way still uses mOwner and mSubscription.
    close();
}

void CAudioManagerHandler::close()
{
    CVQTraceScope scope(sTraceUnsubscription);
    mSubscription.close(scope, mpSMe, this, &CAudioManagerHandler::onAudioMgrUnsubscription);
}

bool CAudioManagerHandler::init()
{
    CVQTraceScope scope(sTraceInit);
    return mSubscription.open(scope, AUDIO_MANAGER_OBJECT_PATH, SIGNAL_USER_MUTE_STATE,
                              &CAudioManagerHandler::onAudioMgrEvent, &CAudioManagerHandler::onAudioMgrSubscription,
                              this);
}

void CAudioManagerHandler::cancelUserMute()
{
    CVQTraceScope scope(sTraceCancel);
    VIVIZU_tConnection const connection = mSubscription.connection();
    // Without a connection the request is dropped, not kept for later; the caller has to ask
    // again.
    if (connection == nullptr) {
        scope.sendFormattedMessage("CAudioManagerHandler::cancelUserMute audio manager connection is unavailable");
        return;
    }
    // No completion callback is passed, so rc tells only whether the request was handed over. The
    // success message below therefore does not mean that the mute is lifted; that shows in a later
    // userMuteState signal.
    VIVIZU_tStatus const rc =
        VIVIZU_asyncInvoke(connection, AUDIO_MANAGER_DBUS_NAME, AUDIO_MANAGER_OBJECT_PATH, COMMAND_CANCEL_USER_MUTE,
                           "{}", 0, 0xFFFFFFFFu, nullptr, nullptr, nullptr);
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedMessage("CAudioManagerHandler::cancelUserMute invoke got errors");
    } else {
        scope.sendFormattedMessage("CAudioManagerHandler::cancelUserMute invoke is success");
    }
}

void CAudioManagerHandler::onAudioMgrEvent(char const* signal, char const* data, void*)
{
    ListenerGate::Pass<CAudioManagerHandler> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->processAudioMgrEvent(signal, data);
    }
}

void CAudioManagerHandler::processAudioMgrEvent(char const* signal, char const* data)
{
    // The null test comes first because strcmp must not be given a null pointer.
    if (signal == nullptr || std::strcmp(signal, SIGNAL_USER_MUTE_STATE) != 0) {
        return;
    }
    CVQTraceScope scope(sTraceEvent);
    listeners::UserMuteState muteState;
    CVQString unknownKey;
    // Reading stops at the first unknown key but keeps what came before it. With
    // {"state":true,"x":1} the flag is set and "x" is warned about; with {"x":1,"state":true} the
    // state is never reached and keeps its initial value. Null data also ends as TOO_LONG.
    listeners::ReadEnd const end = listeners::readUserMuteState(data, muteState, unknownKey);
    if (end == listeners::ReadEnd::TOO_LONG) {
        // Read as a text that is no object: nothing read, so the flag is cleared.
        scope.sendFormattedWarning("CAudioManagerHandler::processAudioMgrEvent: signal text refused (over %u bytes)",
                                   static_cast<unsigned int>(listeners::kMaxSignalText));
        muteState = listeners::UserMuteState();
    }
    if (end == listeners::ReadEnd::UNKNOWN_KEY) {
        scope.sendFormattedWarning("CAudioManagerHandler::processAudioMgrEvent: unknown token: %s", unknownKey.c_str());
    }
    scope.sendFormattedMessage("CAudioManagerHandler::processAudioMgrEvent: audioSource= %s, muteState= %d",
                               muteState.source.c_str(), muteState.state ? 1 : 0);
    // Taken only for the call to the owner, after parsing and tracing, so the station engine is
    // not held up by them.
    TVQAutoLock<CVQCriticalSection> lock(mOwner.stationLock());
    mOwner.setUserMute(muteState.state);
}

void CAudioManagerHandler::onAudioMgrSubscription(VIVIZU_tCallbackStatus const* status, void* subscription,
                                                  void* context)
{
    ListenerGate::Pass<CAudioManagerHandler> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->processAudioMgrSubscription(status, subscription, context);
    } else {
        // A subscription confirmed after close() has no listener to keep its handle, so it is
        // given up here instead of staying open.
        ListenerSubscription::dropUnclaimed(status, subscription);
    }
}

void CAudioManagerHandler::processAudioMgrSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void*)
{
    CVQTraceScope scope(sTraceSubscription);
    mSubscription.subscribed(scope, status, subscription);
}

void CAudioManagerHandler::onAudioMgrUnsubscription(VIVIZU_tCallbackStatus const* status, void* context)
{
    ListenerGate::Pass<CAudioManagerHandler> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->processAudioMgrUnsubscription(status, context);
    }
}

void CAudioManagerHandler::processAudioMgrUnsubscription(VIVIZU_tCallbackStatus const* status, void*)
{
    CVQTraceScope scope(sTraceUnsubscription);
    mSubscription.unsubscribed(scope, status);
}
