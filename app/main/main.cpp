// radiomux: the DAB tuner service. main starts the trace thread, reads the
// command line, makes sure the session-bus connection stands, offers the DABApp
// service and starts the DAB service thread; two seconds later the
// following-slave and audio-control threads; five seconds after that it sends
// the configured linking switches to the devices. It then sleeps for ever: the
// process has no orderly stop, but ends by itself when the session bus is lost or
// cannot be reached at start.
#include "app/bridges/DABApp.h"
#include "app/core/scanCommandLine.h"
#include "app/main/StartUp.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/VQDeadline.h"
#include "framework/trace/CTraceThread.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "framework/trace/IVQTracePersistence.h"
#include "platform/ConsoleOutlet.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <ctime>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsScope_main("radiomux_main", "main");

} // namespace

int main(int argc, char** argv)
{
    // The first start's bound counts from launch.
    timespec const firstStartDeadline = VQDeadlineAfter(CLOCK_MONOTONIC, StartUp::kFirstStartBoundMs);
    // A reader of standard output or standard error that goes (a log collector started
    // again, a pager closed) must not end the process: such a line is dropped instead.
    // Set before any thread starts, so that every thread inherits it.
    qnx::ignoreBrokenPipes();
    // A launcher may start the process with a standard descriptor closed: no file, socket
    // or pipe of its own may then take that place and receive console lines.
    qnx::openMissingStandardDescriptors();
    // One malloc arena for every thread, set before the first thread starts.
    // glibc would give each of the eleven threads an arena of its own, each
    // keeping its freed top pages resident; the threads allocate little and
    // seldom at the same moment, so sharing one lock costs nothing measurable
    // and keeps more than half a megabyte off the resident set.
    (void)::mallopt(M_ARENA_MAX, 1);
    // Freed memory at the top of the heap goes back to the system once 64 KiB are
    // free, and the heap grows by what is asked and no more: a station list
    // received, sorted and signalled leaves its passing buffers behind otherwise
    // (about 200 KiB with 200 stations). Setting the threshold also keeps glibc
    // from raising it after large frees.
    (void)::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    (void)::mallopt(M_TOP_PAD, 0);

    // Standard output and standard error never hold up a thread, whatever reads them (or
    // stops reading them); their lines reach a log line by line, as on a terminal.
    (void)qnx::installConsoleOutlets();

    // Whatever holds the start from here on (the trace server, the bus) is bounded from
    // launch: past the bound the watch ends the process as without a bus.
    (void)StartUp::watchFirstStart(firstStartDeadline);

    CTraceThread::CVQConfig const traceConfig(argc, argv, argc > 0 && argv[0] != nullptr ? argv[0] : "radiomux",
                                              CVQNullTracePersistence::sInstance);
    CTraceThread* const traceThread = new (std::nothrow) CTraceThread(traceConfig);
    if (traceThread != nullptr) {
        (void)CVQThreadCtrl::startThread(*traceThread, false, CVQThreadCtrl::DEFAULTPRIORITY,
                                         CVQThreadCtrl::DEFAULTSTACKSIZE);
    }

    CVQTraceScope scope(gsScope_main);
    (void)scanCommandLine(argc, argv);
    // The station service opens the preset database below the working directory.
    (void)StartUp::makePresetDatabaseDirectory();

    // The first getInstance() makes the connection, once: a bus that takes it and never
    // answers fails it within the engine's bound, and the watch (armed above) ends the
    // process when the start is held past the bound from launch anyway (a connect() the
    // kernel holds).
    // Without the bus the process is deaf: it ends when the bus goes or is not there, and
    // is restarted.
    VIVIZU_tStatus const firstStart = CVIVIZUConnection::getInstance()->firstStartStatus();
    StartUp::endFirstStartWatch();
    StartUp::endOnBusLoss(firstStart);

    // Written by the station service, read by the following-slave bridge; it
    // lives here because main never returns.
    alignas(4) TKPTunerStation::SourceActivity sourceActivity;
    __atomic_store_n(&sourceActivity, TKPTunerStation::SOURCE_ACTIVITY_ON, __ATOMIC_RELEASE);

    DABApp* const app = new (std::nothrow) DABApp();
    CDabStartRecord* const startRecord = new (std::nothrow) CDabStartRecord(app, &sourceActivity);
    CPThreadHelper* const threads = new (std::nothrow) CPThreadHelper();
    bool const dabThreadStarted =
        threads != nullptr && startRecord != nullptr && threads->makeThread(threadRadiomux, startRecord) == 0;

    ::sleep(2);
    if (threads != nullptr) {
        (void)threads->makeThread(threadFollowingSlave, &sourceActivity);
        (void)threads->makeThread(threadAudioControl, nullptr);
    }

    ::sleep(5);
    // Only bridges the DAB service thread has finished making are used.
    if (dabThreadStarted) {
        startRecord->waitBridgesMade();
    }
    StartUp::sendConfiguredLinkingSwitches();

    for (;;) {
        ::sleep(10000);
    }
}
