// Follows the driver-profile service's signal "driverSettingsAB" and has the station service
// save or restore the preset lists of driver profile 1 or 2.
// Threads: constructed and init() on the DAB service thread; every callback runs on the
// service-IPC dispatcher thread and takes the owner's station lock around its call into it.
// The handles are written by init() before any callback can run, then by callbacks and by
// close(). close() may run on any thread, but not while the caller holds the owner's station
// lock: it waits for a callback that may be waiting for that lock.
#pragma once

#include "app/listeners/IStationListenerOwner.h"
#include "app/listeners/ListenerSubscription.h"
#include "vivizu/vivizu_api.h"

class CDriverABListener {
public:
    static char const* const DRIVER_AB_OBJECT_PATH;
    static char const* const DRIVER_AB_SIGNAL_NAME;

    explicit CDriverABListener(IStationListenerOwner& owner);
    ~CDriverABListener();
    CDriverABListener(CDriverABListener const&) = delete;
    CDriverABListener& operator=(CDriverABListener const&) = delete;

    [[nodiscard]] bool init();
    // Once it returns, no callback of this listener runs or will run into it, the
    // subscription is dropped and the connection closed. Idempotent, from any thread; on
    // the dispatcher thread (where no other callback of it can be under way) it does not
    // wait, and the unsubscription and the close complete there afterwards.
    void close();

    void processDriverABEvent(char const* signal, char const* data);
    static void onDriverABEvent(char const* signal, char const* data, void* context);

    void processDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void* context);
    static void onDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void* context);
    void processDRiverABUnsubscription(VIVIZU_tCallbackStatus const* status, void* context);
    static void onDriverABUnsubscription(VIVIZU_tCallbackStatus const* status, void* context);

    bool isSubscribed() const { return mSubscription.isSubscribed(); }

private:
    IStationListenerOwner& mOwner;
    ListenerSubscription mSubscription;

    // Read by the callbacks on the dispatcher thread, cleared by close(); under msGate.
    static CDriverABListener* mpSMe;
    static ListenerGate msGate;
};
