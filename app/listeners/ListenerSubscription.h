// The session connection and the one signal subscription of a listener that subscribes
// once in init() and drops the subscription when it closes (driver profiles, audio
// manager), and the gate through which a listener class's static callbacks reach their
// instance.
// Each listener keeps its own static callbacks and trace scopes; this keeps the handles and
// traces the steps with the listener's own names.
// Threads: open() before any callback can run; subscribed() and unsubscribed() from the
// listener's callbacks on the dispatcher thread; close() from any thread.
#pragma once

#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/vivizu_api.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// The static callbacks of one listener class find their instance through a static pointer
// that only changes under this gate's lock. A callback that found the instance is counted
// until it leaves, so that closing can clear the pointer and then wait for the count to
// drop to zero: after that nothing of the dispatcher thread is inside the instance.
// Every callback runs on the one dispatcher thread, so closing on that thread has nothing
// to wait for (and must not wait: the callback that closes is counted itself).
class ListenerGate {
public:
    // One callback's passage: holds the instance found, if any, until it goes.
    template <class Listener>
    class Pass {
    public:
        Pass(ListenerGate& gate, Listener* const& instance) : mGate(gate), mInstance(gate.enter(instance)) {}
        ~Pass()
        {
            if (mInstance != nullptr) {
                mGate.leave();
            }
        }
        Pass(Pass const&) = delete;
        Pass& operator=(Pass const&) = delete;
        Listener* get() const { return mInstance; }

    private:
        ListenerGate& mGate;
        Listener* const mInstance;
    };

    // Takes self off the gate when it is the instance; then, when wait is set (never on the
    // dispatcher thread), waits until no callback that found an instance is still inside one.
    template <class Listener>
    void withdraw(Listener*& instance, Listener* self, bool wait)
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (instance == self) {
            instance = nullptr;
        }
        if (wait) {
            mChanged.wait(lock, [this] { return mInFlight == 0; });
        }
    }

    template <class Listener>
    void publish(Listener*& instance, Listener* self)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            instance = self;
        }
        mChanged.notify_all();
    }

private:
    friend class ListenerSubscription;

    template <class Listener>
    Listener* enter(Listener* const& instance)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (instance != nullptr) {
            ++mInFlight;
        }
        return instance;
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (--mInFlight == 0) {
            mChanged.notify_all();
        }
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    // Callbacks that found an instance and have not left yet.
    unsigned int mInFlight = 0;
};

class ListenerSubscription {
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

    // gate: the listener class's gate, which also guards the state kept here.
    ListenerSubscription(Names const& names, ListenerGate& gate) : mNames(names), mGate(gate) {}
    ListenerSubscription(ListenerSubscription const&) = delete;
    ListenerSubscription& operator=(ListenerSubscription const&) = delete;

    // Initialises the engine, takes the session connection and asks for the subscription;
    // false (traced as a warning) when a step failed.
    bool open(CVQTraceScope& scope, char const* objectPath, char const* signal, VIVIZU_tSignalHandler onSignal,
              VIVIZU_tSubscriptionCallback onSubscribed, void* context);
    // The subscription's completion: keeps the handle when it succeeded.
    void subscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status, void* subscription);
    // A subscription's completion that found no listener (it closed while the subscription
    // was on its way): nobody will drop it, so it is dropped here.
    static void dropUnclaimed(VIVIZU_tCallbackStatus const* status, void* subscription);
    // The unsubscription's completion: forgets the handle when it succeeded.
    void unsubscribed(CVQTraceScope& scope, VIVIZU_tCallbackStatus const* status);

    // Takes the listener off the gate (instance is its class's pointer, self the listener),
    // drops the subscription and closes the connection. Off the dispatcher thread it first
    // lets a subscription on its way complete, then waits until no callback is inside the
    // listener and drops the subscription with the blocking call (traced on scope as the
    // unsubscription callback would); on the dispatcher thread it waits for nothing and
    // queues the unsubscription (completing in onUnsubscribed) and the close. Idempotent.
    template <class Listener>
    void close(CVQTraceScope& scope, Listener*& instance, Listener* self, VIVIZU_tStatusCallback onUnsubscribed)
    {
        bool const onDispatcher = VIVIZU_isDispatcherThread() != 0;
        if (!onDispatcher) {
            // Its completion reaches this listener only while it is the class's instance.
            std::unique_lock<std::mutex> lock(mGate.mLock);
            mGate.mChanged.wait(lock, [&] { return !mPending || instance != self; });
        }
        mGate.withdraw(instance, self, !onDispatcher);
        drop(scope, onDispatcher, onUnsubscribed);
    }

    VIVIZU_tConnection connection() const { return mConnection; }
    bool isSubscribed() const { return mSubscription != nullptr; }

private:
    void drop(CVQTraceScope& scope, bool onDispatcher, VIVIZU_tStatusCallback onUnsubscribed);

    Names const mNames;
    ListenerGate& mGate;
    // Written by open() and close(); cancelUserMute() reads it on the dispatcher thread
    // while the listener is open.
    std::atomic<VIVIZU_tConnection> mConnection{nullptr};
    std::atomic<VIVIZU_tSubscription> mSubscription{nullptr};
    // A subscription asked for whose completion has not come yet (under the gate's lock).
    bool mPending = false;
};
