/*
 * Requests and signals run through here in opposite directions. A request fetches the connection
 * from dbusConnection(), writes its arguments as one JSON object and invokes the peer's method of
 * the same name; the start-tune blocks for the reply, the others do not wait. For signals,
 * subscribeSignals() hands the address of a slot to the D-Bus library, onSubscribed() keeps the
 * handle, and onSignal() leads to handleSignal(), which fills a cache and calls the matching
 * update hook. The subscription handles, the in-flight count and the closing flag share
 * mSubscriptionLock, and closeClient() depends on all three to shut down in order.
 */
#include "app/bridges/CVIVIZUTKPTunerFollowingSlaveClient.h"

#include "app/core/CDabEvent.h"
#include "app/core/CDabEventService.h"
#include "app/json/JSONTKPTunerFollowingSlave.h"
#include "app/json/RequestParameters.h"
#include "app/json/RequestReports.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstdio>
#include <cstring>

using namespace TKPTunerFollowingSlave;

namespace {

// One trace scope per method, the argument used twice: FS_CLIENT_SCOPE_DEF(onSignal) defines
// gsScope_onSignal and gives it the trace name "onSignal".
#define FS_CLIENT_SCOPE_DEF(function) \
    CVQTraceScopeDef gsScope_##function("bandrelayFollowingSlave_CVIVIZUTKPTunerFollowingSlaveClient", #function)
FS_CLIENT_SCOPE_DEF(constructor);
FS_CLIENT_SCOPE_DEF(requestStartTune);
FS_CLIENT_SCOPE_DEF(requestUnblockStation);
FS_CLIENT_SCOPE_DEF(requestSwitchSource);
FS_CLIENT_SCOPE_DEF(requestSetFollowingMode);
FS_CLIENT_SCOPE_DEF(requestSetCurrentFollowingState);
FS_CLIENT_SCOPE_DEF(setNotification);
FS_CLIENT_SCOPE_DEF(onSignal);
FS_CLIENT_SCOPE_DEF(processDabEvent);

// The signals followed, by index; their subscription ids are 0xC0000000 + index.
char const* const kSignalNames[] = {"occupationState", "currentStation", "alternatives"};

} // namespace

CVIVIZUTKPTunerFollowingSlaveClient::CVIVIZUTKPTunerFollowingSlaveClient(char const* roleName)
    : CVIVIZUClient("TKPTunerFollowingSlave", roleName)
{
    CVQTraceScope scope(gsScope_constructor);
    // The slots are filled before a subscription can be made: their addresses serve as the
    // callback contexts, so they must stay put for as long as the client lives.
    for (int i = 0; i < kSignalCount; ++i) {
        mSlots[i] = SubscriptionSlot{this, i};
    }
    // The shared session connection, taken here on the building thread: the request
    // handlers and the subscriptions may run where no blocking call is allowed.
    if (VIVIZU_isDispatcherThread() == 0 && !VIVIZU_IS_ERROR(VIVIZU_initialize()) &&
        VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mSession))) {
        // With a null session dbusConnection() gives null and the requests take their
        // no-connection path. The same holds for a client built on the dispatcher thread, which
        // skips the block above: nothing later fills mSession.
        mSession = nullptr;
    }
    CDabEventService* events = CDabEventService::getMe();
    // The flag is true only if the event service exists and accepted the consumer, so
    // closeClient() unregisters only what was registered and needs no null test on getMe().
    mEventConsumer = events != nullptr && events->registerConsumer(eDabEventTargetFollowingSlave, *this);
    scope.sendFormattedMessage("registerConsumer(%u) %s", static_cast<unsigned int>(eDabEventTargetFollowingSlave),
                               mEventConsumer ? "succeeded" : "failed");
}

CVIVIZUTKPTunerFollowingSlaveClient::~CVIVIZUTKPTunerFollowingSlaveClient()
{
    // Does its own part even when a derived bridge has closed already: by then the consumer flag
    // is false, the handles are null and the count is 0, so this class has nothing left to take
    // back.
    closeClient();
}

void CVIVIZUTKPTunerFollowingSlaveClient::closeClient()
{
    // No owner report, event, subscription completion or signal may reach this object once
    // it is gone: stop following the peer, leave the event service, wait for the
    // subscriptions in flight, then take the subscriptions back.
    disconnectClient();
    if (mEventConsumer) {
        (void)CDabEventService::getMe()->unregisterConsumer(*this);
        mEventConsumer = false;
    }
    VIVIZU_tSubscription subscriptions[kSignalCount];
    {
        std::unique_lock<std::mutex> lock(mSubscriptionLock);
        // Set under the lock and before the wait. The wait gives the lock up, and without the flag
        // setNotification() could start a new subscription in that gap.
        mClosing = true;
        // Waiting releases the lock, which onSubscribed() needs to store its handle and lower the
        // count. Once the count is 0, the handles copied below are complete.
        mSubscriptionsIdle.wait(lock, [this] { return mInFlight == 0; });
        for (int i = 0; i < kSignalCount; ++i) {
            subscriptions[i] = mSubscriptions[i];
            mSubscriptions[i] = nullptr;
        }
    }
    // The handles were moved to a local array so that the library is called without
    // mSubscriptionLock; a callback that wants the lock cannot block against this thread.
    for (VIVIZU_tSubscription subscription : subscriptions) {
        // A null entry is a signal never subscribed, or one whose subscription failed.
        if (subscription != nullptr) {
            (void)VIVIZU_unsubscribe(subscription);
        }
    }
}

VIVIZU_tConnection CVIVIZUTKPTunerFollowingSlaveClient::dbusConnection() const
{
    // mConnection is only tested, as the sign that the client was added; the handle given out is
    // this class's own mSession. The result is null if either is missing.
    return mConnection != nullptr ? mSession : nullptr;
}

void CVIVIZUTKPTunerFollowingSlaveClient::requestStartTune(StationSelector const& station,
                                                           OccupationPriority occupationPriority, bool blockStation,
                                                           unsigned int handle)
{
    CVQTraceScope scope(gsScope_requestStartTune);
    TKPTunerStation::SourceActivity* const activity = mpDabSourceActivity.load();
    // The word belongs to someone else and may change meanwhile: the relaxed load reads it whole
    // but orders no other data. If no word was set, the pointer is null and the tune goes ahead.
    if (activity != nullptr && __atomic_load_n(activity, __ATOMIC_RELAXED) == TKPTunerStation::SOURCE_ACTIVITY_OFF) {
        scope.sendFormattedMessage("DabSrcActivity: requestStartTune DISABLED due to SourcActivity is OFF(0)");
        return;
    }
    scope.sendFormattedMessage(
        "DabSrcActivity: requestStartTune is going on, SourcActivity is not OFF(0) or is not available");

    // These defaults are the failure answer: success stays false unless the peer's reply sets it.
    StationSelector answer;
    bool success = false;
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        // The device waits for an answer to its handle: it gets the failure.
        scope.sendFormattedError("CVIVIZUTKPTunerFollowingSlaveClient::requestStartTune: no D-Bus connection");
        responseStartTune(answer, success, handle);
        return;
    }

    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "station" << JSONToken::COLON;
    toJSON(params, station);
    params << JSONToken::COMMA << "occupationPriority" << JSONToken::COLON;
    toJSON(params, occupationPriority);
    params << JSONToken::COMMA << "blockStation" << JSONToken::COLON << blockStation;
    // The handle travels to the peer as well, but the answer below uses the caller's own copy and
    // not a value from the reply.
    params << JSONToken::COMMA << "handle" << JSONToken::COLON << handle << JSONToken::END_OBJECT;
    scope.sendFormattedMessage("CVIVIZUTKPTunerFollowingSlaveClient::requestStartTune = %s", params.mBegin);

    // Starts as null so that the tests after the call also hold when the library sets no response.
    VIVIZU_tResponse* response = nullptr;
    // This thread blocks here until the reply or the timeout, 2000 ms unless set otherwise. The
    // value is loaded for each call, so a change takes effect from the next start-tune.
    VIVIZU_tStatus const status = VIVIZU_invoke(connection, mBusName.c_str(), nullptr, "requestStartTune",
                                                params.mBegin, mStartTuneTimeoutMs.load(), &response);
    // Three things must hold before the result is read: no error status, a response, and a result
    // text inside it. Otherwise the default failure answer stands.
    if (!VIVIZU_IS_ERROR(status) && response != nullptr && response->result != nullptr) {
        // The reading stops at a member of another name; what was read before it is kept.
        RequestParameters::Member const members[] = {RequestParameters::member("station", answer),
                                                     RequestParameters::member("success", success)};
        (void)RequestParameters::read(response->result, members, RequestParameters::UnknownKey::Fails, {});
    } else {
        std::printf("CVIVIZUTKPTunerFollowingSlaveClient::requestStartTune return result error\n");
        scope.sendFormattedError("requestStartTune failed: 0x%08X", status);
    }
    // Tested apart from the status, so a response that came along with an error is freed too. It
    // must come after the reading, which works on response->result.
    if (response != nullptr) {
        VIVIZU_freeResponse(response);
    }
    // Reached after success and failure alike, so the handle gets its answer. A reply with
    // "station", then an unknown member, then "success":true reports the station but success
    // false, because the reading stopped before the last member.
    responseStartTune(answer, success, handle);
}

void CVIVIZUTKPTunerFollowingSlaveClient::requestUnblockStation()
{
    CVQTraceScope scope(gsScope_requestUnblockStation);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        scope.sendFormattedError("CVIVIZUTKPTunerFollowingSlaveClient::requestUnblockStation: no D-Bus connection");
        return;
    }
    (void)VIVIZU_asyncInvoke(connection, mBusName.c_str(), nullptr, "requestUnblockStation", EMPTY_OBJECT, 1,
                             0xFFFFFFFFu, nullptr, nullptr, nullptr);
    // True means the call was handed to the library, not that the peer unblocked anything: the
    // status is dropped and no reply is read.
    responseUnblockStation(true);
}

void CVIVIZUTKPTunerFollowingSlaveClient::requestSwitchSource()
{
    CVQTraceScope scope(gsScope_requestSwitchSource);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        return;
    }
    (void)VIVIZU_asyncInvoke(connection, mBusName.c_str(), nullptr, "requestSwitchSource", EMPTY_OBJECT, 1, 0xFFFFFFFFu,
                             nullptr, nullptr, nullptr);
    // As with the unblock, this reports the handing over and not the peer's result.
    responseSwitchSource(true);
}

// There is no response hook for this request: without a connection it ends silently, and otherwise
// the outcome of the call is dropped.
void CVIVIZUTKPTunerFollowingSlaveClient::requestSetFollowingMode(FollowingMode const& followingMode, bool enable)
{
    CVQTraceScope scope(gsScope_requestSetFollowingMode);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        return;
    }
    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "followingMode" << JSONToken::COLON;
    toJSON(params, followingMode);
    params << JSONToken::COMMA << "enable" << JSONToken::COLON << enable << JSONToken::END_OBJECT;
    (void)VIVIZU_asyncInvoke(connection, mBusName.c_str(), nullptr, "requestSetFollowingMode", params.mBegin, 1,
                             0xFFFFFFFFu, nullptr, nullptr, nullptr);
}

void CVIVIZUTKPTunerFollowingSlaveClient::requestSetCurrentFollowingState(bool isCurrentAudioSource)
{
    CVQTraceScope scope(gsScope_requestSetCurrentFollowingState);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        return;
    }
    CJSONOStream params;
    params << JSONToken::BEGIN_OBJECT << "isCurrentAudioSource" << JSONToken::COLON << isCurrentAudioSource
           << JSONToken::END_OBJECT;
    (void)VIVIZU_asyncInvoke(connection, mBusName.c_str(), nullptr, "requestSetCurrentFollowingState", params.mBegin, 1,
                             0xFFFFFFFFu, nullptr, nullptr, nullptr);
}

void CVIVIZUTKPTunerFollowingSlaveClient::subscribeSignals()
{
    // May be repeated at any time: setNotification() passes over signals already subscribed or
    // under way and tries again those that failed.
    for (int i = 0; i < kSignalCount; ++i) {
        setNotification(i);
    }
}

void CVIVIZUTKPTunerFollowingSlaveClient::setNotification(int index)
{
    CVQTraceScope scope(gsScope_setNotification);
    VIVIZU_tConnection const connection = dbusConnection();
    if (connection == nullptr) {
        return;
    }
    {
        // A subscription that exists or is on its way is not made again: the peer may be
        // reported as come twice (from the connecting thread and the dispatcher thread).
        std::lock_guard<std::mutex> lock(mSubscriptionLock);
        if (mClosing || mSubscriptions[index] != nullptr || mSubscribing[index]) {
            return;
        }
        // Both marks are set before the library is called, because onSubscribed() may run on the
        // dispatcher thread before the call below returns and would then lower a count not yet
        // raised.
        mSubscribing[index] = true;
        ++mInFlight;
    }
    // Called with the lock released, since the completion takes the same lock.
    VIVIZU_tStatus const status = VIVIZU_asyncSubscribe(connection, mObjectPath.c_str(), kSignalNames[index], &onSignal,
                                                        &onSubscribed, &mSlots[index]);
    // The id appears only in the trace: index 1 is written as 0xC0000001 with currentStation.
    scope.sendFormattedMessage("setNotification(0x%08X) %s: 0x%08X", 0xC0000000u + static_cast<unsigned int>(index),
                               kSignalNames[index], status);
    // A refused call is taken to bring no completion, so its marks are undone here; otherwise
    // closeClient() would wait for ever on the count.
    if (VIVIZU_IS_ERROR(status)) {
        std::lock_guard<std::mutex> lock(mSubscriptionLock);
        mSubscribing[index] = false;
        if (--mInFlight == 0) {
            mSubscriptionsIdle.notify_all();
        }
    }
}

void CVIVIZUTKPTunerFollowingSlaveClient::onSubscribed(VIVIZU_tCallbackStatus const* status,
                                                       VIVIZU_tSubscription subscription, void* context)
{
    SubscriptionSlot* const slot = static_cast<SubscriptionSlot*>(context);
    if (slot == nullptr) {
        return;
    }
    CVIVIZUTKPTunerFollowingSlaveClient& client = *slot->client;
    std::lock_guard<std::mutex> lock(client.mSubscriptionLock);
    // Cleared on failure too: with the handle still null, the next subscribeSignals() can try this
    // signal again.
    client.mSubscribing[slot->index] = false;
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode)) {
        // Stored even while closing: closeClient() is still waiting for this completion and takes
        // the handle back afterwards.
        client.mSubscriptions[slot->index] = subscription;
    }
    if (--client.mInFlight == 0) {
        // Notified with the lock still held, so closeClient() cannot move on, and the client
        // cannot be destroyed, until notify_all() has returned.
        client.mSubscriptionsIdle.notify_all();
    }
}

void CVIVIZUTKPTunerFollowingSlaveClient::onSignal(char const* signalName, char const* data, void* context)
{
    // The context is the slot registered with the subscription, and the client is reached through
    // it.
    SubscriptionSlot* const slot = static_cast<SubscriptionSlot*>(context);
    if (slot == nullptr || signalName == nullptr || data == nullptr) {
        return;
    }
    slot->client->handleSignal(signalName, data);
}

void CVIVIZUTKPTunerFollowingSlaveClient::handleSignal(char const* signalName, char const* data)
{
    CVQTraceScope scope(gsScope_onSignal);
    scope.sendFormattedMessage("signal %s: %s", signalName, data);
    std::string_view const name(signalName);
    // The one member named like the signal goes into its cache; any other member ends the
    // reading as an error.
    RequestParameters::Member const members[] = {
        name == "occupationState"  ? RequestParameters::member(signalName, mOccupationState)
        : name == "currentStation" ? RequestParameters::member(signalName, mCurrentStation)
                                   : RequestParameters::member(signalName, mAlternatives)};
    // An unknown name falls through to mAlternatives in the table above; the count of 0 passed
    // below hides that entry, so a foreign signal cannot write into the cache.
    bool const known = name == "occupationState" || name == "currentStation" || name == "alternatives";
    RequestParameters::Outcome const read =
        RequestParameters::read(data, members, known ? 1 : 0, RequestParameters::UnknownKey::Fails,
                                {known ? &RequestReports::followingSlaveSignal : nullptr, signalName});
    if (!read.whole()) {
        scope.sendFormattedError("signal %s not passed on: malformed data", signalName);
        return;
    }
    // A signal without its value tells nothing new: passing the cache on would repeat
    // the last value, or report the never-received default station to the device as valid.
    if (!read.has(0)) {
        scope.sendFormattedError("signal %s not passed on: no value", signalName);
        return;
    }
    if (name == "occupationState") {
        onOccupationStateUpdate(mOccupationState, mOccupationStateState);
    } else if (name == "currentStation") {
        // Set before the hook runs, which receives the state together with the value.
        mCurrentStationState = XRB::DATA_STATE_VALID;
        onCurrentStationUpdate(mCurrentStation, mCurrentStationState);
    } else if (name == "alternatives") {
        onAlternativesUpdate(mAlternatives, mAlternativesState);
    }
}

void CVIVIZUTKPTunerFollowingSlaveClient::processDabEvent(CDabEvent const* event)
{
    CVQTraceScope scope(gsScope_processDabEvent);
    // The event is only traced here; nothing of it is kept after the call.
    if (event != nullptr) {
        scope.sendFormattedMessage("processDabEvent id=%u data=%u", event->id, event->data);
    }
}
