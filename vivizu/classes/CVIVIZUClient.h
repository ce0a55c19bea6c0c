// Base of the D-Bus side of a reversed bridge: follows the owner of a peer's bus name and
// tells the derived class when the peer comes and goes.
#pragma once

#include <atomic>

#include "framework/CVQString.h"
#include "vivizu/vivizu_api.h"

class CVIVIZUConnection;

// Owner changes are reported until the client is disconnected, so a derived class that can
// go while connected disconnects in its own destructor: the base's comes too late.
class CVIVIZUClient {
public:
    CVIVIZUClient(const char* interfaceName, const char* roleName);
    virtual ~CVIVIZUClient();
    CVIVIZUClient(const CVIVIZUClient&) = delete;
    CVIVIZUClient& operator=(const CVIVIZUClient&) = delete;

    // Blocking. Follows the peer's name and reports it at once when it already has an owner;
    // a client connects once, and failures are logged and leave it unconnected.
    void connectClient(CVIVIZUConnection& connection);
    // Stops following the name without reporting the peer as gone.
    void disconnectClient();

    // The owner-change handler of the subscription; the context is the client.
    static void onNameHasOwnerCallback(const char* busName, const char* oldOwner, const char* newOwner,
                                       void* context);

protected:
    // Called without a lock of this class held, on the dispatcher thread for owner changes
    // or on the connecting thread for the owner found at connection.
    virtual void componentConnected() = 0;
    virtual void componentDisconnected() = 0;

    CVIVIZUConnection* mConnection = nullptr;
    CVQString mBusName;
    CVQString mObjectPath;
    VIVIZU_tSubscription mOwnerSubscription = nullptr;
    // Written by the dispatcher thread and by the connecting thread.
    std::atomic<bool> mConnected{false};
};
