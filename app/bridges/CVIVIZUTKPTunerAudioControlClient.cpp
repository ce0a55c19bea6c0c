/*
 * Device requests become JSON parameter objects that invokeMixer queues without waiting, and the
 * response hooks run at once rather than after the mixer's answer. Muting needs an id handed out
 * by the mixer: followAudioMixer watches its bus name, mixerCame queues one registration per DAB
 * tuner, and responseRegisterMuteClient stores the id that requestSetMuteState sends. A generation
 * number ties each registration to one mixer owner, so late ids are dropped. closeClient must
 * finish before the object dies, because owner reports and registration answers reach it through
 * raw pointers.
 */
#include "app/bridges/CVIVIZUTKPTunerAudioControlClient.h"

#include "app/json/RequestParameters.h"
#include "framework/CVQAsserter.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <new>

using namespace TKPTunerAudioControl;

namespace {

#define AC_CLIENT_SCOPE_DEF(function) \
    CVQTraceScopeDef gsScope_##function("bandrelayAudioControl_CVIVIZUTKPTunerAudioControlClient", #function)
AC_CLIENT_SCOPE_DEF(requestSwitchAudioSource);
AC_CLIENT_SCOPE_DEF(requestSetDelay);
AC_CLIENT_SCOPE_DEF(requestSwitchAudioSourceDab);
AC_CLIENT_SCOPE_DEF(requestSetMuteState);
AC_CLIENT_SCOPE_DEF(registerMuteClient);
AC_CLIENT_SCOPE_DEF(responseRegisterMuteClient);
AC_CLIENT_SCOPE_DEF(followAudioMixer);

char const* dabSourceText(unsigned int dabSource)
{
    return dabSource != 0 ? "DAB2" : "DAB";
}

} // namespace

CVIVIZUTKPTunerAudioControlClient::CVIVIZUTKPTunerAudioControlClient(char const* roleName)
    : CVIVIZUClient("TKPTunerAudioControl", roleName)
{
    // The shared session connection, taken here on the building thread: the requests and
    // the mixer's owner reports may run where no blocking call is allowed.
    if (VIVIZU_isDispatcherThread() == 0 && !VIVIZU_IS_ERROR(VIVIZU_initialize()) &&
        VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mSession))) {
        mSession = nullptr;
    }
}

CVIVIZUTKPTunerAudioControlClient::~CVIVIZUTKPTunerAudioControlClient()
{
    closeClient();
}

// The order matters: mClosing stops new registrations, then owner reports end, and last the
// answers still on their way are awaited. On the dispatcher thread that wait could not end,
// because the answers that lower the count run there.
void CVIVIZUTKPTunerAudioControlClient::closeClient()
{
    disconnectClient();
    VIVIZU_tSubscription subscription = nullptr;
    {
        // The subscription is taken out under the lock but ended without it: a running owner
        // report needs mMixerLock in mixerCame or mixerWent, and unsubscribing waits for that
        // report.
        std::unique_lock<std::mutex> lock(mMixerLock);
        mClosing = true;
        subscription = mMixerSubscription;
        mMixerSubscription = nullptr;
    }
    // Once this returns no owner report of the mixer runs or comes.
    if (subscription != nullptr) {
        (void)VIVIZU_unsubscribe(subscription);
    }
    // Each registration in flight points at this object and one of its ids, so the members must
    // outlive its answer. With two queued the count is 2, and the second answer brings it to 0 and
    // wakes this wait.
    std::unique_lock<std::mutex> lock(mMixerLock);
    mRegistrationsIdle.wait(lock, [this] { return mRegistrationsInFlight == 0; });
}

VIVIZU_tConnection CVIVIZUTKPTunerAudioControlClient::dbusConnection() const
{
    return mConnection != nullptr ? mSession : nullptr;
}

void CVIVIZUTKPTunerAudioControlClient::invokeMixer(char const* objectPath, char const* method, char const* parameters)
{
    // Fire and forget: the device's answers never wait for the mixer.
    (void)VIVIZU_asyncInvoke(mSession, AUDIO_MIXER_BUS_NAME, objectPath, method, parameters, 0, 0xFFFFFFFFu, nullptr,
                             nullptr, nullptr);
}

void CVIVIZUTKPTunerAudioControlClient::requestSetCurrentAudioSource(AudioSource /*currentAudioSource*/) {}

void CVIVIZUTKPTunerAudioControlClient::requestSwitchAudioSource(AudioSource audioSource)
{
    CVQTraceScope scope(gsScope_requestSwitchAudioSource);
    if (dbusConnection() == nullptr) {
        return;
    }
    char const* source = nullptr;
    // Source 0 selects TUN and marks the DAB-FM link active; any other value ends the link and
    // goes back to the DAB tuner chosen last, so with mCurrentDabSource at 1 it sends DAB2.
    if (audioSource == 0) {
        mDabFmLinkActive = true;
        source = "TUN";
    } else {
        mDabFmLinkActive = false;
        source = dabSourceText(mCurrentDabSource);
    }
    scope.sendFormattedMessage("requestSwitchAudioSource(%u): setDABSource %s", static_cast<unsigned int>(audioSource),
                               source);
    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "source" << JSONToken::COLON << source << JSONToken::END_OBJECT;
    invokeMixer(nullptr, "setDABSource", params.mBegin);
    responseSwitchAudioSource(audioSource);
}

void CVIVIZUTKPTunerAudioControlClient::requestStartCorrelation()
{
    responseStartCorrelation(true);
}

void CVIVIZUTKPTunerAudioControlClient::requestSetDelay(short delay)
{
    CVQTraceScope scope(gsScope_requestSetDelay);
    scope.sendFormattedMessage("requestSetDelay(%d)", static_cast<int>(delay));
    responseSetDelay(true);
}

void CVIVIZUTKPTunerAudioControlClient::requestSwitchAudioSourceDab(AudioSourceDab audioSourceDab)
{
    CVQTraceScope scope(gsScope_requestSwitchAudioSourceDab);
    if (dbusConnection() == nullptr) {
        return;
    }
    // While the link is active the mixer stays on TUN and the choice is only remembered: choosing
    // 1 now sends nothing, but the next requestSwitchAudioSource with a non-zero source sends
    // DAB2.
    if (mDabFmLinkActive) {
        scope.sendFormattedMessage("requestSwitchAudioSourceDab(%u): the DAB-FM link is active",
                                   static_cast<unsigned int>(audioSourceDab));
    } else {
        CJSONOStream params;
        params << JSONToken::BEGIN_OBJECT << "source" << JSONToken::COLON << dabSourceText(audioSourceDab)
               << JSONToken::END_OBJECT;
        invokeMixer(nullptr, "setDABSource", params.mBegin);
    }
    responseSwitchAudioSourceDab(audioSourceDab);
    mCurrentDabSource = audioSourceDab;
}

void CVIVIZUTKPTunerAudioControlClient::requestSetMuteState(AudioSource /*audioSource*/, bool muted)
{
    CVQTraceScope scope(gsScope_requestSetMuteState);
    if (dbusConnection() == nullptr) {
        scope.sendFormattedMessage("+++ requestSetMuteState: Connection==NUll ---");
        return;
    }
    // The tuner comes from mCurrentDabSource, not from the audioSource argument, and picks both id
    // and input so that they match. With tuner 1, a second id of 7 and muted true, the mixer gets
    // id 7, input SDARS2 and mute true.
    bool const second = mCurrentDabSource != 0;
    unsigned int const id = second ? mDab2MuteClientId.load() : mDabMuteClientId.load();
    // 0 means that no id is stored, either because no answer has come yet or because the mixer
    // went.
    if (id == 0) {
        scope.sendFormattedMessage("In CVIVIZUTKPTunerAudioControlClient::requestSetMuteState client == 0 just quit");
        return;
    }
    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "id" << JSONToken::COLON << id << JSONToken::COMMA << "input"
           << JSONToken::COLON << (second ? "SDARS2" : "SDARS1") << JSONToken::COMMA << "mute" << JSONToken::COLON
           << muted << JSONToken::END_OBJECT;
    invokeMixer(AUDIO_MIXER_OBJECT_PATH, "setEntertainmentSrcMute", params.mBegin);
}

bool CVIVIZUTKPTunerAudioControlClient::registerDabMuteClient()
{
    return registerMuteClient("dab", mDabMuteClientId);
}

bool CVIVIZUTKPTunerAudioControlClient::registerDab2MuteClient()
{
    return registerMuteClient("dab2", mDab2MuteClientId);
}

void CVIVIZUTKPTunerAudioControlClient::resetAllMuteClient()
{
    mDabMuteClientId.store(0);
    mDab2MuteClientId.store(0);
}

bool CVIVIZUTKPTunerAudioControlClient::registerMuteClient(char const* serviceName, std::atomic<unsigned int>& id)
{
    CVQTraceScope scope(gsScope_registerMuteClient);
    VIVIZU_tConnection const connection = dbusConnection();
    Registration* registration = nullptr;
    {
        // The closing check, the generation and the count share one lock, so closeClient either
        // stops this registration or waits for it.
        std::lock_guard<std::mutex> lock(mMixerLock);
        if (connection == nullptr || mClosing) {
            scope.sendFormattedMessage("CVIVIZUTKPTunerAudioControlClient registerMuteClient %s error", serviceName);
            return false;
        }
        registration = new (std::nothrow) Registration{this, &id, mMixerGeneration};
        if (registration == nullptr) {
            return false;
        }
        ++mRegistrationsInFlight;
    }
    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "serviceName" << JSONToken::COLON << serviceName << JSONToken::END_OBJECT;
    VIVIZU_tStatus const status =
        VIVIZU_asyncInvoke(connection, AUDIO_MIXER_BUS_NAME, AUDIO_MIXER_OBJECT_PATH, "registerMuteClient",
                           params.mBegin, 0, 0xFFFFFFFFu, &responseRegisterMuteClient, nullptr, registration);
    // Once queued, the registration belongs to responseRegisterMuteClient and may already be
    // deleted, so it is not touched again. Only a failed call frees it and takes its count back
    // here.
    if (VIVIZU_IS_ERROR(status)) {
        scope.sendFormattedMessage("CVIVIZUTKPTunerAudioControlClient registerMuteClient %s error", serviceName);
        delete registration;
        std::lock_guard<std::mutex> lock(mMixerLock);
        if (--mRegistrationsInFlight == 0) {
            mRegistrationsIdle.notify_all();
        }
        return false;
    }
    scope.sendFormattedMessage("CVIVIZUTKPTunerAudioControlClient registerMuteClient %s success", serviceName);
    return true;
}

void CVIVIZUTKPTunerAudioControlClient::responseRegisterMuteClient(VIVIZU_tCallbackStatus const* status,
                                                                   char const* result, void* context)
{
    Registration* const registration = static_cast<Registration*>(context);
    if (registration == nullptr) {
        return;
    }
    CVQTraceScope scope(gsScope_responseRegisterMuteClient);
    CVIVIZUTKPTunerAudioControlClient& client = *registration->client;
    // A failed status, a null result or an unreadable id leaves haveId false but still runs on to
    // the count below; an early return would keep closeClient waiting for ever.
    bool haveId = false;
    unsigned int value = 0;
    if (status == nullptr || VIVIZU_IS_ERROR(status->errCode)) {
        doCheapAssert(__LINE__, __FILE__);
    } else if (result != nullptr) {
        // Only an "id" that comes before any other member counts.
        RequestParameters::Member const members[] = {RequestParameters::member("id", value)};
        haveId = RequestParameters::read(result, members, RequestParameters::UnknownKey::Fails, {}).has(0);
    }
    {
        std::lock_guard<std::mutex> lock(client.mMixerLock);
        // A registration made in generation 0 whose mixer has since gone meets generation 1 here,
        // and its id is dropped instead of overwriting the cleared one.
        if (haveId && registration->generation == client.mMixerGeneration && !client.mClosing) {
            registration->id->store(value);
            scope.sendFormattedMessage("mute client id %u", value);
        }
        // Notified under the lock, so closeClient cannot return and let the object be destroyed
        // while notify_all is still using the condition variable.
        if (--client.mRegistrationsInFlight == 0) {
            client.mRegistrationsIdle.notify_all();
        }
    }
    delete registration;
}

void CVIVIZUTKPTunerAudioControlClient::followAudioMixer()
{
    CVQTraceScope scope(gsScope_followAudioMixer);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr || VIVIZU_isDispatcherThread() != 0) {
        scope.sendFormattedError("followAudioMixer: no D-Bus connection");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMixerLock);
        if (mMixerSubscription != nullptr || mClosing) {
            return;
        }
    }
    // Subscribing comes before asking for the current owner, so a mixer that starts between the
    // two steps is still reported.
    VIVIZU_tSubscription subscription = nullptr;
    if (VIVIZU_IS_ERROR(VIVIZU_subscribeOwnerChanged(connection, AUDIO_MIXER_BUS_NAME, &onMixerOwnerChanged, this,
                                                     &subscription))) {
        scope.sendFormattedError("followAudioMixer: VIVIZU_subscribeOwnerChanged failed");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMixerLock);
        mMixerSubscription = subscription;
    }
    int hasOwner = 0;
    if (VIVIZU_IS_ERROR(VIVIZU_nameHasOwner(connection, AUDIO_MIXER_BUS_NAME, &hasOwner))) {
        scope.sendFormattedError("followAudioMixer: VIVIZU_nameHasOwner failed");
        return;
    }
    scope.sendFormattedMessage("%s %s", AUDIO_MIXER_BUS_NAME, hasOwner != 0 ? "has owner" : "has no owner");
    if (hasOwner != 0) {
        mixerCame();
    }
}

void CVIVIZUTKPTunerAudioControlClient::onMixerOwnerChanged(char const* /*busName*/, char const* oldOwner,
                                                            char const* newOwner, void* context)
{
    CVIVIZUTKPTunerAudioControlClient* const client = static_cast<CVIVIZUTKPTunerAudioControlClient*>(context);
    if (client == nullptr) {
        return;
    }
    // The loss is handled first. When a report carries both names, mixerWent clears
    // mMixerRegistered so that mixerCame registers again; in the other order mixerCame would
    // return early and both ids would end at 0.
    if (oldOwner != nullptr && oldOwner[0] != '\0') {
        client->mixerWent();
    }
    if (newOwner != nullptr && newOwner[0] != '\0') {
        client->mixerCame();
    }
}

void CVIVIZUTKPTunerAudioControlClient::mixerCame()
{
    {
        // The owner may be reported both by the query and by the owner change.
        std::lock_guard<std::mutex> lock(mMixerLock);
        if (mMixerRegistered || mClosing) {
            return;
        }
        // Set before the lock is released, so a second report stops above. The registrations run
        // outside the lock because registerMuteClient takes this non-recursive mutex itself.
        mMixerRegistered = true;
    }
    (void)registerDabMuteClient();
    (void)registerDab2MuteClient();
}

void CVIVIZUTKPTunerAudioControlClient::mixerWent()
{
    // A late answer either stores its id before this locked step and is cleared by it, or comes
    // after it and fails the generation check.
    std::lock_guard<std::mutex> lock(mMixerLock);
    // The ids belonged to the mixer that went; answers still on their way are stale too.
    ++mMixerGeneration;
    mMixerRegistered = false;
    resetAllMuteClient();
}
