// The process-wide holder of the shared session-bus connection and of the services and
// clients that are registered or connected on it as soon as it exists. Any thread may
// call it; mServicesLock and mClientsLock guard the lists only and are never held across
// a blocking call, so a handler on the dispatcher thread that reaches add or remove
// cannot wait for a thread that waits for the dispatcher.
// The shared connection is the one link the process cannot live without: its owner
// learns of its loss through the lost handler (mLostLock guards the handler and the flag).
#pragma once

#include "framework/CVQCriticalSection.h"
#include "framework/CVQMutex.h"
#include "framework/TVQPtrVector.h"
#include "vivizu/vivizu_api.h"

class CVIVIZUClient;
class CVIVIZUService;

class CVIVIZUConnection {
public:
    // The first call creates the holder and starts it; the holder is never destroyed.
    static CVIVIZUConnection* getInstance();
    // The status of that first start: 0, or why the connection could not be made. A
    // connection the bus does not answer fails within the engine's bound, so the start
    // is not worth repeating at once.
    VIVIZU_tStatus firstStartStatus() const { return mFirstStartStatus; }

    // Connects and registers or connects everything listed so far. 0xFFFFFFFF when already
    // connected; the status of the connection attempt otherwise, so a failed start may be
    // tried again.
    VIVIZU_tStatus start();
    // The shared connection has been made (it is never closed, but may be lost).
    bool isConnected() const { return connection() != nullptr; }

    // The registration or connection behind each is a blocking call, refused (and logged)
    // on the dispatcher thread, where the lists still change. The lists hold pointers
    // only; their owners keep them alive.
    void add(CVIVIZUService& service);
    void add(CVIVIZUClient& client);
    void remove(CVIVIZUService& service);

    // Called once when the shared connection is lost: on the dispatcher thread, or at once
    // on the caller's thread when it was lost before the handler was set. Whoever sets it
    // decides what the process does then; nothing of the bus works any more.
    typedef void (*tLostHandler)(void* context);
    void setLostHandler(tLostHandler handler, void* context);

    CVIVIZUConnection(const CVIVIZUConnection&) = delete;
    CVIVIZUConnection& operator=(const CVIVIZUConnection&) = delete;

private:
    friend class CVIVIZUService;
    friend class CVIVIZUClient;

    CVIVIZUConnection() = default;

    bool isListed(CVIVIZUService& service);
    static void onConnectionLost(VIVIZU_tConnection connection, void* holder);
    ~CVIVIZUConnection() = default;

    // Set once by start() while other threads may already add; read through here only.
    VIVIZU_tConnection connection() const { return __atomic_load_n(&mConnection, __ATOMIC_ACQUIRE); }

    VIVIZU_tConnection mConnection = nullptr;
    // Written under mInstanceLock before the holder is handed out; never changed after.
    VIVIZU_tStatus mFirstStartStatus = VIVIZU_ERR_INTERNAL;
    TVQPtrVector<CVIVIZUService> mServices;
    CVQMutex mServicesLock;
    TVQPtrVector<CVIVIZUClient> mClients;
    CVQMutex mClientsLock;
    CVQCriticalSection mLostLock;
    tLostHandler mLostHandler = nullptr;
    void* mLostContext = nullptr;
    bool mLost = false;

    static CVQCriticalSection mInstanceLock;
    static CVQCriticalSection mInitLock;
    static bool sInitialized;
    static CVIVIZUConnection* sInstance;
};
