#include "app/main/StartUp.h"

#include "app/bridges/CDBGWTKPTunerAudioControlXRBServer.h"
#include "app/bridges/CDBGWTKPTunerFollowingSlaveXRBServer.h"
#include "app/bridges/CTKPDabTunerControlDBusGateway.h"
#include "app/bridges/CTKPTunerAnnouncementDBusGateway.h"
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#include "app/bridges/DABApp.h"
#include "app/core/CConfiguration.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/VQDeadline.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/vivizu_api.h"
#include "xrb/CXRBConnection.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsScope_threadRadiomux("radiomux_threadRadiomux", "threadRadiomux");
CVQTraceScopeDef gsScope_threadFollowingSlave("radiomux_threadFollowingSlave", "threadFollowingSlave");
CVQTraceScopeDef gsScope_threadAudioControl("radiomux_threadAudioControl", "threadAudioControl");
CVQTraceScopeDef gsScope_audioManagerOwner("radiomux_scanCommandLine", "onNotifyAudioManagerOwnerChange");
CVQTraceScopeDef gsScope_main("radiomux_main", "main");

// Set once by the thread that makes the bridge, read by main and the tests;
// never freed.
std::atomic<CTKPDabTunerControlDBusGateway*> tunerControlDBusGateway{nullptr};
std::atomic<CTKPTunerFollowingMasterDBusGateway*> tunerFollowingMasterDBusGateway{nullptr};
std::atomic<CTKPTunerAnnouncementDBusGateway*> tunerAnnouncementDBusGateway{nullptr};
std::atomic<CTKPTunerStationDBusGateway*> tunerStationDBusGateway{nullptr};
std::atomic<CDBGWTKPTunerAudioControlXRBServer*> tunerAudioControlXRBServer{nullptr};

constexpr char const* kAudioManagerBusName = "com.kestro.service.AudioManager";

void say(char const* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// ---- the end on a lost bus ----

// When the process must have ended, on the monotonic clock; written before the
// watchdog starts.
timespec gsBusLostDeadline{};

// Ends the process at the deadline whatever the thread that handles the loss waits
// for (a section, a full pipe on standard output, the disk).
void* busLostWatchdog(void*)
{
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &gsBusLostDeadline, nullptr) == EINTR) {
    }
    static char const kText[] = "radiomux: ending now, the station-list file may be unwritten\n";
    (void)!::write(STDOUT_FILENO, kText, sizeof kText - 1);
    ::_exit(StartUp::kBusLostExitStatus);
}

void startBusLostWatchdog()
{
    gsBusLostDeadline = VQDeadlineAfter(CLOCK_MONOTONIC, StartUp::kBusLostExitBoundMs);
    CPThreadHelper threads;
    if (threads.makeThread(busLostWatchdog, nullptr) != 0) {
        say("radiomux: no watchdog for the end\n");
    }
}

// The station list as "shutdown" writes it, when the station engine's section is free
// in time: its holder may wait on a neighbour that never answers.
void writeStationListOnBusLoss()
{
    CTKPTunerStationDBusGateway* const station = tunerStationDBusGateway.load();
    if (station == nullptr) {
        say("radiomux: no station engine, the station-list file is not written\n");
        return;
    }
    CDBGWTKPTunerStationServer& server = station->server();
    if (!server.mCriticalSection.lockWithin(StartUp::kStationSectionBoundMs)) {
        say("radiomux: the station engine is busy, the station-list file is not written\n");
        VQSyslog::logMsg(0, VQSyslog::Error, "radiomux: station engine busy, station-list file not written");
        return;
    }
    int const written = server.writeStationList();
    server.mCriticalSection.unlock();
    if (written == 0) {
        say("radiomux: station-list file written\n");
    }
}

// The shared connection's lost handler; runs on the dispatcher thread, once.
void onBusLost(void*)
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        return;
    }
    startBusLostWatchdog();
    say("radiomux: the D-Bus session bus connection is lost, the process ends\n");
    VQSyslog::logMsg(0, VQSyslog::Critical, "radiomux: D-Bus session bus connection lost, ending with status %d",
                     StartUp::kBusLostExitStatus);
    writeStationListOnBusLoss();
    std::fflush(stdout);
    // Nothing of the process may run its exit handlers: they would wait for the
    // dispatcher thread, which is this one.
    ::_exit(StartUp::kBusLostExitStatus);
}

} // namespace

int CPThreadHelper::makeThread(void* (*entry)(void*), void* arg)
{
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        pthread_t thread;
        rc = pthread_create(&thread, &attributes, entry, arg);
    }
    int const destroyed = pthread_attr_destroy(&attributes);
    return rc != 0 ? rc : destroyed;
}

void CDabStartRecord::reportBridgesMade()
{
    std::lock_guard<std::mutex> lock(mLock);
    mBridgesMade = true;
    mMade.notify_all();
}

void CDabStartRecord::waitBridgesMade()
{
    std::unique_lock<std::mutex> lock(mLock);
    mMade.wait(lock, [this] { return mBridgesMade; });
}

namespace StartUp {

// clang-format off
CTKPDabTunerControlDBusGateway* tunerControl() { return tunerControlDBusGateway.load(); }
CTKPTunerFollowingMasterDBusGateway* followingMaster() { return tunerFollowingMasterDBusGateway.load(); }
CTKPTunerAnnouncementDBusGateway* announcement() { return tunerAnnouncementDBusGateway.load(); }
CTKPTunerStationDBusGateway* station() { return tunerStationDBusGateway.load(); }
CDBGWTKPTunerAudioControlXRBServer* audioControl() { return tunerAudioControlXRBServer.load(); }
// clang-format on

void sendConfiguredLinkingSwitches()
{
    CVQTraceScope scope(gsScope_main);
    CConfiguration const& configuration = getDabSvcConfiguration();

    bool const dab2dab = configuration.getDab2dabLinkingSwitch();
    scope.sendFormattedMessage("set DAB-DAB following switch=%d\n", dab2dab ? 1 : 0);
    if (CTKPDabTunerControlDBusGateway* gateway = tunerControl()) {
        (void)gateway->requestSetDAB2DABLinkingSwitch(dab2dab);
    }

    bool const dab2fm = configuration.getDab2fmLinkingSwitch();
    scope.sendFormattedMessage("set DAB-FM following switch=%d\n", dab2fm ? 1 : 0);
    if (CTKPTunerFollowingMasterDBusGateway* gateway = followingMaster()) {
        (void)gateway->requestSetFollowingSwitch(dab2fm);
    }
}

bool makePresetDatabaseDirectory()
{
    static char const* const kComponents[] = {"usr", "var", "qdb"};
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char const* failed = ".";
    int error = dir < 0 ? errno : 0;
    for (char const* component : kComponents) {
        if (dir < 0) {
            break;
        }
        bool const made = ::mkdirat(dir, component, 0755) == 0;
        if (!made && errno != EEXIST) {
            error = errno;
            failed = component;
            (void)::close(dir);
            dir = -1;
            break;
        }
        int const next = ::openat(dir, component, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0));
        error = next < 0 ? errno : 0;
        failed = component;
        (void)::close(dir);
        dir = next;
    }
    if (dir < 0) {
        std::printf("radiomux: the preset database directory usr/var/qdb cannot be made (%s: %s)\n", failed,
                    std::strerror(error));
        std::fflush(stdout);
        VQSyslog::logMsg(0, VQSyslog::Error, "radiomux: preset database directory usr/var/qdb not made (%s: %s)",
                         failed, std::strerror(error));
        return false;
    }
    (void)::close(dir);
    return true;
}

void endOnBusLoss()
{
    CVIVIZUConnection::getInstance()->setLostHandler(&onBusLost, nullptr);
}

} // namespace StartUp

void* threadRadiomux(void* startRecord)
{
    CVQTraceScope scope(gsScope_threadRadiomux);
    CDabStartRecord* const record = static_cast<CDabStartRecord*>(startRecord);

    // Made before anything else, so that main finds them when it sends the
    // configured switches; a bridge that cannot be made is left out.
    CTKPDabTunerControlDBusGateway* const tunerControl =
        new (std::nothrow) CTKPDabTunerControlDBusGateway("DABTunerXRBDevice");
    tunerControlDBusGateway.store(tunerControl);
    CTKPTunerFollowingMasterDBusGateway* const followingMaster =
        new (std::nothrow) CTKPTunerFollowingMasterDBusGateway("FollowingMaster");
    tunerFollowingMasterDBusGateway.store(followingMaster);
    CTKPTunerAnnouncementDBusGateway* const announcement =
        new (std::nothrow) CTKPTunerAnnouncementDBusGateway("DABTunerXRBDevice");
    tunerAnnouncementDBusGateway.store(announcement);
    CTKPTunerStationDBusGateway* const station = new (std::nothrow) CTKPTunerStationDBusGateway("DABTunerXRBDevice");
    tunerStationDBusGateway.store(station);

    CXRBConnection connection;
    if (tunerControl != nullptr) {
        (void)connection.add(*tunerControl);
    }
    if (followingMaster != nullptr) {
        (void)connection.add(*followingMaster);
    }
    if (announcement != nullptr) {
        (void)connection.add(*announcement);
    }
    if (station != nullptr) {
        (void)connection.add(*station);
        if (record != nullptr && record->app() != nullptr) {
            record->app()->setStationBridge(station);
        }
        if (followingMaster != nullptr) {
            followingMaster->setTunerStation(station);
        }
        if (tunerControl != nullptr) {
            tunerControl->setTunerStation(station);
        }
        if (record != nullptr) {
            station->setDabSourceActivity(record->sourceActivity());
        }
    }

    if (record != nullptr) {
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
        bridge.setDabSourceActivity(static_cast<TKPTunerStation::SourceActivity*>(sourceActivity));
    }
    bridge.setConnectionResult(bridge.connection().start());
    return nullptr;
}

void* threadAudioControl(void* /*arg*/)
{
    CVQTraceScope scope(gsScope_threadAudioControl);
    CDBGWTKPTunerAudioControlXRBServer* const bridge =
        new (std::nothrow) CDBGWTKPTunerAudioControlXRBServer("AudioControl");
    if (bridge == nullptr) {
        scope.sendFormattedError("audio-control bridge could not be made");
        return nullptr;
    }
    tunerAudioControlXRBServer.store(bridge);
    CVIVIZUConnection::getInstance()->add(*bridge);
    (void)bridge->connection().add(bridge->gateway());

    VIVIZU_tConnection connection = nullptr;
    int hasOwner = 0;
    if (!VIVIZU_IS_ERROR(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection)) &&
        !VIVIZU_IS_ERROR(VIVIZU_nameHasOwner(connection, kAudioManagerBusName, &hasOwner))) {
        std::printf("VIVIZU_subscribeOwnerChanged is sucess \n");
        if (hasOwner != 0) {
            std::printf("VIVIZU_subscribeOwnerChanged  has owner \n");
            CVQTraceScope ownerScope(gsScope_audioManagerOwner);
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
    bridge->setConnectionResult(bridge->connection().start());
    return nullptr;
}
