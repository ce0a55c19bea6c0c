/*
 * Turns the driver-profile signal into a save or restore of one profile's presets at the owner.
 * The static callbacks run on the dispatcher thread, get the live listener from msGate and forward
 * to the process methods; subscription state stays in mSubscription. An event passes a fixed
 * series of checks (signal name, text length, non-empty setting, driver number, known action) and
 * reaches the owner only if it passes them all. The listener is published in the constructor,
 * followed by init(), and close() ends the access again.
 */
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
CDriverABListener* CDriverABListener::mpSMe = nullptr;
ListenerGate CDriverABListener::msGate;

CDriverABListener::CDriverABListener(IStationListenerOwner& owner)
    : mOwner(owner),
      mSubscription({"CDriverABListener", "mDriverABConn", "driverAB", "driverSettingsAB",
                     "processDriverABSubscription", "processDRiverABUnsubscription"},
                    msGate)
{
    // From here on callbacks can find this object, so it stays the last step of construction.
    // There is one static pointer for the class, so the callbacks serve one listener at a time.
    msGate.publish(mpSMe, this);
}

CDriverABListener::~CDriverABListener()
{
    // Repeats harmlessly after an explicit close(), and makes sure that no callback enters an
    // object whose members are being destroyed.
    close();
}

void CDriverABListener::close()
{
    CVQTraceScope scope(sTraceUnsubscription);
    mSubscription.close(scope, mpSMe, this, &CDriverABListener::onDriverABUnsubscription);
}

bool CDriverABListener::init()
{
    CVQTraceScope scope(sTraceInit);
    // The completion arrives separately in onDriverABSubscription, so isSubscribed(), not this
    // result, tells whether the signal is being followed.
    return mSubscription.open(scope, DRIVER_AB_OBJECT_PATH, DRIVER_AB_SIGNAL_NAME, &CDriverABListener::onDriverABEvent,
                              &CDriverABListener::onDriverABSubscription, this);
}

void CDriverABListener::onDriverABEvent(char const* signal, char const* data, void*)
{
    // The pass is held until this method returns, so a close() on another thread waits for the
    // event to finish, the owner's call included.
    ListenerGate::Pass<CDriverABListener> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->processDriverABEvent(signal, data);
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
    // Nothing has been read in this case, null data included, so there is no action to take and
    // the presets stay as they are.
    if (end == listeners::ReadEnd::TOO_LONG) {
        scope.sendFormattedWarning("CDriverABListener::processDriverABEvent: signal text refused (over %u bytes)",
                                   static_cast<unsigned int>(listeners::kMaxSignalText));
        return;
    }
    // An unknown key does not reject the signal: members before it count, those after it are not
    // read. {"driverSetting":"save","driver":2,"x":1} still saves profile 2.
    if (end == listeners::ReadEnd::UNKNOWN_KEY) {
        scope.sendFormattedWarning("CDriverABListener::processDriverABEvent: unknown token: %s", unknownKey.c_str());
    }
    scope.sendFormattedMessage("CDriverABListener::processDriverABEvent: settingStr= %s, driverID= %d",
                               setting.driverSetting.c_str(), setting.driver);
    // The range test must precede the subtraction below: driver 0 would become -1 and, as
    // unsigned, a huge index. Drivers 1 and 2 become the owner's indexes 0 and 1.
    if (setting.driverSetting.getByteLength() == 0 || (setting.driver != 1 && setting.driver != 2)) {
        scope.sendFormattedWarning(
            "CDriverABListener::processDriverABEvent: empty setting string or driverID is out of range");
        return;
    }
    unsigned int const driverIndex = static_cast<unsigned int>(setting.driver - 1);
    // The comparison is exact and case-sensitive, so "Restore" ends in the warning below. The
    // station lock is taken inside the two known branches, so an unknown word never waits for it.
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

void CDriverABListener::onDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void* context)
{
    ListenerGate::Pass<CDriverABListener> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->processDriverABSubscription(status, subscription, context);
    } else {
        // No listener is left to store the handle, so the late subscription is ended here.
        ListenerSubscription::dropUnclaimed(status, subscription);
    }
}

void CDriverABListener::processDriverABSubscription(VIVIZU_tCallbackStatus const* status, void* subscription, void*)
{
    CVQTraceScope scope(sTraceSubscription);
    mSubscription.subscribed(scope, status, subscription);
}

void CDriverABListener::onDriverABUnsubscription(VIVIZU_tCallbackStatus const* status, void* context)
{
    ListenerGate::Pass<CDriverABListener> const me(msGate, mpSMe);
    // With the listener gone there is no state left to update, so the completion is simply
    // ignored.
    if (me.get() != nullptr) {
        me.get()->processDRiverABUnsubscription(status, context);
    }
}

void CDriverABListener::processDRiverABUnsubscription(VIVIZU_tCallbackStatus const* status, void*)
{
    CVQTraceScope scope(sTraceUnsubscription);
    mSubscription.unsubscribed(scope, status);
}
