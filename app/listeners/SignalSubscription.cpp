/*
 * Opens a listener's session connection and its one signal subscription, and later releases both,
 * without any lock. open() only asks for the subscription; the handle arrives in subscribed(), so
 * isSubscribed() stays false after a successful open() until that completion. close() takes the
 * handle back and then gives up the connection.
 */
#include "app/listeners/SignalSubscription.h"

bool SignalSubscription::open(CVQTraceScope& scope, char const* objectPath, char const* signal,
                              VIVIZU_tSignalHandler onSignal, VIVIZU_tSubscriptionCallback onSubscribed,
                              void* context)
{
    VIVIZU_tStatus rc = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedWarning("%s::init: failed to initialize: rc= 0x%x", mNames.listener, rc);
        return false;
    }
    rc = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConnection);
    if (VIVIZU_IS_ERROR(rc) || mConnection == nullptr) {
        scope.sendFormattedWarning("%s::init: failed to get connection: rc= 0x%x, %s=%p", mNames.listener, rc,
                                   mNames.connection, mConnection);
        // Reset after the trace has shown the value, so that close() does not close a connection
        // whose request reported an error.
        mConnection = nullptr;
        return false;
    }
    rc = VIVIZU_asyncSubscribe(mConnection, objectPath, signal, onSignal, onSubscribed, context);
    // The connection is kept on this path; close() releases it although no subscription exists.
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedWarning("%s::init: failed to sub for %s service: rc= 0x%x", mNames.listener,
                                   mNames.service, rc);
        return false;
    }
    scope.sendFormattedMessage("%s::init: succeed!", mNames.listener);
    return true;
}

void SignalSubscription::subscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status, void* subscription)
{
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode) && subscription != nullptr) {
        mSubscription = subscription;
        scope.sendFormattedMessage("%s: %s is subscribed!", mNames.subscription, mNames.subject);
    } else {
        scope.sendFormattedError("%s: subscription is failed!", mNames.subscription);
    }
}

void SignalSubscription::unsubscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status)
{
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode)) {
        // After close() the handle is already null, so for that request's completion only the
        // trace matters.
        mSubscription = nullptr;
        scope.sendFormattedMessage("%s: %s is unsubscribed!", mNames.unsubscription, mNames.subject);
    }
}

void SignalSubscription::close(VIVIZU_tStatusCallback onUnsubscribed)
{
    // Swapped for null before the request, so a repeated close() does not unsubscribe the same
    // handle twice.
    VIVIZU_tSubscription const subscription = mSubscription.exchange(nullptr);
    if (subscription != nullptr) {
        (void)VIVIZU_asyncUnsubscribe(subscription, onUnsubscribed, nullptr);
    }
    // Comes after the unsubscription, which is asked for while the connection is still open.
    if (mConnection != nullptr) {
        (void)VIVIZU_closeConnection(mConnection);
        mConnection = nullptr;
    }
}
