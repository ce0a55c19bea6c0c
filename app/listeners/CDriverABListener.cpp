#include "app/listeners/CDriverABListener.h"

#include "app/listeners/ListenerPayloads.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstring>

namespace {
CVQTraceScopeDef sTraceInit("radiomux_CDriverABListener", "init");
CVQTraceScopeDef sTraceSubscription("radiomux_CDriverABListener", "processDriverABSubscription");
CVQTraceScopeDef sTraceUnsubscription("radiomux_CDriverABListener", "processDriverABUnsubscription");
CVQTraceScopeDef sTraceEvent("radiomux_CDriverABListener", "processDriverABEvent");
} // namespace

char const* const CDriverABListener::DRIVER_AB_OBJECT_PATH = "/com/kestro/service/DriverAB";
char const* const CDriverABListener::DRIVER_AB_SIGNAL_NAME = "driverSettingsAB";
std::atomic<CDriverABListener*> CDriverABListener::mpSMe{nullptr};

CDriverABListener::CDriverABListener(IStationListenerOwner& owner)
    : mOwner(owner), mDriverABConn(nullptr), mSubscription(nullptr)
{
    mpSMe = this;
}

CDriverABListener::~CDriverABListener()
{
    // First, so that the unsubscription's callback and any late signal find no instance.
    CDriverABListener* self = this;
    (void)mpSMe.compare_exchange_strong(self, nullptr);
    VIVIZU_tSubscription const subscription = mSubscription.exchange(nullptr);
    if (subscription != nullptr) {
        (void)VIVIZU_asyncUnsubscribe(subscription, &CDriverABListener::onDriverABUnsubscription, nullptr);
    }
    if (mDriverABConn != nullptr) {
        (void)VIVIZU_closeConnection(mDriverABConn);
        mDriverABConn = nullptr;
    }
}

bool CDriverABListener::init()
{
    CVQTraceScope scope(sTraceInit);
    VIVIZU_tStatus rc = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedWarning("CDriverABListener::init: failed to initialize: rc= 0x%x", rc);
        return false;
    }
    rc = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mDriverABConn);
    if (VIVIZU_IS_ERROR(rc) || mDriverABConn == nullptr) {
        scope.sendFormattedWarning("CDriverABListener::init: failed to get connection: rc= 0x%x, mDriverABConn=%p", rc,
                                   mDriverABConn);
        mDriverABConn = nullptr;
        return false;
    }
    rc = VIVIZU_asyncSubscribe(mDriverABConn, DRIVER_AB_OBJECT_PATH, DRIVER_AB_SIGNAL_NAME,
                               &CDriverABListener::onDriverABEvent, &CDriverABListener::onDriverABSubscription, this);
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedWarning("CDriverABListener::init: failed to sub for driverAB service: rc= 0x%x", rc);
        return false;
    }
    scope.sendFormattedMessage("CDriverABListener::init: succeed!");
    return true;
}

void CDriverABListener::onDriverABEvent(char const* signal, char const* data, void*)
{
    CDriverABListener* const me = mpSMe;
    if (me != nullptr) {
        me->processDriverABEvent(signal, data);
    }
}

void CDriverABListener::processDriverABEvent(char const* signal, char const* data)
{
    if (signal == nullptr || std::strcmp(signal, DRIVER_AB_SIGNAL_NAME) != 0) {
        return;
    }
    CVQTraceScope scope(sTraceEvent);
    listeners::DriverABSetting setting;
    CVQString unknownKey;
    listeners::ReadEnd const end = listeners::readDriverABSetting(data, setting, unknownKey);
    if (end == listeners::ReadEnd::TOO_LONG) {
        scope.sendFormattedWarning("CDriverABListener::processDriverABEvent: signal text refused (over %u bytes)",
                                   static_cast<unsigned int>(listeners::kMaxSignalText));
        return;
    }
    if (end == listeners::ReadEnd::UNKNOWN_KEY) {
        scope.sendFormattedWarning("CDriverABListener::processDriverABEvent: unknown token: %s", unknownKey.c_str());
    }
    scope.sendFormattedMessage("CDriverABListener::processDriverABEvent: settingStr= %s, driverID= %d",
                               setting.driverSetting.c_str(), setting.driver);
    if (setting.driverSetting.getByteLength() == 0 || (setting.driver != 1 && setting.driver != 2)) {
        scope.sendFormattedWarning(
            "CDriverABListener::processDriverABEvent: empty setting string or driverID is out of range");
        return;
    }
    unsigned int const driverIndex = static_cast<unsigned int>(setting.driver - 1);
    if (std::strcmp(setting.driverSetting.c_str(), "restore") == 0) {
        TVQAutoLock<CVQCriticalSection> lock(mOwner.stationLock());
        mOwner.restoreDriverSetting(driverIndex);
    } else if (std::strcmp(setting.driverSetting.c_str(), "save") == 0) {
        TVQAutoLock<CVQCriticalSection> lock(mOwner.stationLock());
        mOwner.saveDriverSetting(driverIndex);
    } else {
        scope.sendFormattedWarning("CDriverABListener::processDriverABEvent: unknown driverSetting string: %s",
                                   setting.driverSetting.c_str());
    }
}

void CDriverABListener::onDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription,
                                               void* context)
{
    CDriverABListener* const me = mpSMe;
    if (me != nullptr) {
        me->processDriverABSubscription(status, subscription, context);
    }
}

void CDriverABListener::processDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void*)
{
    CVQTraceScope scope(sTraceSubscription);
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode) && subscription != nullptr) {
        mSubscription = subscription;
        scope.sendFormattedMessage("processDriverABSubscription: driverSettingsAB is subscribed!");
    } else {
        scope.sendFormattedError("processDriverABSubscription: subscription is failed!");
    }
}

void CDriverABListener::onDriverABUnsubscription(VIVIZU_tCallbackStatus const* status, void* context)
{
    CDriverABListener* const me = mpSMe;
    if (me != nullptr) {
        me->processDRiverABUnsubscription(status, context);
    }
}

void CDriverABListener::processDRiverABUnsubscription(VIVIZU_tCallbackStatus const* status, void*)
{
    CVQTraceScope scope(sTraceUnsubscription);
    if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode)) {
        mSubscription = nullptr;
        scope.sendFormattedMessage("processDRiverABUnsubscription: driverSettingsAB is unsubscribed!");
    }
}
