#include "vivizu/classes/CVIVIZUService.h"

#include "framework/TVQAutoLock.h"
#include "framework/VQSyslog.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/VIVIZUServiceNames.h"

namespace VIVIZU {

namespace {
unsigned int NextID = 1;
}

unsigned int createId()
{
    return __atomic_fetch_add(&NextID, 1U, __ATOMIC_RELAXED);
}

} // namespace VIVIZU

CVIVIZUService::CVIVIZUService(const char* interfaceName, const char* roleName)
{
    VIVIZU::makeServiceNames(interfaceName, roleName, mBusName, mObjectPath);
}

CVIVIZUService::~CVIVIZUService()
{
    unregisterService();
}

void CVIVIZUService::registerService(CVIVIZUConnection& connection)
{
    // A second registration would request the name again and orphan the first one, whose
    // handler would still point here after an unregister.
    if (mRegistration != nullptr) {
        return;
    }
    const VIVIZU_tStatus status = VIVIZU_registerService(connection.connection(), mBusName.c_str(),
                                                         mObjectPath.c_str(), 0, onRequestCallback, this,
                                                         &mRegistration);
    if (VIVIZU_IS_ERROR(status)) {
        mRegistration = nullptr;
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_registerService FAILED (%s)", mBusName.c_str());
    }
}

void CVIVIZUService::unregisterService()
{
    if (mRegistration == nullptr) {
        return;
    }
    if (VIVIZU_IS_ERROR(VIVIZU_unregisterService(mRegistration))) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUService: VIVIZU_unregisterService FAILED (%s)", mBusName.c_str());
    }
    mRegistration = nullptr;
}

void CVIVIZUService::onRequestCallback(void* requestContext, const char* method, const char* parameters,
                                       int noReplyExpected, void* context)
{
    if (context == nullptr) {
        return;
    }
    CVIVIZUService& service = *static_cast<CVIVIZUService*>(context);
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
    mReqContext = nullptr;
    return id;
}

bool CVIVIZUService::prepareResponse(int id)
{
    if (mReqContext != nullptr) {
        return false;
    }
    const int index = mParkedRequests.find(id);
    if (index < 0) {
        return false;
    }
    mReqContext = mParkedRequests.get(index)->second;
    (void)mParkedRequests.erase(index);
    return true;
}
