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
#include "platform/ConsoleOutlet.h"
#include "platform/Slog.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/vivizu_api.h"
#include "xrb/CXRBConnection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The watchdog's critical system-log line, made before it starts: at the deadline it only
// hands bytes over, each on a descriptor of its own that does not wait, and takes no lock
// that a thread stuck in the end may hold.
struct CEndLogLine {
    char line[768]; // as syslog(3) sends it: "<priority>time tag: text"
    size_t lineSize;
    char fileLine[768]; // as the system-log capture file holds it: "code severity text"
    size_t fileLineSize;
    char filePath[PATH_MAX]; // the capture file (VQ_SLOG_FILE); empty when none
};
CEndLogLine gsEndLogLine{};

// Clips the size snprintf reports to what the buffer holds.
size_t heldSize(int printed, size_t capacity)
{
    return printed <= 0 ? 0 : std::min(static_cast<size_t>(printed), capacity - 1);
}

void prepareEndLogLine(char const* cause)
{
    char text[512];
    (void)std::snprintf(text, sizeof text, "pid %d: radiomux: %s, ended at the %u ms bound with status %d",
                        static_cast<int>(::getpid()), cause, StartUp::kBusLostExitBoundMs, StartUp::kBusLostExitStatus);
    // As the framework's system log writes a critical line of its module 0.
    constexpr int kModule0Code = 10000;
    gsEndLogLine.fileLineSize =
        heldSize(std::snprintf(gsEndLogLine.fileLine, sizeof gsEndLogLine.fileLine, "%d %d %s\n", kModule0Code,
                               static_cast<int>(VQSyslog::Critical), text),
                 sizeof gsEndLogLine.fileLine);
    gsEndLogLine.lineSize =
        qnx::formatSystemLogLine(gsEndLogLine.line, sizeof gsEndLogLine.line, VQSyslog::Critical, text);
    char const* const file = std::getenv("VQ_SLOG_FILE");
    if (file == nullptr || std::snprintf(gsEndLogLine.filePath, sizeof gsEndLogLine.filePath, "%s", file) >=
                               static_cast<int>(sizeof gsEndLogLine.filePath)) {
        gsEndLogLine.filePath[0] = '\0';
    }
}

void logEndLineWithoutWaiting()
{
    // A socket of its own, whatever the logger is (datagram or stream), made and used
    // without waiting.
    bool stream = false;
    int const logger = qnx::openSystemLogger(&stream);
    if (logger >= 0) {
        (void)qnx::sendSystemLogLine(logger, stream, gsEndLogLine.line, gsEndLogLine.lineSize);
        (void)::close(logger);
    }
    if (gsEndLogLine.filePath[0] == '\0') {
        return;
    }
    int const file =
        ::open(gsEndLogLine.filePath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (file < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)!::write(file, gsEndLogLine.fileLine, gsEndLogLine.fileLineSize);
    }
    (void)::close(file);
}

// Set by the thread that handles the loss once it has said everything: all that is left
// of the end is the consoles' writing.
std::atomic<bool> gsEndSaid{false};

// What a console written by a thread of its own has of the end: until the deadline, and
// when the end comes to it late (a machine too busy to run it on time), its share of the
// bound from then on.
timespec consoleFinishDeadline()
{
    timespec const late = VQDeadlineAfter(CLOCK_MONOTONIC, StartUp::kConsoleWriterShareMs);
    return VQDeadlineNotAfter(late, gsBusLostDeadline) ? gsBusLostDeadline : late;
}

// The watchdog's last words, and the wait for the consoles to write what they hold.
// Nothing here waits on a lock longer than until; a write may wait in the kernel all the
// same (a console or the system-log file on a file system that stopped answering).
void sayEndWords(bool writer, timespec const& until)
{
    static char const kText[] = "radiomux: ending now, the station-list file may be unwritten\n";
    if (!writer) {
        logEndLineWithoutWaiting();
        VIVIZU_sayWithoutWaiting(kText, sizeof kText - 1);
    } else if (gsEndSaid.load()) {
        // The end has said everything; its console is still writing it.
        (void)qnx::finishConsoleOutlets(until);
    } else {
        logEndLineWithoutWaiting();
        qnx::sayOnStandardOutput(kText, sizeof kText - 1, until);
        (void)qnx::finishConsoleOutlets(until);
    }
}

// Ends the process straight in the kernel: _exit may be wrapped (the sanitizers' runtimes
// flush every stdio stream in it), and standard output's lock may be held by a thread
// stuck on it.
[[noreturn]] void endNow()
{
    (void)::syscall(SYS_exit_group, StartUp::kBusLostExitStatus);
    ::_exit(StartUp::kBusLostExitStatus);
}

// The bound of the watchdog's own words: a write of them may wait in the kernel (a console
// or the system-log file on a file system that stopped answering), where nothing ends the
// writer. A thread made with the watchdog ends the process at until once the watchdog has
// begun to say them, whatever holds it. Never freed: both threads use it until the
// process has ended.
struct CEndBound {
    sem_t begun; // posted by the watchdog once until is written
    timespec until{};
};

void* endAtBound(void* endBound)
{
    CEndBound* const bound = static_cast<CEndBound*>(endBound);
    while (::sem_wait(&bound->begun) != 0) {
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &bound->until, nullptr) == EINTR) {
    }
    endNow();
}

// Ends the process at the deadline whatever the thread that handles the loss waits
// for (a section, a full pipe on standard output, the disk, the system logger); nothing
// it does itself may wait, but for a console written by a thread of its own, which has
// the last moments of the bound to write what it holds. Its own words, which a write
// into a file may hold all the same, are bounded by a thread of their own.
void* busLostWatchdog(void* endBound)
{
    CEndBound* const bound = static_cast<CEndBound*>(endBound);
    bool const writer = qnx::consoleWriterRuns();
    timespec const wake =
        writer ? VQDeadlineBefore(gsBusLostDeadline, StartUp::kConsoleWriterShareMs) : gsBusLostDeadline;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    // Without a console thread the watchdog comes to this at the deadline: its words
    // then have the share of one from here.
    timespec const until = consoleFinishDeadline();
    if (bound != nullptr) {
        bound->until = until;
        (void)::sem_post(&bound->begun);
    }
    sayEndWords(writer, until);
    endNow();
}

// The thread that bounds the watchdog's words, or null when it cannot be made (nothing
// then ends a watchdog held in the kernel).
CEndBound* startEndBound()
{
    auto* const bound = new (std::nothrow) CEndBound;
    CPThreadHelper threads;
    if (bound != nullptr && ::sem_init(&bound->begun, 0, 0) == 0 && threads.makeThread(endAtBound, bound) == 0) {
        return bound;
    }
    delete bound;
    return nullptr;
}

// False when there is none: nothing then bounds the end. cause is what the watchdog's
// system-log line says ended the process.
bool startBusLostWatchdog(char const* cause)
{
    prepareEndLogLine(cause);
    gsBusLostDeadline = VQDeadlineAfter(CLOCK_MONOTONIC, StartUp::kBusLostExitBoundMs);
    CPThreadHelper threads;
    return threads.makeThread(busLostWatchdog, startEndBound()) == 0;
}

// The station list as "shutdown" writes it, when the station engine's section is free
// in time: its holder may wait on a neighbour that never answers. Nothing is said
// here; the line for standard output is returned (null when there is nothing to say).
char const* writeStationListOnBusLoss()
{
    CTKPTunerStationDBusGateway* const station = tunerStationDBusGateway.load();
    if (station == nullptr) {
        return "radiomux: no station engine, the station-list file is not written\n";
    }
    CDBGWTKPTunerStationServer& server = station->server();
    if (!server.mCriticalSection.lockWithin(StartUp::kStationSectionBoundMs)) {
        VQSyslog::logMsg(0, VQSyslog::Error, "radiomux: station engine busy, station-list file not written");
        return "radiomux: the station engine is busy, the station-list file is not written\n";
    }
    int const written = server.writeStationList();
    server.mCriticalSection.unlock();
    return written == 0 ? "radiomux: station-list file written\n" : nullptr;
}

// Standard output last: a pipe nobody reads blocks it, and the watchdog ends the
// process then. Nothing of the process may run its exit handlers: they would wait for
// the dispatcher thread, which may be this one.
[[noreturn]] void sayAndEnd(bool watched, char const* fileLine, char const* endLine)
{
    if (!watched) {
        say("radiomux: no watchdog for the end\n");
    }
    if (fileLine != nullptr) {
        say(fileLine);
    }
    say(endLine);
    // What the consoles took is written before the end: a console nobody reads holds it
    // until the deadline, where the watchdog would end it anyway.
    gsEndSaid.store(true);
    (void)qnx::finishConsoleOutlets(consoleFinishDeadline());
    ::_exit(StartUp::kBusLostExitStatus);
}

// The shared connection's lost handler; runs on the dispatcher thread, once.
void onBusLost(void*)
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        return;
    }
    bool const watched = startBusLostWatchdog("D-Bus session bus connection lost");
    // The file first, then the system log: a slow standard output or system logger
    // must not use up the time the file needs.
    char const* const fileLine = writeStationListOnBusLoss();
    VQSyslog::logMsg(0, VQSyslog::Critical, "radiomux: D-Bus session bus connection lost, ending with status %d",
                     StartUp::kBusLostExitStatus);
    sayAndEnd(watched, fileLine, "radiomux: the D-Bus session bus connection is lost, the process ends\n");
}

// No bus at start counts as a lost one: a process that stayed would be alive and deaf.
// Nothing has been made yet, so there is no station list to write.
[[noreturn]] void endWithoutBusAtStart(VIVIZU_tStatus status)
{
    char cause[64];
    (void)std::snprintf(cause, sizeof cause, "no D-Bus session bus connection at start (0x%08X)",
                        static_cast<unsigned int>(status));
    bool const watched = startBusLostWatchdog(cause);
    VQSyslog::logMsg(0, VQSyslog::Critical, "radiomux: %s, ending with status %d", cause, StartUp::kBusLostExitStatus);
    char line[96];
    (void)std::snprintf(line, sizeof line,
                        "radiomux: no D-Bus session bus connection at start (0x%08X), the process ends\n",
                        static_cast<unsigned int>(status));
    sayAndEnd(watched, nullptr, line);
}

// ---- the watch of the first start ----

enum EFirstStart { kFirstStartUnwatched, kFirstStartWatched, kFirstStartAnswered, kFirstStartOverdue };
// One exchange decides between the answer and the deadline: a start answered in time is
// never ended by the watch, and one the watch has ended never comes up.
std::atomic<int> gsFirstStart{kFirstStartUnwatched};
// Written before the watch starts.
timespec gsFirstStartDeadline{};

void* firstStartWatchdog(void*)
{
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &gsFirstStartDeadline, nullptr) == EINTR) {
    }
    int expected = kFirstStartWatched;
    if (gsFirstStart.compare_exchange_strong(expected, kFirstStartOverdue)) {
        // The status the engine gives a bus that does not answer within its bound.
        endWithoutBusAtStart(VIVIZU_ERR_DBUS_ERROR);
    }
    // Parked, not ended: the end of a thread runs the C library's clean-up of its resolver
    // state, whose code (64 KiB) no other thread of the process ever needs in memory.
    for (;;) {
        (void)::pause();
    }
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

void endOnBusLoss(VIVIZU_tStatus startStatus)
{
    CVIVIZUConnection* const bus = CVIVIZUConnection::getInstance();
    if (!bus->isConnected()) {
        endWithoutBusAtStart(startStatus);
    }
    bus->setLostHandler(&onBusLost, nullptr);
}

bool watchFirstStart(timespec const& deadline)
{
    gsFirstStartDeadline = deadline;
    gsFirstStart.store(kFirstStartWatched);
    CPThreadHelper threads;
    if (threads.makeThread(firstStartWatchdog, nullptr) == 0) {
        return true;
    }
    gsFirstStart.store(kFirstStartUnwatched);
    return false;
}

void endFirstStartWatch()
{
    int expected = kFirstStartWatched;
    if (gsFirstStart.compare_exchange_strong(expected, kFirstStartAnswered) || expected != kFirstStartOverdue) {
        return;
    }
    // The watch is ending the process.
    for (;;) {
        (void)::pause();
    }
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
