// Base of every D-Bus service a bridge offers. It registers itself under the bus name and
// object path made from an interface and a role name, hands each "Invoke" call to the derived
// class under its critical section, and lets the bridge park a request to answer it later.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "framework/CVQCriticalSection.h"
#include "framework/CVQString.h"
#include "framework/TVQMap.h"
#include "vivizu/classes/CVIVIZUParkedRequest.h"
#include "vivizu/vivizu_api.h"

class CJSONOStream;
class CVIVIZUConnection;

// One D-Bus method of a service: its name and the member that handles it with the call's
// parameter text.
template <class Service>
struct TVIVIZUMethod {
    const char* name;
    void (Service::*handler)(const char* parameters);
};

// A service's methods, compared in table order by whole, case-sensitive name. The rows are
// a static array of the service, which can name its private handlers.
template <class Service>
class TVIVIZUMethodTable {
public:
    template <std::size_t N>
    constexpr TVIVIZUMethodTable(const TVIVIZUMethod<Service> (&rows)[N]) : mRows(rows), mCount(N)
    {
    }

    // The row of the method, or null for an unknown or null name.
    const TVIVIZUMethod<Service>* find(const char* method) const
    {
        if (method == nullptr) {
            return nullptr;
        }
        for (std::size_t i = 0; i < mCount; ++i) {
            if (std::strcmp(mRows[i].name, method) == 0) {
                return &mRows[i];
            }
        }
        return nullptr;
    }

    // Runs the handler of the method on the service; false, with nothing run, when the
    // table has no such method. What an unknown method gets is the caller's choice.
    bool dispatch(Service& service, const char* method, const char* parameters) const
    {
        const TVIVIZUMethod<Service>* const row = find(method);
        if (row == nullptr) {
            return false;
        }
        (service.*(row->handler))(parameters);
        return true;
    }

    std::size_t size() const { return mCount; }

private:
    const TVIVIZUMethod<Service>* mRows;
    std::size_t mCount;
};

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
    static void onRequestCallback(void* requestContext, const char* method, const char* parameters, int noReplyExpected,
                                  void* context);

    // The completion every service gives the signals it sends without waiting: a signal
    // the connection dropped because the bus takes no more (its queue toward a stalled
    // bus is full) is traced with the count of drops so far. A signal refused because the
    // service still waits for its bus name is counted, and only the first and then every
    // hundredth are traced. Other outcomes stay untraced: a cancellation comes only while
    // the library shuts down.
    static void onSignalEmitted(VIVIZU_tCallbackStatus const* status, void* context);

    // Both are called with mCriticalSection held. unblockRequest parks the current request
    // and returns its id (-1 when none is current); prepareResponse makes a parked request
    // current again, and refuses while another one is current.
    int unblockRequest();
    bool prepareResponse(int id);

    // The current request parked in its owner (CVIVIZUParkedRequest), the form a service
    // keeps a request in until a neighbour answers; empty when none is current. Called with
    // mCriticalSection held.
    CVIVIZUParkedRequest parkRequest(unsigned int tag = 0) { return CVIVIZUParkedRequest::park(*this, tag); }

protected:
    // A service whose bus name and object path are its own, outside the kestro convention of
    // interface and role; such a service registers itself and leaves registration to the
    // base only when it used registerService.
    struct SOwnNames {
        const char* busName;
        const char* objectPath;
    };
    explicit CVIVIZUService(const SOwnNames& names);

    // Runs on the dispatcher thread with mCriticalSection held, once per "Invoke" call.
    // Every derived service overrides it; the base's answers with an error and frees the
    // request, for the requests that arrive while the service is being destroyed.
    virtual void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected);

    // The answer every parked request gets when its owner lets go of it unanswered (the
    // neighbour went, the service goes); a text the service keeps for its life. Without
    // one such a request gets a D-Bus error reply.
    void setDroppedAnswer(const char* result) { mDroppedAnswer = result; }

    // Answer the current request (mReqContext) with the text ("{}" for null or an empty
    // writer) and release it; true when the call interface took the answer. Without a
    // current request nothing happens and the result is false. Every answer given this
    // way is reported to onReplied, which traces a refused one in the service's words.
    bool returnReply(CJSONOStream& reply);
    bool returnReply(const char* text);
    // {"code":code,"description":description}, the description written escaped, through
    // returnReply.
    bool returnCmdReply(unsigned int code, const char* description);
    // For the answers a service reports in words of their own: answers and releases the
    // current request like returnReply without calling onReplied, and returns the status.
    // Only with a current request.
    VIVIZU_tStatus answerCurrent(const char* text);
    // Releases the current request, if any, without an answer.
    void releaseRequest();
    // After every returnReply answer, with its status and text; the base's does nothing.
    virtual void onReplied(VIVIZU_tStatus /*status*/, const char* /*text*/) {}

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
    friend class CVIVIZUParkedRequest;
    // Answer the request parked under id and release it, whatever request is current: with
    // result ("{}" for null), or with the dropped-request answer. False when none is parked
    // under id.
    bool answerParked(int id, const char* result);
    bool dropParked(int id);
    void* takeParked(int id);

    // The holder's path: registers only while the holder still lists the service, so a
    // remove() that overtook a start() cannot leave it registered.
    void registerIfListed(CVIVIZUConnection& connection);
    void registerLocked(CVIVIZUConnection& connection);

    std::mutex mRegistrationLock;
    const char* mDroppedAnswer = nullptr;
};
