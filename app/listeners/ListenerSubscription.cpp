/*
 * Opens a listener's session connection and its one signal subscription, and later releases both.
 * open() marks the request pending under the gate's lock; subscribed() stores the handle, clears
 * the mark and wakes waiters on the gate, which is what lets close() in the header go on to
 * drop(). The handles are atomics that drop() swaps for null.
 */
#include "app/listeners/ListenerSubscription.h"

bool ListenerSubscription::open(CVQTraceScope& scope, char const* objectPath, char const* signal,
                                VIVIZU_tSignalHandler onSignal, VIVIZU_tSubscriptionCallback onSubscribed,
                                void* context)
{
    VIVIZU_tStatus rc = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedWarning("%s::init: failed to initialize: rc= 0x%x", mNames.listener, rc);
        return false;
    }
    VIVIZU_tConnection connection = nullptr;
    rc = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection);
    if (VIVIZU_IS_ERROR(rc) || connection == nullptr) {
        scope.sendFormattedWarning("%s::init: failed to get connection: rc= 0x%x, %s=%p", mNames.listener, rc,
                                   mNames.connection, connection);
        return false;
    }
    mConnection = connection;
    {
        // Before the request: its completion may come before the call returns.
        std::lock_guard<std::mutex> lock(mGate.mLock);
        mPending = true;
    }
    // When this request is refused, mConnection stays set, so the connection remains open until
    // drop() closes it.
    rc = VIVIZU_asyncSubscribe(connection, objectPath, signal, onSignal, onSubscribed, context);
    if (VIVIZU_IS_ERROR(rc)) {
        {
            std::lock_guard<std::mutex> lock(mGate.mLock);
            // No completion is expected for a refused request; with the mark left set, close() off
            // the dispatcher thread would go on waiting while this listener is still the instance.
            mPending = false;
        }
        mGate.mChanged.notify_all();
        scope.sendFormattedWarning("%s::init: failed to sub for %s service: rc= 0x%x", mNames.listener, mNames.service,
                                   rc);
        return false;
    }
    scope.sendFormattedMessage("%s::init: succeed!", mNames.listener);
    return true;
}

void ListenerSubscription::subscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status, void* subscription)
{
    bool const ok = status != nullptr && !VIVIZU_IS_ERROR(status->errCode) && subscription != nullptr;
    {
        std::lock_guard<std::mutex> lock(mGate.mLock);
        if (ok) {
            mSubscription = subscription;
        }
        // Cleared on failure as well, and after the handle is stored, so a close() woken here
        // finds in mSubscription whatever there is to drop.
        mPending = false;
    }
    mGate.mChanged.notify_all();
    if (ok) {
        scope.sendFormattedMessage("%s: %s is subscribed!", mNames.subscription, mNames.subject);
    } else {
        scope.sendFormattedError("%s: subscription is failed!", mNames.subscription);
    }
}

void ListenerSubscription::dropUnclaimed(VIVIZU_tCallbackStatus const* status, void* subscription)
{
    // Same test as in subscribed(), so only a subscription that was really made is dropped. No
    // callback is passed, as no listener is left to hear the result.
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode) && subscription != nullptr) {
        (void)VIVIZU_asyncUnsubscribe(subscription, nullptr, nullptr);
    }
}

void ListenerSubscription::unsubscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status)
{
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode)) {
        mSubscription = nullptr;
        scope.sendFormattedMessage("%s: %s is unsubscribed!", mNames.unsubscription, mNames.subject);
    }
}

void ListenerSubscription::drop(CVQTraceScope& scope, bool onDispatcher, VIVIZU_tStatusCallback onUnsubscribed)
{
    // The exchange hands the handle to one caller; a second drop() gets null and skips the
    // unsubscription.
    VIVIZU_tSubscription const subscription = mSubscription.exchange(nullptr);
    if (subscription != nullptr) {
        if (onDispatcher) {
            (void)VIVIZU_asyncUnsubscribe(subscription, onUnsubscribed, nullptr);
        } else {
            VIVIZU_tStatus const rc = VIVIZU_unsubscribe(subscription);
            // The blocking call reports through its return value, so it is wrapped as a callback
            // status. With an error in rc, unsubscribed() traces nothing, and the handle is
            // already forgotten.
            VIVIZU_tCallbackStatus const status{rc, nullptr, nullptr};
            unsubscribed(scope, &status);
        }
    }
    VIVIZU_tConnection const connection = mConnection.exchange(nullptr);
    if (connection != nullptr) {
        if (onDispatcher) {
            (void)VIVIZU_asyncCloseConnection(connection);
        } else {
            (void)VIVIZU_closeConnection(connection);
        }
    }
}
