/*
 * Links the device's station interface to the D-Bus station service that it owns. Informations
 * from the device are passed to mServer under its critical section, and mServer's device
 * operations come back through this object's proxy base. On connection the service is put on the
 * bus, the stored station is read and tuned, and the shutdown call is registered; disconnecting
 * takes the service off the bus again. The last started station lives in mLastStationSel and
 * reaches the key/value store only when persisting or a factory reset is requested.
 */
#include "app/station/CTKPTunerStationDBusGateway.h"

#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <cstdio>

using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceConnect("radiomux_CTKPTunerStationDBusGateway", "componentConnected");
CVQTraceScopeDef sTraceRestore("radiomux_CTKPTunerStationDBusGateway", "restoreLastStation");

using Lock = TVQAutoLock<CVQCriticalSection>;

constexpr unsigned int kNotificationIds[] = {0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u,
                                             0x80000004u, 0x80000005u, 0x80000006u};
// The first value travels in the registration text as "sdtimeout"; the second is the timeout of
// the registration call itself.
constexpr unsigned int kShutdownTimeoutMs = 400;
constexpr unsigned int kRegisterShutdownTimeoutMs = 500;

void say(char const* text)
{
    // Flushed at once, so the message shows even when stdout is buffered because it goes to a pipe
    // or file.
    std::fputs(text, stdout);
    std::fflush(stdout);
}
} // namespace

CTKPTunerStationDBusGateway::CTKPTunerStationDBusGateway(char const* instance)
    : CTKPTunerStationXRBProxy(instance), mServer(*this, instance)
{
    mLastStationSel = StationSel();
    // The engine's timers and subscriptions reach this bridge: started once it is built
    // as far as they use it.
    mServer.start();
    say("Create DABPersistency instance ... \n");
    // Until this line the pointer is null. The methods that use it test for that and then skip the
    // store.
    mpPersistency = DABPersistency::getInstance();
}

CTKPTunerStationDBusGateway::~CTKPTunerStationDBusGateway()
{
    // The flag is set in componentConnected and cleared in componentDisconnected, so a service
    // already taken off the bus is not removed a second time.
    if (mServerAdded) {
        mServer.withdrawRegistration();
        CVIVIZUConnection::getInstance()->remove(mServer);
        mServerAdded = false;
    }
    if (mConnection != nullptr) {
        (void)VIVIZU_closeConnection(mConnection);
        mConnection = nullptr;
    }
    // The engine's preset timer queues copies with the key/value client: the engine's
    // subscriptions, browse and timer threads end before the client goes, and the client
    // stops and joins its writer before it is deleted.
    mServer.stop();
    if (mpPersistency != nullptr) {
        DABPersistency::removeInstance();
        mpPersistency = nullptr;
    }
}

void CTKPTunerStationDBusGateway::setDabSourceActivity(SourceActivity* activity)
{
    // This call and the three below enter the engine from outside, so each takes the service's
    // critical section for the whole call, including the work done inside mServer.
    Lock lock(mServer.mCriticalSection);
    mServer.setDabSourceActivity(activity);
}

bool CTKPTunerStationDBusGateway::isAvailableFrequency(unsigned int frequency)
{
    Lock lock(mServer.mCriticalSection);
    return mServer.isAvailableFrequency(frequency);
}

void CTKPTunerStationDBusGateway::updateFollowingState(TKPTunerTypes::DeviceType master,
                                                       TKPTunerTypes::DeviceType slave)
{
    Lock lock(mServer.mCriticalSection);
    mServer.updateFollowingState(master, slave);
}

void CTKPTunerStationDBusGateway::seekStationByOffset(int offset)
{
    Lock lock(mServer.mCriticalSection);
    mServer.seekStationByOffset(offset);
}

// ---- connection ----

void CTKPTunerStationDBusGateway::componentConnected()
{
    CVQTraceScope scope(sTraceConnect);
    // The service is added to the connection before its registration is published, because signals
    // may go out only while it is on the bus. Disconnecting does the reverse.
    CVIVIZUConnection::getInstance()->add(mServer);
    mServerAdded = true;
    mServer.publishRegistration();

    for (unsigned int id : kNotificationIds)
        setNotification(id);

    StationSel sel;
    // A failed read may have filled some of the fields, so the selection is reset as a whole and
    // no mix of old and default values is tuned.
    if (mpPersistency != nullptr && mpPersistency->readStationSelector(sel) != 0)
        sel = StationSel();
    // This runs at every connection, also with a default selection. It does not change
    // mLastStationSel.
    restoreLastStation(sel);

    registerShutdown();
}

void CTKPTunerStationDBusGateway::componentDisconnected()
{
    // Signals are stopped first, then the service leaves the bus; the other order would let a
    // signal go out for a service no longer there.
    mServer.withdrawRegistration();
    CVIVIZUConnection::getInstance()->remove(mServer);
    mServerAdded = false;
}

void CTKPTunerStationDBusGateway::registerShutdown()
{
    CVQTraceScope scope(sTraceConnect);
    // The session connection is opened once and kept over disconnects, to be closed in the
    // destructor. The registration below is sent again at each connection.
    if (mConnection == nullptr) {
        VIVIZU_tStatus const rc = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConnection);
        if (VIVIZU_IS_ERROR(rc))
            mConnection = nullptr;
    }
    CJSONOStream text;
    text << JSONToken::BEGIN_OBJECT << "sdservice" << JSONToken::COLON << SHUTDOWN_SERVICE_NAME << JSONToken::COMMA
         << "sdmethod" << JSONToken::COLON << "shutdown" << JSONToken::COMMA << "sdtimeout" << JSONToken::COLON
         << static_cast<int>(kShutdownTimeoutMs) << JSONToken::END_OBJECT;
    VIVIZU_tStatus const rc = VIVIZU_asyncInvoke(mConnection, ON_OFF_SERVICE_NAME, nullptr, "registerShutdown",
                                                 text.mBegin, 0, kRegisterShutdownTimeoutMs, nullptr, nullptr, nullptr);
    // Only the start of the asynchronous call is checked here: no callback is passed, so a later
    // refusal by the on/off service goes unnoticed.
    if (VIVIZU_IS_ERROR(rc)) {
        scope.sendFormattedError("registerShutdown: VIVIZU_asyncInvoke failed (0x%08X)", rc);
        say("error in registerShutdown com.kestro.service.onOff");
    }
    say(" out registerShutdown com.kestro.service.onOff\n");
}

// ---- informations ----

void CTKPTunerStationDBusGateway::informationCurrentStation(Station const& station)
{
    Lock lock(mServer.mCriticalSection);
    mServer.informationCurrentStation(station, false);
}

void CTKPTunerStationDBusGateway::informationStationList(StationList const& list)
{
    Lock lock(mServer.mCriticalSection);
    // The flag is set in the same locked section as the list is delivered, and before it, so the
    // engine already sees it while working on the list.
    mServer.mbDeviceListReceived = 1;
    mServer.informationStationList(list);
}

void CTKPTunerStationDBusGateway::informationSeek(SeekData const& seek)
{
    Lock lock(mServer.mCriticalSection);
    mServer.informationSeek(seek);
}

// ---- last station ----

void CTKPTunerStationDBusGateway::restoreLastStation(StationSel const& sel)
{
    CVQTraceScope scope(sTraceRestore);
    scope.sendFormattedMessage("Restore last station, freq= %u, id= [%u, %u, %u]", sel.frequency, sel.ensembleId,
                               sel.serviceId, sel.componentId);
    // The ids are pushed as ensemble, service, component; stationSelPersistency reads them back by
    // the same positions. The request goes straight to the proxy and not through mServer, so a
    // restore neither updates the last station nor cancels the user mute.
    StationSelector selector;
    selector.deviceType = TKPTunerTypes::DEVICE_TYPE_DAB;
    selector.frequency = sel.frequency;
    (void)selector.id.push_back(sel.ensembleId);
    (void)selector.id.push_back(sel.serviceId);
    (void)selector.id.push_back(sel.componentId);
    (void)CTKPTunerStationXRBProxy::requestStartTune(selector, 0);
}

void CTKPTunerStationDBusGateway::stationSelPersistency(Station const& station)
{
    stationSelPersistency(station.sel);
}

void CTKPTunerStationDBusGateway::stationSelPersistency(StationSelector const& selector)
{
    TVQVector<unsigned int> const& id = selector.id;
    // The size is tested first, as the elements are dereferenced right after. A selector without
    // both an ensemble and a service id does not replace the remembered station: with ids [5] or
    // [5,0] the previous one stays.
    if (id.getSize() < 2 || *id.get(0) == 0 || *id.get(1) == 0)
        return;
    // Frequency, ensemble and service identify the station; the component id takes no part. At the
    // same frequency, ids [5,7,1] and [5,7,2] count as one station.
    if (selector.frequency == mLastStationSel.frequency && *id.get(0) == mLastStationSel.ensembleId &&
        *id.get(1) == mLastStationSel.serviceId)
        return;
    mLastStationSel.frequency = selector.frequency;
    mLastStationSel.ensembleId = *id.get(0);
    mLastStationSel.serviceId = *id.get(1);
}

void CTKPTunerStationDBusGateway::persistLastStationSelector()
{
    if (mpPersistency == nullptr)
        return;
    // With all three ids 0 there is no station worth keeping, whatever the frequency, so the
    // store's record is left as it is.
    if (mLastStationSel.ensembleId == 0 && mLastStationSel.serviceId == 0 && mLastStationSel.componentId == 0)
        return;
    (void)mpPersistency->writeStationSelectorAsync(mLastStationSel);
}

void CTKPTunerStationDBusGateway::getPersistedLastSituation(CJSONOStream& stream)
{
    // The answer is built from the selection in memory, not read from the store, so it can be
    // newer than the stored record. Without a store client the stream stays untouched.
    if (mpPersistency != nullptr)
        (void)DABPersistency::StationSelector2String(stream, mLastStationSel);
}

void CTKPTunerStationDBusGateway::requestResetFactoryDefaults()
{
    // Starts from a default selection, so no id of the old station survives, and sets only the
    // frequency. It is written directly and not through persistLastStationSelector, which holds
    // back a selection whose ids are all 0.
    mLastStationSel = StationSel();
    mLastStationSel.frequency = kFactoryFrequency;
    if (mpPersistency != nullptr)
        (void)mpPersistency->writeStationSelectorAsync(mLastStationSel);
    restoreLastStation(mLastStationSel);
}
