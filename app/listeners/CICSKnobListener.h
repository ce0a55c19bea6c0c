// Follows the controls service's "knob" signal while knob tuning is on and turns each turn
// of knob 2 into a step through the station list (at most 20 stations either way), asked of
// the IKnobStepper it was given.
// Threads: init on the building thread (blocking); enable, disable, the signal and the
// completion callbacks on the service-IPC dispatcher thread; close() (the destructor's) on
// any thread. mStateLock guards the subscription state (handle, operation in flight, the
// wish); the callbacks reach the listener through msGate.
#pragma once

#include "app/listeners/IKnobStepper.h"
#include "app/listeners/ListenerSubscription.h"
#include "vivizu/vivizu_api.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class DABICSListener {
public:
    static constexpr char const* ICS_OBJECT_PATH = "/com/kestro/service/ICS";
    static constexpr char const* KNOB = "knob";
    // The knob that tunes, and the largest step one turn may take.
    static constexpr int kTuningKnob = 2;
    static constexpr int kMaxClicks = 20;

    explicit DABICSListener(IKnobStepper& stepper);
    virtual ~DABICSListener();
    DABICSListener(DABICSListener const&) = delete;
    DABICSListener& operator=(DABICSListener const&) = delete;

    void init();
    // Once it returns, no callback of this listener runs or will run into it, the knob is
    // no longer followed and the connection is closed; enable() does nothing after it.
    // Idempotent, from any thread; on the dispatcher thread (where no other callback of it
    // can be under way) it does not wait, and what it started completes there afterwards.
    void close();
    void enable();
    void disable();
    void onICSEventHndlr(char const* signal, char const* data);

    static void onICSEvent(char const* signal, char const* data, void* context);
    static void onICSSubscription(VIVIZU_tCallbackStatus const* status, VIVIZU_tSubscription subscription,
                                  void* context);
    static void onICSUnSubscription(VIVIZU_tCallbackStatus const* status, void* context);

    // Whether the knob is followed now (a confirmed subscription).
    static bool isSubscribed() { return mKnobHandle.load() != nullptr; }

private:
    // With mStateLock held: starts the operation that brings the subscription to the wish.
    void subscribeLocked();
    void unsubscribeLocked();

    VIVIZU_tConnection mConnection = nullptr;
    IKnobStepper& mStepper;
    bool mInitialised = false;

    std::mutex mStateLock;
    // A subscribe or unsubscribe is on its way; the next one waits for its completion.
    bool mPending = false;
    // What the last enable or disable asked for.
    bool mWanted = false;
    // Set by close(): completions start nothing more.
    bool mClosing = false;
    std::condition_variable mIdle;

    // Read by the callbacks on the dispatcher thread, cleared by close(); under msGate.
    static DABICSListener* mpSMe;
    static ListenerGate msGate;
    static std::atomic<VIVIZU_tSubscription> mKnobHandle;
};
