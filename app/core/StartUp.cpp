/*
 * Brings up the tuner bridges on their service threads and lets other threads find them through
 * atomic pointers. threadRadiomux makes and wires the DAB bridges, reports to the start record and
 * then starts its connection; the following-slave and audio-control threads each run one bridge on
 * a connection of its own. The start record is the meeting point: whoever calls waitBridgesMade()
 * goes on only after the DAB bridges are published, so sendConfiguredLinkingSwitches() belongs
 * after that wait.
 */
#include "app/core/StartUp.h"

#include "app/core/CConfiguration.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/vivizu_api.h"
#include "xrb/CXRBConnection.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <pthread.h>

#include "app/bridges/CDBGWTKPTunerAudioControlXRBServer.h"
#include "app/bridges/CDBGWTKPTunerFollowingSlaveXRBServer.h"
#include "app/bridges/CTKPDabTunerControlDBusGateway.h"
#include "app/bridges/DABApp.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
// The following-master and announcement bridges join the start-up once they are
// part of the tree; until then their steps are left out.
#if __has_include("app/bridges/CTKPTunerFollowingMasterDBusGateway.h")
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#define RADIOMUX_HAS_FOLLOWING_MASTER 1
#endif
#if __has_include("app/bridges/CTKPTunerAnnouncementDBusGateway.h")
#include "app/bridges/CTKPTunerAnnouncementDBusGateway.h"
#define RADIOMUX_HAS_ANNOUNCEMENT 1
#endif

namespace {

CVQTraceScopeDef gsScope_threadRadiomux("radiomux_threadRadiomux", "threadRadiomux");
CVQTraceScopeDef gsScope_threadFollowingSlave("radiomux_threadFollowingSlave", "threadFollowingSlave");
CVQTraceScopeDef gsScope_threadAudioControl("radiomux_threadAudioControl", "threadAudioControl");
CVQTraceScopeDef gsScope_audioManagerOwner("radiomux_scanCommandLine", "onNotifyAudioManagerOwnerChange");
CVQTraceScopeDef gsScope_main("radiomux_main", "main");

// Set once by the thread that makes the bridge, read by main and the tests;
// never freed.
std::atomic<CTKPDabTunerControlDBusGateway*> tunerControlDBusGateway{nullptr};
// Defined even when the bridge's header is absent; the store is then compiled out and the pointer
// stays null, so callers of the accessor need no conditional code.
std::atomic<CTKPTunerFollowingMasterDBusGateway*> tunerFollowingMasterDBusGateway{nullptr};
std::atomic<CTKPTunerAnnouncementDBusGateway*> tunerAnnouncementDBusGateway{nullptr};
std::atomic<CTKPTunerStationDBusGateway*> tunerStationDBusGateway{nullptr};
std::atomic<CDBGWTKPTunerAudioControlXRBServer*> tunerAudioControlXRBServer{nullptr};

constexpr char const* kAudioManagerBusName = "com.kestro.service.AudioManager";

#ifdef RADIOMUX_HAS_FOLLOWING_MASTER
// The following states of the master reach the station engine through this;
// made once and kept as long as the process, like the bridges.
class CStationFollowingState : public IFollowingStateReceiver {
public:
    // Keeps a reference and not a copy, so the station bridge must outlive this object; the bridge
    // is made with new and is not deleted here.
    explicit CStationFollowingState(CTKPTunerStationDBusGateway& station) : mStation(station) {}
    void updateFollowingState(TKPTunerTypes::DeviceType master, TKPTunerTypes::DeviceType slave) override
    {
        mStation.updateFollowingState(master, slave);
    }

private:
    CTKPTunerStationDBusGateway& mStation;
};
#endif

} // namespace

int CPThreadHelper::makeThread(void* (*entry)(void*), void* arg)
{
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) {
        // Nothing was initialised, so there is nothing to destroy on this path.
        return rc;
    }
    // A detached thread frees its resources when it ends. Nobody can join it, and its pthread_t is
    // therefore not handed back to the caller.
    rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        pthread_t thread;
        rc = pthread_create(&thread, &attributes, entry, arg);
    }
    int const destroyed = pthread_attr_destroy(&attributes);
    // The attributes are destroyed whether or not the thread started, and an earlier error takes
    // precedence over the result of that clean-up.
    return rc != 0 ? rc : destroyed;
}

void CDabStartRecord::reportBridgesMade()
{
    std::lock_guard<std::mutex> lock(mLock);
    mBridgesMade = true;
    // The flag is set under the lock before the notification, so a waiter cannot test it, find it
    // false and then miss the wake-up.
    mMade.notify_all();
}

void CDabStartRecord::waitBridgesMade()
{
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate covers both orders: if the report came first the wait returns at once, and a
    // spurious wake-up goes back to waiting. The flag is not reset here, so later calls pass
    // straight through.
    mMade.wait(lock, [this] { return mBridgesMade; });
}

namespace StartUp {

// Each accessor gives null until the owning thread has stored its bridge, and keeps giving null
// when the bridge could not be made, so callers must test the result.
CTKPDabTunerControlDBusGateway* tunerControl() { return tunerControlDBusGateway.load(); }
CTKPTunerFollowingMasterDBusGateway* followingMaster() { return tunerFollowingMasterDBusGateway.load(); }
CTKPTunerAnnouncementDBusGateway* announcement() { return tunerAnnouncementDBusGateway.load(); }
CTKPTunerStationDBusGateway* station() { return tunerStationDBusGateway.load(); }
CDBGWTKPTunerAudioControlXRBServer* audioControl() { return tunerAudioControlXRBServer.load(); }

void sendConfiguredLinkingSwitches()
{
    CVQTraceScope scope(gsScope_main);
    CConfiguration const& configuration = getDabSvcConfiguration();

    bool const dab2dab = configuration.getDab2dabLinkingSwitch();
    // Traced before the bridge is looked up, so the configured value shows in the trace even when
    // there is no bridge to receive it.
    scope.sendFormattedMessage("set DAB-DAB following switch=%d\n", dab2dab ? 1 : 0);
    if (CTKPDabTunerControlDBusGateway* gateway = tunerControl()) {
        (void)gateway->requestSetDAB2DABLinkingSwitch(dab2dab);
    }

    bool const dab2fm = configuration.getDab2fmLinkingSwitch();
    scope.sendFormattedMessage("set DAB-FM following switch=%d\n", dab2fm ? 1 : 0);
#ifdef RADIOMUX_HAS_FOLLOWING_MASTER
    if (CTKPTunerFollowingMasterDBusGateway* gateway = followingMaster()) {
        (void)gateway->requestSetFollowingSwitch(dab2fm);
    }
#endif
}

} // namespace StartUp

void* threadRadiomux(void* startRecord)
{
    CVQTraceScope scope(gsScope_threadRadiomux);
    // The argument travels as void*, so the creator must pass exactly a CDabStartRecord pointer,
    // or null to run without an application, source activity or report.
    CDabStartRecord* const record = static_cast<CDabStartRecord*>(startRecord);

    // Made before anything else, so that main finds them when it sends the
    // configured switches; a bridge that cannot be made is left out.
    CTKPDabTunerControlDBusGateway* const tunerControl =
        new (std::nothrow) CTKPDabTunerControlDBusGateway("DABTunerXRBDevice");
    tunerControlDBusGateway.store(tunerControl);
#ifdef RADIOMUX_HAS_FOLLOWING_MASTER
    CTKPTunerFollowingMasterDBusGateway* const followingMaster =
        new (std::nothrow) CTKPTunerFollowingMasterDBusGateway("FollowingMaster");
    tunerFollowingMasterDBusGateway.store(followingMaster);
#endif
#ifdef RADIOMUX_HAS_ANNOUNCEMENT
    CTKPTunerAnnouncementDBusGateway* const announcement =
        new (std::nothrow) CTKPTunerAnnouncementDBusGateway("DABTunerXRBDevice");
    tunerAnnouncementDBusGateway.store(announcement);
#endif
    CTKPTunerStationDBusGateway* const station = new (std::nothrow) CTKPTunerStationDBusGateway("DABTunerXRBDevice");
    tunerStationDBusGateway.store(station);

    CXRBConnection connection;
    if (tunerControl != nullptr) {
        (void)connection.add(*tunerControl);
    }
#ifdef RADIOMUX_HAS_FOLLOWING_MASTER
    if (followingMaster != nullptr) {
        (void)connection.add(*followingMaster);
    }
#endif
#ifdef RADIOMUX_HAS_ANNOUNCEMENT
    if (announcement != nullptr) {
        (void)connection.add(*announcement);
    }
#endif
    // The links between bridges are set here, before the connection starts, so that callbacks
    // arriving later find them in place. Each link is made only when both ends exist; a missing
    // station bridge skips them all.
    if (station != nullptr) {
        (void)connection.add(*station);
        if (record != nullptr && record->app() != nullptr) {
            record->app()->setStationBridge(station);
        }
#ifdef RADIOMUX_HAS_FOLLOWING_MASTER
        if (followingMaster != nullptr) {
            followingMaster->setTunerStation(new (std::nothrow) CStationFollowingState(*station));
        }
#endif
        if (tunerControl != nullptr) {
            tunerControl->setTunerStation(station);
        }
        if (record != nullptr) {
            station->setDabSourceActivity(record->sourceActivity());
        }
    }

    if (record != nullptr) {
        // Reported even when some bridges are null, since a waiter would otherwise block for ever.
        // It must stay after the stores and the wiring and before start(), because start() may not
        // return while the connection serves.
        record->reportBridgesMade();
    }
    scope.sendFormattedMessage("DAB service thread runs its connection");
    // Every callback of the four device interfaces runs on this thread from here on.
    (void)connection.start();
    return nullptr;
}

void* threadFollowingSlave(void* sourceActivity)
{
    CVQTraceScope scope(gsScope_threadFollowingSlave);
    CDBGWTKPTunerFollowingSlaveXRBServer bridge("AMFMTunerXRBDevice");
    CVIVIZUConnection::getInstance()->add(bridge);
    (void)bridge.connection().add(bridge.gateway());
    if (sourceActivity != nullptr) {
        // The cast from void* is unchecked: the creator of the thread has to pass a
        // TKPTunerStation::SourceActivity pointer, not a pointer to a class derived from it.
        bridge.setDabSourceActivity(static_cast<TKPTunerStation::SourceActivity*>(sourceActivity));
    }
    // start() is evaluated first, so its result is recorded only once it has returned. The bridge
    // is a local of this thread and is destroyed when the function ends.
    bridge.setConnectionResult(bridge.connection().start());
    return nullptr;
}

void* threadAudioControl(void* /*arg*/)
{
    CVQTraceScope scope(gsScope_threadAudioControl);
    // Made on the heap, unlike the following-slave bridge, because audioControl() hands its
    // pointer to other threads, which may still use it after this function returns.
    CDBGWTKPTunerAudioControlXRBServer* const bridge = new (std::nothrow) CDBGWTKPTunerAudioControlXRBServer("AudioControl");
    if (bridge == nullptr) {
        scope.sendFormattedError("audio-control bridge could not be made");
        return nullptr;
    }
    tunerAudioControlXRBServer.store(bridge);
    CVIVIZUConnection::getInstance()->add(*bridge);
    (void)bridge->connection().add(bridge->gateway());

    VIVIZU_tConnection connection = nullptr;
    int hasOwner = 0;
    // The owner query runs only if a session connection was obtained. A failure of either call
    // skips just the messages below; the bridge is still started.
    if (!VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection)) &&
        !VIVIZU_IS_ERROR(VIVIZU_nameHasOwner(connection, kAudioManagerBusName, &hasOwner))) {
        std::printf("VIVIZU_subscribeOwnerChanged is sucess \n");
        if (hasOwner != 0) {
            std::printf("VIVIZU_subscribeOwnerChanged  has owner \n");
            CVQTraceScope ownerScope(gsScope_audioManagerOwner);
            // The query answers only yes or no, so the bus name is traced in both places.
            ownerScope.sendFormattedMessage("onNotifyAudioManagerOwnerChange newName=%s newOwer=%s",
                                            kAudioManagerBusName, kAudioManagerBusName);
        } else {
            std::printf("VIVIZU_subscribeOwnerChanged  has no owner \n");
        }
        std::fflush(stdout);
    }

    // The mute clients are registered with the mixer whenever the mixer has an owner,
    // now and after each restart of it, whatever the audio manager does: ids from a
    // mixer that went are never used.
    bridge->followAudioMixer();
    // Comes after followAudioMixer(), so the mixer is being followed before this thread gives
    // itself to the connection.
    bridge->setConnectionResult(bridge->connection().start());
    return nullptr;
}
