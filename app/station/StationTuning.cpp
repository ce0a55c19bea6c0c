// Tuning, seeking and browsing of the station engine, and its five timers.
// Every entry here runs with the service's critical section held (the request
// handler, the gateway's device callbacks, the knob and following-state
// entries), except processTimerEvent and the browse thread, which take it
// themselves; the browse thread sleeps and the preset copies are written
// without it.
#include "app/station/CVIVIZUTKPTunerStationServer.h"
#include "framework/VQDeadline.h"

#include "app/core/CDabEvent.h"
#include "app/core/CDabEventSender.h"
#include "app/core/CSimpleTimer.h"
#include "app/station/StationConstants.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

using namespace TKPTunerStation;

namespace {

using namespace StationConstants;

// Turns tune, seek and knob requests into device requests, and device reports into signals for the
// clients. A tune fills mSelectedStation, syncs the preset and goes out through startTune; the
// answer comes back through informationCurrentStation, which derives the reception state and
// signals a tuned station unless a browse is running. Browsing moves g_stationCnt through the
// station list and signals each usable position without tuning; the tune follows when the seek
// timer expires or the auto browse is stopped. Timer deadlines are kept beside the timers so that
// a stale expiry can be told from a current one.
CVQTraceScopeDef gsInformationCurrentStation(kTraceGroup, "informationCurrentStation");
CVQTraceScopeDef gsUpdateReceptionState(kTraceGroup, "updateReceptionState");
CVQTraceScopeDef gsStartTune(kTraceGroup, "requestStartTune");
CVQTraceScopeDef gsControlSeek(kTraceGroup, "requestControlSeek");
CVQTraceScopeDef gsAutoControlSeek(kTraceGroup, "autoControlSeek");
CVQTraceScopeDef gsSeekByOffset(kTraceGroup, "seekStationByOffset");
CVQTraceScopeDef gsForceUpdate(kTraceGroup, "requestForceUpdate");
CVQTraceScopeDef gsSourceActivity(kTraceGroup, "requestSetSourceActivity");
CVQTraceScopeDef gsFollowingState(kTraceGroup, "updateFollowingState");
CVQTraceScopeDef gsTimerEvent(kTraceGroup, "processTimerEvent");

constexpr unsigned int kAbortTuneHandle = 0x1234;
// Bits 16 to 19 of the station flags tell tuned from tuning, and the other bits are ignored. Flags
// of 0x60012, for example, mask to 0x60000 and count as tuned.
constexpr unsigned int kFlagsTuneMask = 0xF0000;
constexpr unsigned int kFlagsTuned = 0x60000;
constexpr unsigned int kFlagsTuning = 0xF0000;
constexpr uint64_t kListWaitSeconds = 60;
constexpr char kAutoBrowseThreadName[] = "DabAutoBrowse";

// Timer deadlines are compared against this clock, so it has to be a steady one: a change of the
// wall time must not make an expiry look early or late.
uint64_t monotonicNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What a browse thread is started with: the run it serves and the thread of
// the previous run, which it joins before its first step.
struct SAutoBrowseStart {
    CVIVIZUTKPTunerStationServer* server;
    // Compared with mRun and mStoppedRun, so a thread can tell that its own run has ended even if
    // a newer one has set the running flag again.
    uint32_t run;
    // Holds a usable handle only when hasPrevious is true.
    pthread_t previous;
    bool hasPrevious;
};

} // namespace

// ---- current station and reception ----

bool CVIVIZUTKPTunerStationServer::isBrowsing() const
{
    // There are two kinds of browse: the offset seek, which lasts until its timer expires, and the
    // auto browse, which lasts until it is stopped. Either one holds back the signals for the
    // received station.
    return mbSeekBrowseMode != 0 || threadAutoControlSeekRun != 0;
}

// Current and browsed stations share this text and the same signal name, so a client receives both
// in one format: an object with the single key "current".
void CVIVIZUTKPTunerStationServer::writeCurrentStationText(CJSONOStream& out, Station const& station,
                                                           eReceptionState state)
{
    CVQString displayName;
    buildDisplayName(station, displayName);
    out << JSONToken::BEGIN_OBJECT << "current" << JSONToken::COLON;
    TKPTunerStation::toJSON(out, station, mAutoSeekContinuedFlag, state, displayName);
    out << JSONToken::END_OBJECT;
}

// Without force, a station that compares equal to the current one skips the reception update and
// the signal, but the bookkeeping at the end still runs. While a browse runs, the station is
// stored and not signalled, so the browsed entry stays on display.
void CVIVIZUTKPTunerStationServer::informationCurrentStation(Station const& station, bool force)
{
    CVQTraceScope trace(gsInformationCurrentStation);
    // The timers hand in mCurrentStation itself, which this function replaces.
    const Station s(station);
    if (force || !NoQuality_eq(s, mCurrentStation)) {
        // A station that is still tuning is not signalled here. The expiry of the tune timer
        // reports that state later, if no tuned report stops the timer first.
        bool notTuned = true;
        updateReceptionState(s, notTuned);
        if (!notTuned) {
            if (isBrowsing()) {
                trace.sendFormattedMessage(
                    "informationCurrentStation: browseMode= %d, mbSeekBrowseMode= %d, threadAutoControlSeekRun= %d",
                    isBrowsing() ? 1 : 0, mbSeekBrowseMode, threadAutoControlSeekRun);
            } else {
                CJSONOStream out;
                writeCurrentStationText(out, s, mReceptionState);
                processReceptionStateUpdate(mReceptionState);
                if (emitSignal("informationCurrentStation", out.mBegin, "informationCurrentStation")) {
                    // Cleared after a successful emit, which keeps the no-station-info timer from
                    // signalling the station once more.
                    mbNoCurrentStationSent = 0;
                }
                syncReceivedStationPreset(s);
                mbPresetListSent = 1;
                syncStationIndex(s);
            }
        } else if (mReceptionState == RECEPTION_STATE_NOT_RECEIVABLE) {
            // Lost reception ends what the announcement bridge lets through, as
            // any state other than tuned does, whether or not a browse runs.
            processReceptionStateUpdate(mReceptionState);
        }
    }
    // Reached with 0 when no station has been signalled yet, for instance because the first report
    // was not tuned. The preset list then goes out once on its own.
    if (mbPresetListSent == 0) {
        (void)loadCurrPresetID();
        sendPresetList(mCurrPresetID);
        mbPresetListSent = 1;
    }
    mLastQuality = s.quality;
    mCurrentStation = s;
    // The device's report overrides the station chosen by a tune request, so the two agree again
    // after each report.
    mSelectedStation = s;
    // Replaces the default station put there when the window opened, which is how the timer
    // handler recognises that something arrived.
    if (mbForceUpdateRunning != 0) {
        mForceUpdateStation = s;
    }
    // The timer is started by the first station report after the pending flag was set; clearing
    // the flag keeps later reports from starting it again.
    if (mbNoStationInfoTimerPending != 0) {
        mbNoStationInfoTimerPending = 0;
        armStationTimer(mNoStationInfoTimer, NO_STATION_INFO_TIMER_DURATION);
    }
}

// Without force, a call outside a browse is dropped. The timers and the force update pass true
// because they report a station while no browse need be running. The current and selected stations
// are left as they are.
void CVIVIZUTKPTunerStationServer::informationBrowsedStation(Station const& station, eReceptionState state, bool force)
{
    if (!force && !isBrowsing()) {
        return;
    }
    CJSONOStream out;
    writeCurrentStationText(out, station, state);
    processReceptionStateUpdate(state);
    (void)emitSignal("informationCurrentStation", out.mBegin, "informationBrowsedStation");
}

// Bit 0 of stationType is tested first, so a station without it is not receivable whatever its
// flags say. The caller learns through notTuned whether the station may be signalled; the state
// itself goes into mReceptionState.
void CVIVIZUTKPTunerStationServer::updateReceptionState(Station const& station, bool& notTuned)
{
    CVQTraceScope trace(gsUpdateReceptionState);
    const unsigned int f = station.flags;
    notTuned = true;
    if ((station.stationType & 0x1) == 0) {
        mReceptionState = RECEPTION_STATE_NOT_RECEIVABLE;
    } else if ((f & kFlagsTuneMask) == kFlagsTuned) {
        if (mbTuneTimerRunning != 0) {
            stopTuneTimer();
        }
        mReceptionState = RECEPTION_STATE_TUNED;
        notTuned = false;
    } else if ((mLastFlags & kFlagsTuneMask) == kFlagsTuned && (f & kFlagsTuneMask) == kFlagsTuning) {
        // Taken on the change from tuned to tuning, such as 0x60000 followed by 0xF0000. A second
        // 0xF0000 lands in the last branch and restarts the timer, so the time runs from the
        // latest report.
        mbTuneTimerRunning = 1;
        mReceptionState = RECEPTION_STATE_TUNING;
        armStationTimer(mTuneTimer, TUNE_TIMER_DURATION);
    } else {
        mReceptionState = RECEPTION_STATE_TUNING;
        mbTuneTimerRunning = 1;
        disarmStationTimer(mTuneTimer);
        armStationTimer(mTuneTimer, TUNE_TIMER_DURATION);
    }
    // Stored on every path, since the next call needs these flags to recognise a change from tuned
    // to tuning.
    mLastFlags = f;
}

// The announcement target gets the state on each call, repeated or not, but the release message
// goes out just on the change from tuned to another state. mbTuned must therefore be updated after
// the test.
void CVIVIZUTKPTunerStationServer::processReceptionStateUpdate(eReceptionState state)
{
    const bool tuned = state == RECEPTION_STATE_TUNED;
    (void)CDabEventSender::send(eDabEventTargetAnnouncement, CDabEvent(CDabEvent::kReceptionState, tuned ? 1u : 0u));
    if (mbTuned != 0 && !tuned) {
        sendReleaseActiveAnnouncementsMsg();
    }
    mbTuned = tuned ? 1 : 0;
}

void CVIVIZUTKPTunerStationServer::stopTuneTimer()
{
    mbTuneTimerRunning = 0;
    disarmStationTimer(mTuneTimer);
}

// ---- tuning ----

void CVIVIZUTKPTunerStationServer::updateDabFoStation(StationSelector const& selector)
{
    // Written in place: a station built aside would be copied whole, names and
    // all; the lists keep their room, so a tune after the first allocates nothing.
    Station& placeholder = mSelectedStation;
    // The lists are emptied before they grow, because growing alone would keep old entries. The
    // result is ten fresh names, no metadata, genres 0 and 0, and quality values 0, 0 and 99.
    placeholder.sel = selector;
    placeholder.stationType = kPlaceholderType;
    (void)placeholder.name.resize(0);
    (void)placeholder.name.resize(10);
    (void)placeholder.meta.resize(0);
    (void)placeholder.genre.resize(0);
    (void)placeholder.genre.resize(2, 0u);
    placeholder.flags = 0;
    (void)placeholder.quality.resize(0);
    (void)placeholder.quality.resize(2, 0u);
    (void)placeholder.quality.push_back(99);
}

// A tune timer left from the previous tune is stopped first; its expiry would otherwise report the
// old station in the middle of the new tune. The pre-start message has to precede the device
// request.
void CVIVIZUTKPTunerStationServer::startTune(StationSelector const& selector, unsigned int handle)
{
    if (mbTuneTimerRunning != 0) {
        stopTuneTimer();
    }
    sendPreStartTuneMsg(selector);
    requestStartTune(selector, handle);
}

void CVIVIZUTKPTunerStationServer::selectStation(Station const& station)
{
    // The selector below reads three ids, so a station with fewer is ignored before anything is
    // changed.
    if (station.sel.id.getSize() < 3) {
        return;
    }
    // The callers pass a reference into the station list. The copy keeps the values steady for the
    // selector and for mSelectedStation, whatever the calls in between do to the list.
    const Station s(station);
    TVQVector<unsigned int> ids;
    for (int i = 0; i < 3; ++i) {
        (void)ids.push_back(*s.sel.id.get(i));
    }
    const StationSelector selector(kDabDeviceType, s.sel.frequency, ids);
    syncSelectedStationPreset(selector);
    mSelectedStation = s;
    startTune(selector, kHandleListStation);
}

void CVIVIZUTKPTunerStationServer::processStartTuneRequest(StationSelector const& requested)
{
    CVQTraceScope trace(gsStartTune);
    // The device already reports this station, so it is signalled again with force and no tune is
    // started.
    if (sameStation(mCurrentStation.sel.id, requested.id)) {
        informationCurrentStation(mCurrentStation, true);
        return;
    }
    StationSelector selector(requested);
    // Whatever device type the request carries, the tune goes to the DAB device.
    selector.deviceType = kDabDeviceType;

    // Ids the request leaves out count as 0.
    TVQVector<unsigned int> wanted;
    for (int i = 0; i < 3; ++i) {
        (void)wanted.push_back(idAt(selector.id, i));
    }
    // The first match in the list wins, and -1 means that none was found.
    int found = -1;
    for (int i = 0; i < g_stationsList.stations.getSize(); ++i) {
        if (sameStation(g_stationsList.stations.get(i)->sel.id, wanted)) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        mSelectedStation = *g_stationsList.stations.get(found);
        // Moving the browse position to the tuned entry makes the next step up or down start from
        // it.
        g_stationCnt = found;
    } else {
        trace.sendFormattedMessage("requestStartTune:: can't find selector in g_stationsList");
        // The station is still tuned: a placeholder built from the selector stands in for the
        // missing list entry, and g_stationCnt keeps its old position.
        updateDabFoStation(selector);
    }
    syncSelectedStationPreset(selector);
    startTune(selector, kHandleDBusStartTune);
}

// ---- seeking and browsing ----

void CVIVIZUTKPTunerStationServer::processControlSeekRequest(int seekMode)
{
    CVQTraceScope trace(gsControlSeek);
    // A stop must reach a running browse even when the list emptied under it.
    if (seekMode == SEEK_MODE_STOP_AUTO_BROWSE) {
        (void)autoControlSeekStop(this);
        return;
    }
    if (g_stationsList.stations.getSize() == 0) {
        trace.sendFormattedMessage("requestControlSeek:: stationList is not available");
        return;
    }
    switch (seekMode) {
    case SEEK_MODE_STEP_UP:
    case SEEK_MODE_STEP_DOWN:
        manualControlSeek(static_cast<SeekModeInternal>(seekMode));
        break;
    case SEEK_MODE_ABORT_TUNE:
        requestAbortTune(static_cast<TKPTunerTypes::DeviceType>(kDabDeviceType), kAbortTuneHandle);
        break;
    case SEEK_MODE_AUTO_BROWSE_UP:
    case SEEK_MODE_AUTO_BROWSE_DOWN:
        (void)autoControlSeekStart(this, static_cast<SeekModeInternal>(seekMode));
        break;
    default:
        trace.sendFormattedMessage("requestControlSeek:: unknown/unsupported seek parameter: seekModeIn= %d", seekMode);
        break;
    }
}

// Moves g_stationCnt by one and wraps at both ends; with 5 stations, up from 4 gives 0 and down
// from 0 gives 4. A direction other than the two up modes counts as down. False means the list is
// empty and the position is unchanged.
bool CVIVIZUTKPTunerStationServer::stepBrowsePosition(SeekModeInternal direction)
{
    const int n = g_stationsList.stations.getSize();
    if (n == 0) {
        return false;
    }
    // A list that shrank may have left the position behind its end.
    const int cnt = g_stationCnt >= 0 && g_stationCnt < n ? g_stationCnt : 0;
    if (direction == SEEK_MODE_STEP_UP || direction == SEEK_MODE_AUTO_BROWSE_UP) {
        g_stationCnt = (cnt + 1) % n;
    } else {
        // Adding n before subtracting keeps the left side of the remainder from going negative at
        // position 0.
        g_stationCnt = (n + cnt - 1) % n;
    }
    return true;
}

void CVIVIZUTKPTunerStationServer::manualControlSeek(SeekModeInternal mode)
{
    CVQTraceScope trace(gsControlSeek);
    // Checked before the step, so an unsupported mode leaves the browse position where it was.
    if (mode != SEEK_MODE_STEP_UP && mode != SEEK_MODE_STEP_DOWN) {
        trace.sendFormattedMessage("requestControlSeek:: unknown/unsupported seek parameter: seekModeIn= %d",
                                   static_cast<int>(mode));
        return;
    }
    if (!stepBrowsePosition(mode)) {
        trace.sendFormattedMessage("requestControlSeek:: stationList is not available");
        return;
    }
    selectStation(*g_stationsList.stations.get(g_stationCnt));
}

// One browse step: the position moves and the station there is signalled, but the device is not
// asked to tune. The signal is dropped unless a browse is marked as running.
void CVIVIZUTKPTunerStationServer::manualControlSeekWithoutTunerControl(SeekModeInternal direction)
{
    CVQTraceScope trace(gsAutoControlSeek);
    if (!stepBrowsePosition(direction)) {
        trace.sendFormattedMessage("manualControlSeek_wtc: station list is empty. no seek.");
        return;
    }
    sendCurrentBrowsedStation();
}

int CVIVIZUTKPTunerStationServer::autoControlSeekStart(CVIVIZUTKPTunerStationServer* self, SeekModeInternal mode)
{
    CVQTraceScope trace(gsAutoControlSeek);
    if (self->threadAutoControlSeekRun == 1) {
        trace.sendFormattedMessage("auto control seek thread already start");
        return -1;
    }
    CAutoBrowseThreads& threads = self->mAutoBrowse;
    self->mAutoSeekMode = mode;
    self->threadAutoControlSeekRun = 1;
    // The number is raised before the thread exists, because the thread is handed its own run and
    // leaves as soon as mRun differs from it.
    const uint32_t run = ++threads.mRun;

    // The thread of an earlier run may still be on its way out; the new one
    // joins it before its first step, so two never browse at once.
    auto* start = new (std::nothrow) SAutoBrowseStart{self, run, threads.mThread, threads.mbJoinable};
    if (start == nullptr) {
        trace.sendFormattedError("pthread attr init failed");
        return ENOMEM;
    }
    pthread_t thread;
    // Once the thread is created it owns the start block and frees it; when creation fails, it is
    // freed here.
    const int rc = pthread_create(&thread, nullptr, &CVIVIZUTKPTunerStationServer::threadAutoControlSeek, start);
    if (rc != 0) {
        trace.sendFormattedError("auto control seek thread cannot be created: %d", rc);
        delete start;
        return rc;
    }
    // Replaces the handle of the earlier thread, which from now on is known just to the new thread
    // and is joined there.
    threads.mThread = thread;
    threads.mbJoinable = true;
    return 0;
}

int CVIVIZUTKPTunerStationServer::autoControlSeekStop(CVIVIZUTKPTunerStationServer* self)
{
    CVQTraceScope trace(gsAutoControlSeek);
    if (self->threadAutoControlSeekRun != 1) {
        trace.sendFormattedMessage("auto control seek thread not start");
        return -1;
    }
    // The thread is told to stop but is not joined here: it may be waiting for the critical
    // section that this caller holds, and a join would then block both for good.
    self->threadAutoControlSeekRun = 0;
    self->mAutoBrowse.stopRun();

    // The list may have shrunk or emptied while the browse ran (the request
    // has then already asked the device for it again).
    const int n = self->g_stationsList.stations.getSize();
    if (n == 0) {
        trace.sendFormattedMessage("autoControlSeekStop: station list is empty, no tune");
    } else if (self->g_stationCnt < 0 || self->g_stationCnt >= n) {
        trace.sendFormattedMessage("autoControlSeekStop: index %d is out of range, no tune", self->g_stationCnt);
    } else {
        // The browse itself never tuned, so the station on which it ended is tuned now.
        self->selectStation(*self->g_stationsList.stations.get(self->g_stationCnt));
    }
    return 0;
}

void CVIVIZUTKPTunerStationServer::autoControlSeekWork()
{
    uint32_t run;
    {
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        run = mAutoBrowse.mRun;
    }
    autoControlSeekWork(run);
}

// The section is taken anew for each step and released at the end of the loop body, before the
// condition runs. The sleep therefore does not keep requests or device callbacks waiting.
void CVIVIZUTKPTunerStationServer::autoControlSeekWork(uint32_t run)
{
    do {
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        // The flag alone is not enough: after a stop and a quick restart it is 1 again, and just
        // the run number shows this thread that it belongs to the older run.
        if (threadAutoControlSeekRun != 1 || mAutoBrowse.mRun != run) {
            return;
        }
        manualControlSeekWithoutTunerControl(mAutoSeekMode == SEEK_MODE_AUTO_BROWSE_DOWN ? SEEK_MODE_STEP_DOWN
                                                                                         : SEEK_MODE_STEP_UP);
    } while (mAutoBrowse.sleep(run, AUTO_BROWSE_STEP_MS));
}

void* CVIVIZUTKPTunerStationServer::threadAutoControlSeek(void* arg)
{
    // The block is copied and freed at once, so no later way out of the thread has to release it.
    const SAutoBrowseStart start = *static_cast<SAutoBrowseStart*>(arg);
    delete static_cast<SAutoBrowseStart*>(arg);
    (void)pthread_setname_np(pthread_self(), kAutoBrowseThreadName);
    // Joined without the critical section held, because the earlier thread may need it to finish
    // its last step.
    if (start.hasPrevious) {
        (void)pthread_join(start.previous, nullptr);
    }
    start.server->autoControlSeekWork(start.run);
    return nullptr;
}

// Returns without joining while a browse is running or when there is no thread left to join. The
// handle is taken under the section but joined outside it, since the browse thread takes the same
// section.
void CVIVIZUTKPTunerStationServer::joinStoppedAutoBrowse()
{
    pthread_t thread{};
    {
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        if (threadAutoControlSeekRun != 0 || !mAutoBrowse.mbJoinable) {
            return;
        }
        thread = mAutoBrowse.mThread;
        // A thread may be joined once. Clearing this also tells the next start that it has no
        // predecessor to wait for.
        mAutoBrowse.mbJoinable = false;
    }
    // The newest thread joins every one before it.
    (void)pthread_join(thread, nullptr);
}

CVIVIZUTKPTunerStationServer::CAutoBrowseThreads::CAutoBrowseThreads(CVIVIZUTKPTunerStationServer& owner)
    : mOwner(owner)
{
    (void)pthread_mutex_init(&mWakeLock, nullptr);
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    // The step sleep is a duration: wall-clock changes must not stretch it.
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(&mWake, &attr);
    (void)pthread_condattr_destroy(&attr);
}

// The owner's critical section and running flag are used here, so they must still exist at this
// point. The thread has to be gone before the condition and mutex it sleeps on are destroyed.
CVIVIZUTKPTunerStationServer::CAutoBrowseThreads::~CAutoBrowseThreads()
{
    stopAndJoin();
    (void)pthread_cond_destroy(&mWake);
    (void)pthread_mutex_destroy(&mWakeLock);
}

void CVIVIZUTKPTunerStationServer::CAutoBrowseThreads::stopAndJoin()
{
    {
        TVQAutoLock<CVQCriticalSection> lock(mOwner.mCriticalSection);
        mOwner.threadAutoControlSeekRun = 0;
        // Makes the number held by a running thread outdated. With mRun at 4 it becomes 5, stopRun
        // then stores 5, and the thread of run 4 ends; the next start gets 6 and is not affected.
        ++mRun;
        stopRun();
    }
    mOwner.joinStoppedAutoBrowse();
}

// Must be called with the critical section held, because mRun is read here. Storing the number
// under the wake lock closes the gap between a sleeper's test and its wait, where a wake-up could
// be lost.
void CVIVIZUTKPTunerStationServer::CAutoBrowseThreads::stopRun()
{
    (void)pthread_mutex_lock(&mWakeLock);
    mStoppedRun = mRun;
    (void)pthread_cond_broadcast(&mWake);
    (void)pthread_mutex_unlock(&mWakeLock);
}

// Returns true when the time has passed and the run may go on, false once it was stopped. For run
// 3, an mStoppedRun of 2 lets it sleep; a stop sets 3 and wakes it, and a stop made before the
// call ends it without waiting.
bool CVIVIZUTKPTunerStationServer::CAutoBrowseThreads::sleep(uint32_t run, unsigned int milliseconds)
{
    // The deadline is an absolute time, so waking early and waiting again does not lengthen the
    // step.
    timespec const deadline = VQDeadlineAfter(CLOCK_MONOTONIC, milliseconds);
    (void)pthread_mutex_lock(&mWakeLock);
    int rc = 0;
    while (mStoppedRun < run && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&mWake, &mWakeLock, &deadline);
    }
    // Tested again after the wait, so a stop that coincides with the timeout still ends the run.
    const bool goOn = mStoppedRun < run;
    (void)pthread_mutex_unlock(&mWakeLock);
    return goOn;
}

void CVIVIZUTKPTunerStationServer::seekStationByOffset(int offset)
{
    CVQTraceScope trace(gsSeekByOffset);
    const int n = g_stationsList.stations.getSize();
    if (n == 0) {
        trace.sendFormattedMessage("seekStationByOffset: station list is empty. ignore seek");
        return;
    }
    // A further knob step cancels the pending tune and starts the time afresh below, so tuning
    // waits until the knob rests.
    disarmStationTimer(mSeekTimer);
    const int cnt = g_stationCnt >= 0 && g_stationCnt < n ? g_stationCnt : 0;
    // The offset is reduced first, so large or negative values stay in range. With 5 stations,
    // position 1 and offset -7, this is (5 + 1 - 2) % 5 = 4.
    g_stationCnt = (n + cnt + (offset % n)) % n;
    // Has to be set before the station is sent, because informationBrowsedStation drops an
    // unforced call outside a browse.
    mbSeekBrowseMode = 1;
    sendCurrentBrowsedStation();
    armStationTimer(mSeekTimer, SEEK_TIMER_DURATION);
}

void CVIVIZUTKPTunerStationServer::sendCurrentBrowsedStation()
{
    if (g_stationCnt < 0 || g_stationCnt >= g_stationsList.stations.getSize()) {
        return;
    }
    // Worked on as a copy, because the names are rearranged for the signal and the list entry must
    // keep its own order.
    Station b(*g_stationsList.stations.get(g_stationCnt));
    if (b.name.getSize() < 3) {
        return;
    }
    // Both stay empty when no ensemble matches the first id; the station is then signalled without
    // ensemble names.
    CVQString e0;
    CVQString e1;
    if (b.sel.id.getSize() >= 3) {
        const unsigned int id0 = *b.sel.id.get(0);
        for (int i = 0; i < mEnsembleList.stations.getSize(); ++i) {
            Station const& e = *mEnsembleList.stations.get(i);
            if (e.sel.id.getSize() >= 1 && sameEnsemble(*e.sel.id.get(0), id0) && e.name.getSize() >= 3) {
                e0 = *e.name.get(0);
                e1 = *e.name.get(1);
                break;
            }
        }
    }
    const CVQString n0(*b.name.get(0));
    const CVQString n1(*b.name.get(1));
    const CVQString n2(*b.name.get(2));
    const CVQString empty;
    // Builds the ten-name layout: ensemble names at 0 and 1, the station's first two names at 2
    // and 3 and again at 4 and 5, empty texts at 6 to 8, and its third name at 9.
    CVQString const* const order[] = {&e0, &e1, &n0, &n1, &n0, &n1, &empty, &empty, &empty, &n2};
    TVQVector<CVQString> names(10);
    for (CVQString const* text : order) {
        (void)names.push_back(*text);
    }
    b.name = names;
    // The tuned state belongs to this signal alone; mReceptionState keeps what the device last
    // reported.
    informationBrowsedStation(b, RECEPTION_STATE_TUNED, false);
}

// ---- force update, source activity, following state ----

void CVIVIZUTKPTunerStationServer::processForceUpdateRequest(unsigned int updateId)
{
    CVQTraceScope trace(gsForceUpdate);
    if (dabSimulationModeFlag == 1) {
        simulationDataEmit(updateId);
        return;
    }
    if (updateId == kUpdateIdCurrentStation) {
        // Answered at once from the stored station, even during a browse, without waiting for the
        // device request below.
        informationBrowsedStation(mCurrentStation, mReceptionState, true);
        // Further requests inside a running window neither restart its timer nor discard a station
        // that has already arrived.
        if (mbForceUpdateRunning == 0) {
            trace.sendFormattedMessage("requestForceUpdate: start timer...");
            armStationTimer(mForceUpdateTimer, FORCE_UPDATE_TIMER_DURATION);
            mForceUpdateStation = defaultStation();
            mbForceUpdateRunning = 1;
        }
    }
    requestForceUpdate(updateId);
    // The first update request that is not answered by the simulation also switches the source on.
    // The shared value is stored before the event is sent, so the bridge finds the new state when
    // it reacts.
    if (mbFirstForceUpdate != 0) {
        if (mpDabSourceActivity != nullptr) {
            // Read by the following-slave bridge on its own thread.
            __atomic_store_n(mpDabSourceActivity, SOURCE_ACTIVITY_ON, __ATOMIC_RELEASE);
            trace.sendFormattedMessage("DabSrcActivity: source activity is set as ON(2)");
            (void)CDabEventSender::send(eDabEventTargetFollowingSlave,
                                        CDabEvent(CDabEvent::kSourceActivityChanged, SOURCE_ACTIVITY_ON));
        }
        requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 0);
        mbFirstForceUpdate = 0;
    }
    if (updateId == kUpdateIdStationList && mbDeviceListReceived == 0 && mbListFileGivenUp == 0) {
        struct timespec now {};
        // The wait is measured on the monotonic clock: a wall clock set back or
        // forward by the car's time source must not stretch or cut it.
        const bool clock = clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec >= 0;
        // Zero means that the wait has not begun, and the first request just records the time.
        // There is no timer behind it: the limit is checked when a later request comes in.
        if (mListWaitStart == 0) {
            if (clock) {
                mListWaitStart = static_cast<uint64_t>(now.tv_sec);
            }
        } else if (clock && static_cast<uint64_t>(now.tv_sec) >= mListWaitStart) {
            // More than 60 whole seconds must have passed: with a start at 100, a request at 160
            // still waits and one at 161 gives up. The flag then closes this branch for later
            // requests.
            if (static_cast<uint64_t>(now.tv_sec) - mListWaitStart > kListWaitSeconds) {
                mbListFileGivenUp = 1;
                (void)clearPersistedStationList();
                (void)emitSignal("informationStationList", EMPTY_STATION_LIST_TEXT, "requestForceUpdate");
            }
            (void)readStationList();
        }
    }
}

void CVIVIZUTKPTunerStationServer::processSourceActivityRequest(SourceActivity activity, unsigned char sourceNumber,
                                                                unsigned int handle)
{
    CVQTraceScope trace(gsSourceActivity);
    if (mpDabSourceActivity != nullptr) {
        // Stored before the event is sent, so that whoever handles the event reads the new
        // activity. The device request below goes out even if no shared value is attached.
        __atomic_store_n(mpDabSourceActivity, activity, __ATOMIC_RELEASE);
        trace.sendFormattedMessage("DabSrcActivity: source activity is set as %d", static_cast<int>(activity));
        (void)CDabEventSender::send(eDabEventTargetFollowingSlave,
                                    CDabEvent(CDabEvent::kSourceActivityChanged, static_cast<uint32_t>(activity)));
    }
    requestSetSourceActivity(activity, sourceNumber, handle);
}

void CVIVIZUTKPTunerStationServer::updateFollowingState(TKPTunerTypes::DeviceType master,
                                                        TKPTunerTypes::DeviceType slave)
{
    CVQTraceScope trace(gsFollowingState);
    trace.sendFormattedMessage("updateFollowingState: master=%04X, slave=%04X", static_cast<unsigned int>(master),
                               static_cast<unsigned int>(slave));
    if (master == kDabDeviceType && slave == 0xFF) {
        // Uses the selected station, which during a tune can already be the new one while
        // mCurrentStation is still the old. Force lets it through outside a browse.
        informationBrowsedStation(mSelectedStation, mReceptionState, true);
    }
    mFollowingSlave = slave;
    mFollowingMaster = master;
}

// ---- timers ----

uint64_t* CVIVIZUTKPTunerStationServer::timerDue(int const* timer)
{
    // The position in this table is also the index into mTimerDueNs. A new timer needs an entry
    // here, a higher loop bound and room in that array; without them its expiries are rejected as
    // stale.
    int* const timers[] = {mTuneTimer, mSeekTimer, mForceUpdateTimer, mNoStationInfoTimer, mPresetCopyTimer};
    for (int i = 0; i < 5; ++i) {
        if (timer != nullptr && timers[i] == timer) {
            return &mTimerDueNs[i];
        }
    }
    return nullptr;
}

void CVIVIZUTKPTunerStationServer::armStationTimer(int* timer, unsigned int ms)
{
    // The milliseconds are widened before the multiplication: 5000 ms gives 5,000,000,000 ns,
    // which does not fit in 32 bits.
    if (uint64_t* due = timerDue(timer)) {
        // Taken before arming: the timer's own deadline is never earlier.
        *due = monotonicNs() + static_cast<uint64_t>(ms) * 1000000u;
    }
    CSimpleTimer::setTimer(timer, ms);
}

void CVIVIZUTKPTunerStationServer::disarmStationTimer(int* timer)
{
    // A deadline of 0 marks the timer as not running, so an expiry already on its way is ignored.
    if (uint64_t* due = timerDue(timer)) {
        *due = 0;
    }
    CSimpleTimer::clearTimer(timer);
}

// Tells whether an expiry belongs to the present arming. If a 100 ms timer expires but is armed
// anew at 101 ms before the handler gets the section, the deadline is 201 ms and the old expiry is
// refused.
bool CVIVIZUTKPTunerStationServer::takeTimerExpiry(int* timer)
{
    uint64_t* due = timerDue(timer);
    // An expiry that waited for the section while its timer was cleared or
    // armed anew belongs to no arming that is still running.
    if (due == nullptr || *due == 0 || monotonicNs() < *due) {
        return false;
    }
    // Uses up the arming, so a second event for it finds the deadline at 0.
    disarmStationTimer(timer);
    return true;
}

void CVIVIZUTKPTunerStationServer::processTimerEvent(int const* handle)
{
    // Declared outside the locked block, so the copies outlive the lock and can be written after
    // its release.
    TVQVector<SPresetCopy> copies;
    unsigned int superseded = 0;
    {
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        CVQTraceScope trace(gsTimerEvent);
        trace.sendFormattedMessage("processTimerEvent: ***** received Timer Event (hdl= %x) ******",
                                   static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle)));
        if (handle == nullptr) {
            return;
        }
        if (handle == mTuneTimer) {
            // The running flag is tested as well as the deadline. What follows is the
            // not-yet-tuned state that informationCurrentStation held back.
            if (takeTimerExpiry(mTuneTimer) && mbTuneTimerRunning != 0) {
                mbTuneTimerRunning = 0;
                informationBrowsedStation(mCurrentStation, mReceptionState, true);
            }
        } else if (handle == mSeekTimer) {
            if (!takeTimerExpiry(mSeekTimer)) {
                return;
            }
            // The browse ends before the tune, so that the device's reports about the new station
            // are signalled again.
            mbSeekBrowseMode = 0;
            const int n = g_stationsList.stations.getSize();
            if (n == 0) {
                trace.sendFormattedMessage("processTimerEvent: Seek Timer: list is empty, no tune & ignore it");
            } else if (g_stationCnt < 0 || g_stationCnt >= n) {
                trace.sendFormattedMessage("processTimerEvent: Seek Timer: index is out of range, no tune & ignore it");
            } else {
                // A state other than tuned may have been held back during the browse; with no tune
                // timer left to report it, it is signalled before the new tune starts.
                if (mbTuneTimerRunning == 0 &&
                    (mReceptionState == RECEPTION_STATE_TUNING || mReceptionState == RECEPTION_STATE_NOT_RECEIVABLE)) {
                    informationBrowsedStation(mCurrentStation, mReceptionState, true);
                }
                selectStation(*g_stationsList.stations.get(g_stationCnt));
            }
        } else if (handle == mForceUpdateTimer) {
            if (!takeTimerExpiry(mForceUpdateTimer)) {
                return;
            }
            // Cleared before the station is signalled, or informationCurrentStation would treat
            // the stored station as one that arrived in the window.
            mbForceUpdateRunning = 0;
            // Nothing came in the window: the station kept is signalled again as
            // it is; the built-in default never replaces it.
            if (equalStation(mForceUpdateStation, defaultStation())) {
                trace.sendFormattedMessage("processTimerEvent: no station information in the force-update window");
            }
            informationCurrentStation(mCurrentStation, true);
        } else if (handle == mNoStationInfoTimer) {
            if (takeTimerExpiry(mNoStationInfoTimer) && mbNoCurrentStationSent != 0) {
                // One signal is enough: the flag is cleared here just as a successful regular
                // signal clears it.
                mbNoCurrentStationSent = 0;
                informationBrowsedStation(mCurrentStation, mReceptionState, true);
            }
        } else if (handle == mPresetCopyTimer) {
            if (takeTimerExpiry(mPresetCopyTimer)) {
                // The pending list is copied and emptied under the section, so copies requested
                // during the writing gather for the next expiry.
                copies = mPendingPresetCopies;
                (void)mPendingPresetCopies.resize(0);
                superseded = mSupersededPresetCopies;
                mSupersededPresetCopies = 0;
            }
        }
    }
    // Blocking service-IPC calls: never with the section held.
    writePresetCopies(copies, superseded);
}
