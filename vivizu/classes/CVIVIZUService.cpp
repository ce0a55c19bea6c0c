/*
 * Ties a service object to the D-Bus call interface and tracks who owns each request context.
 * Registration passes a static callback with the object as its context; the callback takes the
 * critical section and calls the virtual onRequest. A context the service holds is either current
 * in mReqContext or parked in mParkedRequests under an id: unblockRequest moves it one way,
 * prepareResponse the other, and the answering methods remove it from its place and free it.
 */
#include "vivizu/classes/CVIVIZUService.h"

#include <atomic>
#include <cstring>

#include "framework/CVQString.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/DispatcherThread.h"
#include "vivizu/ServiceRegistration.h"
#include "vivizu/classes/CJSONOStream.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/VIVIZUServiceNames.h"

namespace VIVIZU {

namespace {
unsigned int NextID = 1;
}

unsigned int createId()
{
    // Yields the value before the addition, so the first id is 1. Relaxed order is enough because
    // only uniqueness matters; no other data is published through the counter.
    return __atomic_fetch_add(&NextID, 1U, __ATOMIC_RELAXED);
}

} // namespace VIVIZU

CVIVIZUService::CVIVIZUService(const char* interfaceName, const char* roleName)
{
    VIVIZU::makeServiceNames(interfaceName, roleName, mBusName, mObjectPath);
}

CVIVIZUService::CVIVIZUService(const SOwnNames& names) : mBusName(names.busName), mObjectPath(names.objectPath) {}

namespace {

constexpr const char* kGoneName = VIVIZU_ERR_NAME_NOT_FOUND;
constexpr const char* kGoneMessage = "Service is going away";
constexpr const char* kDroppedMessage = "Request was dropped";

CVQTraceScopeDef gsScope_emit("radiomux_CVIVIZUService", "emit");

// Signals refused because their service still waits for its bus name, over the process's
// life. A service may wait long and signal all the while: the first refusal is traced,
// then every kWaitingTraceEvery-th, each with the count so far.
std::atomic<unsigned long> gsWaitingForNameDrops{0};
constexpr unsigned long kWaitingTraceEvery = 100;

bool isWaitingForName(const char* message)
{
    // Compares the prefix only, so text after it does not matter. The sizeof needs the constant to
    // be an array, and the -1 leaves out its terminating NUL.
    return std::strncmp(message, vivizu::kWaitingForNameText, sizeof vivizu::kWaitingForNameText - 1) == 0;
}

} // namespace

void CVIVIZUService::onSignalEmitted(VIVIZU_tCallbackStatus const* status, void* /*context*/)
{
    if (status == nullptr || status->errCode != VIVIZU_ERR_CONN_SEND) {
        return;
    }
    // Both strncmp and the %s below need a real string.
    const char* const message = status->errMsg != nullptr ? status->errMsg : "";
    if (isWaitingForName(message)) {
        // fetch_add returns the old count, so the +1 makes this refusal's own number, distinct
        // even between threads. Numbers 1, 100 and 200 are traced, 2 to 99 are not.
        const unsigned long dropped = gsWaitingForNameDrops.fetch_add(1, std::memory_order_relaxed) + 1;
        // The scope itself is traced too: opened only for a line that is written.
        if (dropped == 1 || dropped % kWaitingTraceEvery == 0) {
            CVQTraceScope scope(gsScope_emit);
            scope.sendFormattedError("emit: not sent (0x%08X): %s (%lu signals not sent for a bus name not ours yet)",
                                     status->errCode, message, dropped);
        }
        return;
    }
    CVQTraceScope scope(gsScope_emit);
    scope.sendFormattedError("emit: not sent (0x%08X): %s", status->errCode, message);
}

CVIVIZUService::~CVIVIZUService()
{
    // Does nothing when a derived destructor has already unregistered, since mRegistration is null
    // then.
    unregisterService();
}

void CVIVIZUService::onRequest(void* requestContext, const char* /*method*/, const char* /*parameters*/,
                               int noReplyExpected)
{
    // A caller that wants no reply gets no error, but its context is freed below all the same.
    if (noReplyExpected == 0) {
        (void)VIVIZU_asyncReturnError(requestContext, kGoneName, kGoneMessage, nullptr, nullptr);
    }
    VIVIZU_freeReqContext(requestContext);
}

void CVIVIZUService::registerService(CVIVIZUConnection& connection)
{
    // Tested before locking: another thread may hold mRegistrationLock across the blocking call,
    // and waiting for it would stall the dispatcher thread just as long.
    if (vivizu::onDispatcherThread()) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_registerService FAILED (%s)", mBusName.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    registerLocked(connection);
}

void CVIVIZUService::registerIfListed(CVIVIZUConnection& connection)
{
    if (vivizu::onDispatcherThread()) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_registerService FAILED (%s)", mBusName.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mRegistrationLock);
    // Asked with the lock already held, so no unregistration can slip in between this check and
    // the registration.
    if (connection.isListed(*this)) {
        registerLocked(connection);
    }
}

void CVIVIZUService::registerLocked(CVIVIZUConnection& connection)
{
    // A second registration would request the name again and orphan the first one, whose
    // handler would still point here after an unregister.
    if (mRegistration != nullptr) {
        return;
    }
    const VIVIZU_tStatus status = VIVIZU_registerService(connection.connection(), mBusName.c_str(), mObjectPath.c_str(),
                                                         0, onRequestCallback, this, &mRegistration);
    if (VIVIZU_IS_ERROR(status)) {
        // A leftover handle would make the guard above turn away the next attempt and would be
        // passed to VIVIZU_unregisterService later.
        mRegistration = nullptr;
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_registerService FAILED (%s)", mBusName.c_str());
    }
}

void CVIVIZUService::unregisterService()
{
    // Deferred because the two paths lock differently: the dispatcher thread may only try, other
    // threads wait.
    std::unique_lock<std::mutex> lock(mRegistrationLock, std::defer_lock);
    if (vivizu::onDispatcherThread()) {
        // The call would be refused; forgetting the registration here would leave its
        // handler pointing at us. Another thread busy with it counts as registered.
        if (!lock.try_lock() || mRegistration != nullptr) {
            VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_unregisterService FAILED (%s)",
                             mBusName.c_str());
        }
        return;
    }
    lock.lock();
    if (mRegistration == nullptr) {
        return;
    }
    if (VIVIZU_IS_ERROR(VIVIZU_unregisterService(mRegistration))) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_unregisterService FAILED (%s)", mBusName.c_str());
    }
    // Cleared even after a failure, so the same handle is never passed to VIVIZU_unregisterService
    // twice.
    mRegistration = nullptr;
}

void CVIVIZUService::onRequestCallback(void* requestContext, const char* method, const char* parameters,
                                       int noReplyExpected, void* context)
{
    if (context == nullptr) {
        return;
    }
    CVIVIZUService& service = *static_cast<CVIVIZUService*>(context);
    // Held until onRequest returns. The context is only passed on: an override that wants to park
    // it or use returnReply must put it in mReqContext first.
    TVQAutoLock<CVQCriticalSection> lock(service.mCriticalSection);
    service.onRequest(requestContext, method, parameters, noReplyExpected);
}

int CVIVIZUService::unblockRequest()
{
    if (mReqContext == nullptr) {
        return -1;
    }
    const int id = static_cast<int>(VIVIZU::createId());
    // Without its entry the request could never be found again: it stays current instead.
    if (!mParkedRequests.insert(id, mReqContext)) {
        return -1;
    }
    // From here the map alone holds the context; left current as well, it could be freed twice.
    mReqContext = nullptr;
    return id;
}

bool CVIVIZUService::prepareResponse(int id)
{
    // Overwriting the current context would lose it unfreed. The parked entry is untouched on this
    // path, so the caller still has to dispose of it, as CVIVIZUParkedRequest::resume does through
    // dropParked.
    if (mReqContext != nullptr) {
        return false;
    }
    void* const context = takeParked(id);
    if (context == nullptr) {
        return false;
    }
    mReqContext = context;
    return true;
}

void* CVIVIZUService::takeParked(int id)
{
    const int index = mParkedRequests.find(id);
    if (index < 0) {
        return nullptr;
    }
    // Read before the erase, which ends the entry. The caller now owns the context and must free
    // it or make it current; a second call with the same id finds nothing, which keeps a request
    // from being answered twice.
    void* const context = mParkedRequests.get(index)->second;
    (void)mParkedRequests.erase(index);
    return context;
}

bool CVIVIZUService::answerParked(int id, const char* result)
{
    void* const context = takeParked(id);
    if (context == nullptr) {
        return false;
    }
    // A refused answer is the caller's loss alone; the context is released all the same.
    (void)VIVIZU_asyncReturnResult(context, result, nullptr, nullptr);
    VIVIZU_freeReqContext(context);
    return true;
}

bool CVIVIZUService::dropParked(int id)
{
    // With a text set, the D-Bus caller sees an ordinary result; otherwise it gets an error of the
    // same name as the base's onRequest sends, with a different message.
    if (mDroppedAnswer != nullptr) {
        return answerParked(id, mDroppedAnswer);
    }
    void* const context = takeParked(id);
    if (context == nullptr) {
        return false;
    }
    (void)VIVIZU_asyncReturnError(context, kGoneName, kDroppedMessage, nullptr, nullptr);
    VIVIZU_freeReqContext(context);
    return true;
}

VIVIZU_tStatus CVIVIZUService::answerCurrent(const char* text)
{
    const VIVIZU_tStatus status =
        VIVIZU_asyncReturnResult(mReqContext, text != nullptr ? text : "{}", nullptr, nullptr);
    // Released whether or not the answer was taken: a context is released exactly once.
    releaseRequest();
    return status;
}

bool CVIVIZUService::returnReply(const char* text)
{
    if (mReqContext == nullptr) {
        return false;
    }
    // Substituted here as well as in answerCurrent, so that onReplied receives the text that was
    // really sent.
    const char* const answer = text != nullptr ? text : "{}";
    const VIVIZU_tStatus status = answerCurrent(answer);
    // The request is already released and mReqContext is null, so an override can report the
    // outcome but cannot answer again.
    onReplied(status, answer);
    return !VIVIZU_IS_ERROR(status);
}

bool CVIVIZUService::returnReply(CJSONOStream& reply)
{
    return returnReply(reply.mBegin);
}

bool CVIVIZUService::returnCmdReply(unsigned int code, const char* description)
{
    // Code 3 with "busy" gives {"code":3,"description":"busy"}; a null description becomes an
    // empty one. The writer is local, so an onReplied override must not keep the text pointer.
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << code << JSONToken::COMMA << "description"
          << JSONToken::COLON << CVQString(description != nullptr ? description : "") << JSONToken::END_OBJECT;
    return returnReply(reply);
}

void CVIVIZUService::releaseRequest()
{
    // The test and the reset make a repeated call do nothing.
    if (mReqContext != nullptr) {
        VIVIZU_freeReqContext(mReqContext);
        mReqContext = nullptr;
    }
}
