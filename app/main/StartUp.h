// Start-up of radiomux: the thread entries that host the tuner bridges, the
// helper that starts them detached, and the start record that main hands to the
// DAB service thread.
// With main.cpp it is the composition root: the only place that knows every folder of
// app/ and wires them together; it is built into the executable, not the library, so
// nothing below can reach back to it.
// Threads: main() runs on the main thread; threadRadiomux is the DAB service
// thread, threadFollowingSlave and threadAudioControl run one bridge each. The
// bridge pointers are atomics written once by their thread; the DAB service
// thread tells main through the start record (its own lock and condition) when
// its bridges exist or could not be made, so main never reads a pointer that is
// still being written nor uses a bridge that failed. The watch of the first start runs
// on a thread of its own; one atomic exchange decides between it and main's answer.
#pragma once

#include "vivizu/vivizu_api.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

class DABApp;
class CTKPDabTunerControlDBusGateway;
class CTKPTunerFollowingMasterDBusGateway;
class CTKPTunerAnnouncementDBusGateway;
class CTKPTunerStationDBusGateway;
class CDBGWTKPTunerAudioControlXRBServer;

// Starts detached POSIX threads; it keeps no state.
class CPThreadHelper {
public:
    // Returns 0, or the error code of the first POSIX call that failed.
    int makeThread(void* (*entry)(void*), void* arg);
};

// What main hands to the DAB service thread, and how that thread answers.
class CDabStartRecord {
public:
    CDabStartRecord(DABApp* app, TKPTunerStation::SourceActivity* sourceActivity)
        : mpApp(app), mpSourceActivity(sourceActivity)
    {
    }

    DABApp* app() const { return mpApp; }
    TKPTunerStation::SourceActivity* sourceActivity() const { return mpSourceActivity; }

    // The DAB service thread has made (or failed to make) its bridges.
    void reportBridgesMade();
    // Waits until reportBridgesMade (or the thread could not be started:
    // reportBridgesMade is then called by main itself).
    void waitBridgesMade();

private:
    DABApp* const mpApp;
    TKPTunerStation::SourceActivity* const mpSourceActivity;
    std::mutex mLock;
    std::condition_variable mMade;
    bool mBridgesMade = false;
};

namespace StartUp {

// The bridges of the process; null until made (or when they could not be).
CTKPDabTunerControlDBusGateway* tunerControl();
CTKPTunerFollowingMasterDBusGateway* followingMaster();
CTKPTunerAnnouncementDBusGateway* announcement();
CTKPTunerStationDBusGateway* station();
CDBGWTKPTunerAudioControlXRBServer* audioControl();

// Sends the configured DAB-DAB and DAB-FM linking switches to the devices
// through the tuner-control and following-master bridges that exist.
void sendConfiguredLinkingSwitches();

// Makes the directory of the preset database below the working directory
// ("usr/var/qdb", mode 0755 less the umask) where it is missing; a directory made
// here is entered without following links, one that exists is used as it is.
// A failure is said on standard output and in the system log; false then.
bool makePresetDatabaseDirectory();

// The process cannot live without its shared D-Bus connection. Once it is lost the
// process writes the station-list file as "shutdown" does (when the station engine's
// section can be had within kStationSectionBoundMs), then says so in the system log
// and on standard output, and ends with kBusLostExitStatus, so that the system starts
// it again; whatever its other threads do and however slow its output is, it has ended
// kBusLostExitBoundMs after the loss, and the system log has heard of the loss. Called
// by main once the connection has been tried: a connection that could not be made
// (startStatus tells why) counts as lost, and the process ends the same way from here,
// with nothing to write.
constexpr unsigned int kStationSectionBoundMs = 500;
constexpr unsigned int kBusLostExitBoundMs = 900;
// A console written by a thread of its own (one the process cannot open again) has the
// last so many ms of that bound to write what it was handed before the end (as many from
// the moment the end comes to it, should a busy machine run it past the bound). The
// watchdog's own last words, which it says at the bound when there is no such console,
// have as many from then when a write holds them (a console or the system-log file on a
// file system that stopped answering); otherwise the process ends once they are said.
constexpr unsigned int kConsoleWriterShareMs = 100;
constexpr int kBusLostExitStatus = 1;
void endOnBusLoss(VIVIZU_tStatus startStatus);

// From launch to the bus's answer to the first start's registration. The engine gives a
// connection being made as long, but counts only once its socket is connected, and the
// connect() before that waits without bound on a listener whose backlog is full.
constexpr unsigned int kFirstStartBoundMs = 5000;
// Watches the first start of the shared connection: when it has no answer by deadline
// (CLOCK_MONOTONIC, kFirstStartBoundMs after launch), whatever it is blocked on, the
// process ends from the watch as endOnBusLoss ends it without a bus at start. False
// when there is no watch.
bool watchFirstStart(timespec const& deadline);
// The first start has its answer (either way); call before endOnBusLoss. Returns only
// when the watch has not ended the process and never will; after the deadline has
// fired the watch, it never returns, so nothing comes up past the bound.
void endFirstStartWatch();

} // namespace StartUp

// POSIX thread entries. threadRadiomux takes a CDabStartRecord*, threadFollowingSlave
// the address of the source-activity word (or null); threadAudioControl ignores its
// argument. Each returns 0 only if its connection's loop ever returns.
void* threadRadiomux(void* startRecord);
void* threadFollowingSlave(void* sourceActivity);
void* threadAudioControl(void* arg);
