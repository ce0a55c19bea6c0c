// Base of every D-Bus service a bridge offers. It registers itself under the bus name and
// object path made from an interface and a role name, hands each "Invoke" call to the derived
// class under its critical section, and lets the bridge park a request to answer it later.
#pragma once

#include <mutex>

#include "framework/CVQCriticalSection.h"
#include "framework/CVQString.h"
#include "framework/TVQMap.h"
#include "vivizu/vivizu_api.h"

class CVIVIZUConnection;

namespace VIVIZU {

// The next id of the process-wide counter, from 1; safe from any thread.
unsigned int createId();

} // namespace VIVIZU

// The base's destructor unregisters; while it waits for that, requests still come and
// reach the base's own onRequest, which refuses them with an error reply (a pure one would
// end the process). Requests reach the derived onRequest until the derived destructor is
// done, so a derived class whose onRequest needs members torn down before that (or its
// owner, through CVIVIZUConnection::remove) unregisters first.
// Registering and unregistering are serialised by mRegistrationLock (held across the
// blocking call, never taken on the dispatcher thread); requests by mCriticalSection.
class CVIVIZUService {
public:
    CVIVIZUService(const char* interfaceName, const char* roleName);
    virtual ~CVIVIZUService();
    CVIVIZUService(const CVIVIZUService&) = delete;
    CVIVIZUService& operator=(const CVIVIZUService&) = delete;

    // Blocking; failures are logged and leave the service unregistered. On the dispatcher
    // thread both are refused and logged, and the state is left as it was.
    void registerService(CVIVIZUConnection& connection);
    void unregisterService();

    // The request handler given at registration; the context is the service.
    static void onRequestCallback(void* requestContext, const char* method, const char* parameters,
                                  int noReplyExpected, void* context);

    // Both are called with mCriticalSection held. unblockRequest parks the current request
    // and returns its id (-1 when none is current); prepareResponse makes a parked request
    // current again, and refuses while another one is current.
    int unblockRequest();
    bool prepareResponse(int id);

protected:
    // Runs on the dispatcher thread with mCriticalSection held, once per "Invoke" call.
    // Every derived service overrides it; the base's answers with an error and frees the
    // request, for the requests that arrive while the service is being destroyed.
    virtual void onRequest(void* requestContext, const char* method, const char* parameters,
                           int noReplyExpected);

    CVQString mBusName;
    CVQString mObjectPath;
    VIVIZU_tRegistration mRegistration = nullptr;
    VIVIZU_tRequestContext mReqContext = nullptr;
    bool mReplyExpected = false;
    TVQMap<int, void*> mParkedRequests;

public:
    // The one lock between the dispatcher thread and the bridge thread that answers later.
    CVQCriticalSection mCriticalSection;

private:
    friend class CVIVIZUConnection;
    // The holder's path: registers only while the holder still lists the service, so a
    // remove() that overtook a start() cannot leave it registered.
    void registerIfListed(CVIVIZUConnection& connection);
    void registerLocked(CVIVIZUConnection& connection);

    std::mutex mRegistrationLock;
};
