// Base of the D-Bus side of a reversed bridge: follows the owner of a peer's bus name and
// tells the derived class when the peer comes and goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "framework/CVQMutex.h"
#include "framework/CVQString.h"
#include "vivizu/vivizu_api.h"

class CVIVIZUConnection;

// Owner changes reach the derived class until its destructor is done; the base's
// destructor waits for a report that is running and lets no later one through. A derived
// class whose reports need members torn down before that disconnects first. Connecting and disconnecting are serialised by mConnectLock (held across the
// blocking calls, never taken on the dispatcher thread); reports by mGateLock.
class CVIVIZUClient {
public:
    CVIVIZUClient(const char* interfaceName, const char* roleName);
    virtual ~CVIVIZUClient();
    CVIVIZUClient(const CVIVIZUClient&) = delete;
    CVIVIZUClient& operator=(const CVIVIZUClient&) = delete;

    // Blocking. Follows the peer's name and reports it at once when it already has an owner;
    // a client connects once, and failures are logged and leave it unconnected. On the
    // dispatcher thread both are refused and logged, and the state is left as it was.
    void connectClient(CVIVIZUConnection& connection);
    // Stops following the name without reporting the peer as gone.
    void disconnectClient();

    // The owner-change handler of the subscription; the context is the client.
    static void onNameHasOwnerCallback(const char* busName, const char* oldOwner, const char* newOwner, void* context);

protected:
    // Called without a lock of this class held, on the dispatcher thread for owner changes
    // or on the connecting thread for the owner found at connection. Every derived client
    // overrides both; the base's do nothing, for a report that comes while the client is
    // being destroyed (the base's destructor lets none start after it has begun).
    virtual void componentConnected() {}
    virtual void componentDisconnected() {}

    CVIVIZUConnection* mConnection = nullptr;
    CVQString mBusName;
    CVQString mObjectPath;
    VIVIZU_tSubscription mOwnerSubscription = nullptr;
    // Written by the dispatcher thread and by the connecting thread.
    std::atomic<bool> mConnected{false};

private:
    // A report may start only while the client is not going; each started one is counted
    // until it ends.
    bool enterReport();
    void leaveReport();

    CVQMutex mConnectLock;
    std::mutex mGateLock;
    std::condition_variable mGateIdle;
    bool mClosing = false;
    int mReporting = 0;
};
