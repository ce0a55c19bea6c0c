// The session connection and the one signal subscription of a listener that subscribes
// once in init() and drops the subscription when it ends (driver profiles, audio manager).
// Each listener keeps its own static callbacks and trace scopes; this keeps the handles and
// traces the steps with the listener's own names.
// Threads: open() before any callback can run; subscribed() and unsubscribed() from the
// listener's callbacks on the dispatcher thread; close() from the listener's destructor
// after its callbacks can no longer reach it.
#pragma once

#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/vivizu_api.h"

#include <atomic>

class SignalSubscription
{
public:
    // The words of the listener's traces.
    struct Names {
        char const* listener;       // prefix of the init traces: "<listener>::init: ..."
        char const* connection;     // the connection's name in the failed-connection trace
        char const* service;        // "failed to sub for <service> service"
        char const* subject;        // "<subject> is subscribed!" / "is unsubscribed!"
        char const* subscription;   // prefix of the subscription callback's traces
        char const* unsubscription; // prefix of the unsubscription callback's trace
    };

    explicit SignalSubscription(Names const& names) : mNames(names) {}
    SignalSubscription(SignalSubscription const&) = delete;
    SignalSubscription& operator=(SignalSubscription const&) = delete;

    // Initialises the engine, takes the session connection and asks for the subscription;
    // false (traced as a warning) when a step failed.
    bool open(CVQTraceScope& scope, char const* objectPath, char const* signal, VIVIZU_tSignalHandler onSignal,
              VIVIZU_tSubscriptionCallback onSubscribed, void* context);
    // The subscription's completion: keeps the handle when it succeeded.
    void subscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status, void* subscription);
    // The unsubscription's completion: forgets the handle when it succeeded.
    void unsubscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status);
    // Asks to drop the subscription (without waiting) and closes the connection.
    void close(VIVIZU_tStatusCallback onUnsubscribed);

    VIVIZU_tConnection connection() const { return mConnection; }
    bool isSubscribed() const { return mSubscription != nullptr; }

private:
    Names const mNames;
    VIVIZU_tConnection mConnection = nullptr;
    std::atomic<VIVIZU_tSubscription> mSubscription{nullptr};
};
