// Base of every D-Bus service a bridge offers. It registers itself under the bus name and
// object path made from an interface and a role name, hands each "Invoke" call to the derived
// class under its critical section, and lets the bridge park a request to answer it later.
#pragma once

#include "framework/CVQCriticalSection.h"
#include "framework/CVQString.h"
#include "framework/TVQMap.h"
#include "vivizu/vivizu_api.h"

class CVIVIZUConnection;

namespace VIVIZU {

// The next id of the process-wide counter, from 1; safe from any thread.
unsigned int createId();

} // namespace VIVIZU

// Requests reach onRequest until the service is unregistered, so a derived class that can
// go while it is registered unregisters in its own destructor: the base's comes too late.
class CVIVIZUService {
public:
    CVIVIZUService(const char* interfaceName, const char* roleName);
    virtual ~CVIVIZUService();
    CVIVIZUService(const CVIVIZUService&) = delete;
    CVIVIZUService& operator=(const CVIVIZUService&) = delete;

    // Blocking; failures are logged and leave the service unregistered.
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
    virtual void onRequest(void* requestContext, const char* method, const char* parameters,
                           int noReplyExpected) = 0;

    CVQString mBusName;
    CVQString mObjectPath;
    VIVIZU_tRegistration mRegistration = nullptr;
    VIVIZU_tRequestContext mReqContext = nullptr;
    bool mReplyExpected = false;
    TVQMap<int, void*> mParkedRequests;

public:
    // The one lock between the dispatcher thread and the bridge thread that answers later.
    CVQCriticalSection mCriticalSection;
};
