// The station D-Bus service and the station engine in one class: it answers the
// head unit's station methods, keeps the station, ensemble and genre lists, the
// current and browsed station, the twelve presets of the current driver profile
// and five timers, and emits the station signals. The device operations are
// virtual and reach the tuner through the bridge's derived class.
// Threads: the D-Bus dispatcher thread (onRequest, listener callbacks), the DAB
// service thread (device informations through the bridge), the timer thread
// (processTimerEvent) and the auto-browse thread. Every member below is guarded
// by the service's critical section (CVIVIZUService::mCriticalSection), which
// every one of those entries takes; it is not recursive, so nothing called with
// it held takes it again.
#pragma once

#include "app/core/ISimpleTimerListener.h"
#include "app/json/JSONTKPTunerStation.h"
#include "app/listeners/CAudioManagerHandler.h"
#include "app/listeners/CDriverABListener.h"
#include "app/listeners/IStationListenerOwner.h"
#include "app/persistence/CDabPresetPersistency.h"
#include "app/persistence/DABPersistency.h"
#include "framework/CVQString.h"
#include "framework/TVQSortedVector.h"
#include "framework/TVQVector.h"
#include "vivizu/classes/CJSONOStream.h"
#include "vivizu/classes/CVIVIZUService.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

class CSimpleTimerService;

namespace TKPTunerStation {

// The "seekMode" numbers of the D-Bus method "requestControlSeek".
enum SeekModeInternal : int {
    SEEK_MODE_NONE = 0,
    SEEK_MODE_STEP_UP = 1,
    SEEK_MODE_STEP_DOWN = 2,
    SEEK_MODE_AUTO_BROWSE_UP = 3,
    SEEK_MODE_AUTO_BROWSE_DOWN = 4,
    SEEK_MODE_ABORT_TUNE = 5,
    SEEK_MODE_STOP_AUTO_BROWSE = 6
};

} // namespace TKPTunerStation

// Two stations equal in every field but their quality.
bool NoQuality_eq(TKPTunerStation::Station const& a, TKPTunerStation::Station const& b);
// Two stations equal in every field, their quality too.
bool equalStation(TKPTunerStation::Station const& a, TKPTunerStation::Station const& b);
// The selector id at index i; 0 past the end of a short list.
unsigned int idAt(TVQVector<unsigned int> const& ids, int i);

// Ensembles ordered by their name 0, bytewise ascending (a station without
// names sorts as the empty text).
struct TVQStationBefore {
    bool operator()(TKPTunerStation::Station const& a, TKPTunerStation::Station const& b) const;
};

class CVIVIZUTKPTunerStationServer : public CVIVIZUService, public ISimpleTimerListener, public IStationListenerOwner {
public:
    // Row of the primary-service table: a primary service's ids and names.
    struct StationIDnName {
        uint32_t id0 = 0;
        uint32_t id1 = 0;
        uint32_t id2 = 0;
        CVQString name0;
        CVQString name1;
        CVQString name2;
        CVQString name3;
        uint8_t valid = 0;
    };

    // Row of the display-sorted station list.
    struct FullNameStation {
        uint32_t id0 = 0;
        TKPTunerStation::Station station;
        CVQString fullName;
    };

    struct CFullNameStationComp {
        bool operator()(FullNameStation const& a, FullNameStation const& b) const
        {
            return std::strcmp(a.fullName.c_str(), b.fullName.c_str()) < 0;
        }
    };

    struct CGenreNameComp {
        bool operator()(CVQString const& a, CVQString const& b) const { return std::strcmp(a.c_str(), b.c_str()) < 0; }
    };

    // Start-tune handles: they tell the device (and its answers) where a tune came from.
    static constexpr unsigned int kHandleRestore = 0;
    static constexpr unsigned int kHandleDBusStartTune = 0x10000;
    static constexpr unsigned int kHandleListStation = 0x20000;
    static constexpr unsigned int kHandlePresetBase = 0x40000;

    // Timer durations in milliseconds and the auto-browse step.
    static constexpr unsigned int TUNE_TIMER_DURATION = 1500;
    static constexpr unsigned int SEEK_TIMER_DURATION = 300;
    static constexpr unsigned int FORCE_UPDATE_TIMER_DURATION = 5000;
    static constexpr unsigned int NO_STATION_INFO_TIMER_DURATION = 3000;
    static constexpr unsigned int PRESET_TO_PERSIS_MGR_TIMER_DURATION = 50;
    static constexpr unsigned int AUTO_BROWSE_STEP_MS = 333;

    static constexpr int kPresetCount = 12;
    static constexpr uint8_t kNoPreset = 0xFF;

    // The station-list file and the status file "shutdown" writes.
    static constexpr char const* STATION_LIST_FILE = "/usr/var/dab/dab.pers";
    static constexpr char const* STATUS_FILE = "/dev/tuner/status/dab";
    // The emptied station-list file and the empty station-list signal.
    static constexpr char const* EMPTY_STATION_LIST_TEXT = "{\"StationList\":{\"stations\":[]}}";

    // Builds the engine's state only: nothing runs into it before start().
    explicit CVIVIZUTKPTunerStationServer(char const* instance);
    ~CVIVIZUTKPTunerStationServer() override;
    CVIVIZUTKPTunerStationServer(CVIVIZUTKPTunerStationServer const&) = delete;
    CVIVIZUTKPTunerStationServer& operator=(CVIVIZUTKPTunerStationServer const&) = delete;
    // Starts what calls into the engine, once the whole object is built (a timer
    // expiry or a signal reaches the device operations, which a derived class
    // overrides): the timer thread and the engine's timers, the removal of
    // copies of the station-list file an ended process left behind, the preset
    // database with the current driver's presets, then the driver-profile and
    // audio-manager subscriptions. The owner calls it right after construction,
    // on the thread that will destroy the engine; a second call, or one after
    // stop(), does nothing.
    void start();
    // The other half, before any part of the object goes: the subscriptions are
    // closed, the browse thread is stopped and joined, the timer thread ended
    // (stopTimerThread), then the preset database is closed and the timers are
    // freed. Requests are the owner's to stop first (unregisterService). The
    // most-derived destructor calls it first thing; the base's again (a no-op
    // then). Not on the timer thread.
    void stop();
    // Unregisters the engine's timers (waiting for an expiry under way), then ends
    // and joins the timer thread: no expiry reaches the engine (or the key/value
    // client its preset timer queues copies with) once it returns. stop() calls
    // it; again, or before start(), it does nothing.
    void stopTimerThread();

    // ---- service and requests ----
    void onRequest(void* reqContext, char const* method, char const* params, int noReplyExpected) override;

    // Device operations; the bridge's derived class sends them to the tuner.
    virtual void requestStartTune(TKPTunerStation::StationSelector const& selector, unsigned int handle);
    virtual void requestControlSeek(TKPTunerStation::SeekMode mode, unsigned char step, unsigned int param,
                                    unsigned int handle);
    virtual void requestAbortTune(TKPTunerTypes::DeviceType device, unsigned int handle);
    virtual void requestForceUpdate(unsigned int updateId);
    virtual void requestSetSourceActivity(TKPTunerStation::SourceActivity activity, unsigned char sourceNumber,
                                          unsigned int handle);
    virtual void requestGetPersistedLastSituation(CJSONOStream& stream);
    virtual void requestResetFactoryDefaults();
    virtual void persistLastStationSelector();

    void processTimerEvent(int const* handle) override;

    // A refused answer is traced with its text.
    void onReplied(VIVIZU_tStatus status, char const* text) override;
    // One named byte member of a parameter object; false when it was not read.
    bool parseUInt8Param(char const* params, char const* name, unsigned char& value);
    bool parseInt8Param(char const* params, char const* name, signed char& value);
    void writeLongTrace(char const* prefix, char const* text);

    // The bridge hands over the process's shared source activity before it connects.
    void setDabSourceActivity(TKPTunerStation::SourceActivity* activity) { mpDabSourceActivity = activity; }

    // ---- listeners (IStationListenerOwner) ----
    CVQCriticalSection& stationLock() override { return mCriticalSection; }
    void saveDriverSetting(unsigned int driver) override;
    void restoreDriverSetting(unsigned int driver) override;
    void setUserMute(bool muted) override { mbUserMute = muted ? 1 : 0; }

    // ---- lists ----
    void informationStationList(TKPTunerStation::StationList const& list);
    void updateStationList(TKPTunerStation::StationList const& list);
    void updatePrimaryStationTable(TKPTunerStation::StationList const& list);
    void updateFullNameSortedStationList(TKPTunerStation::StationList const& list);
    void updateEnsembleList(TKPTunerStation::StationList const& list);
    void updateGenreList();
    void sendStationList();
    void sendEnsembleList();
    void sendGenreList();
    void syncStationIndex(TKPTunerStation::Station const& station);
    void buildDisplayName(TKPTunerStation::Station const& station, CVQString& out);
    bool isAvailableFrequency(unsigned int frequency);
    // The ensemble part of the identity rule: same high 16 bits, equal low
    // bytes or one of them 0.
    static bool sameEnsemble(unsigned int a0, unsigned int b0);
    // The identity rule of two id lists; false when either has fewer than three ids.
    static bool sameStation(TVQVector<unsigned int> const& a, TVQVector<unsigned int> const& b);

    // ---- tuning, seeking, browsing, timers ----
    void informationCurrentStation(TKPTunerStation::Station const& station, bool force);
    void informationBrowsedStation(TKPTunerStation::Station const& station, TKPTunerStation::eReceptionState state,
                                   bool force);
    void updateReceptionState(TKPTunerStation::Station const& station, bool& notTuned);
    void processReceptionStateUpdate(TKPTunerStation::eReceptionState state);
    void stopTuneTimer();
    void selectStation(TKPTunerStation::Station const& station);
    void manualControlSeek(TKPTunerStation::SeekModeInternal mode);
    void manualControlSeekWithoutTunerControl(TKPTunerStation::SeekModeInternal direction);
    static int autoControlSeekStart(CVIVIZUTKPTunerStationServer* self, TKPTunerStation::SeekModeInternal mode);
    static int autoControlSeekStop(CVIVIZUTKPTunerStationServer* self);
    void autoControlSeekWork();
    static void* threadAutoControlSeek(void* self);
    void seekStationByOffset(int offset);
    void sendCurrentBrowsedStation();
    void updateFollowingState(TKPTunerTypes::DeviceType master, TKPTunerTypes::DeviceType slave);
    void updateDabFoStation(TKPTunerStation::StationSelector const& selector);
    void updateDabFoStation(CDabPresetPersistency::PresetInfo const& preset);
    // What the D-Bus methods do after their answer (parameters already read;
    // a force update in simulation mode is answered with canned data instead).
    void processStartTuneRequest(TKPTunerStation::StationSelector const& selector);
    void processControlSeekRequest(int seekMode);
    void processForceUpdateRequest(unsigned int updateId);
    void processSourceActivityRequest(TKPTunerStation::SourceActivity activity, unsigned char sourceNumber,
                                      unsigned int handle);

    // ---- presets and driver profiles ----
    void requestStorePreset(unsigned char id);
    void requestRecallPreset(unsigned char id);
    void requestClearPreset(unsigned char id);
    void requestClearAllPresets();
    void requestSeekPreset(signed char direction);
    void requestGetPresetList();
    void sendPresetList(unsigned char selected);
    // {"presetList":[twelve preset objects]} with "selected" true at selected;
    // the signal "informationPresetList" and the "getProperties" member share it.
    void presetListToJSON(CJSONOStream& stream, unsigned char selected);
    void syncReceivedStationPreset(StationSel const& sel);
    void syncReceivedStationPreset(TKPTunerStation::Station const& station);
    void syncSelectedStationPreset(StationSel const& sel);
    void syncSelectedStationPreset(TKPTunerStation::StationSelector const& selector);
    bool loadPresetList();
    unsigned int loadCurrPresetID();
    void switchToDriverAB(unsigned int driver);
    unsigned int cloneToDriverAB(unsigned int driver);
    void cancelUserMute();

    // ---- signals, simulation, station-list file, shutdown ----
    // Emits one signal of this service; false (traced with caller) when not submitted.
    bool emitSignal(char const* signal, char const* text, char const* caller);
    void sendPreStartTuneMsg(TKPTunerStation::StationSelector const& selector);
    void sendReleaseActiveAnnouncementsMsg();
    void informationSeek(TKPTunerStation::SeekData const& seek);
    void informationPersistedLastSituation(CJSONOStream& stream);
    void simulationDataEmit(unsigned int updateId);
    // Station-list file; 0 on success, -1 on failure.
    int writeStationList();
    int clearPersistedStationList();
    int readStationList();

    // The default station: nothing received yet.
    static TKPTunerStation::Station defaultStation();
    // The moment the program was built, "hh:mm:ss Mmm dd yyyy".
    static char const* getBuildTime();

    // The bridge publishes the service's registration here once it is registered
    // and clears it before unregistering; signals from every thread read it
    // here, never the base's handle, which the DAB service thread writes unlocked.
    void setEmitRegistration(VIVIZU_tRegistration registration) { mEmitRegistration.store(registration); }

    // ---- data model (guarded by mCriticalSection) ----
    TKPTunerStation::StationList g_stationsList;
    TKPTunerStation::StationList mEnsembleList;
    int32_t g_stationCnt = 0;
    TVQVector<StationIDnName> mPrimaryStationTable{30};
    TVQSortedVector<FullNameStation, CFullNameStationComp> mFullNameSortedStations{true};
    TVQSortedVector<CVQString, CGenreNameComp> mGenreList{false};
    TVQSortedVector<TKPTunerStation::Station, TVQStationBefore> EnsembleSortedVec{true};
    uint8_t dabSimulationModeFlag = 0;
    TVQVector<unsigned int> mLastQuality;
    uint32_t mAutoSeekContinuedFlag = 0;
    TKPTunerStation::Station mCurrentStation;
    uint8_t mbFirstForceUpdate = 1;
    uint8_t mbInAutoStoreMode = 0;
    uint32_t mLastFlags = 0;
    TKPTunerStation::eReceptionState mReceptionState = TKPTunerStation::RECEPTION_STATE_NONE;
    CDabPresetPersistency mPresetPersistency;
    TVQVector<CDabPresetPersistency::PresetInfo> mPresets{kPresetCount};
    uint8_t mbPresetListSent = 0;
    uint8_t mCurrPresetID = kNoPreset;
    uint8_t mTunedPresetID = kNoPreset;
    uint32_t mDBState = 0;
    uint32_t mCurrentDriver = 0;
    CDriverABListener mDriverABListener;
    uint8_t mbUserMute = 0;
    CAudioManagerHandler mAudioManagerHandler;
    uint32_t threadAutoControlSeekRun = 0;
    TKPTunerStation::SeekModeInternal mAutoSeekMode = TKPTunerStation::SEEK_MODE_NONE;
    uint64_t mListWaitStart = 0;
    uint8_t mbDeviceListReceived = 0;
    uint8_t mbListFileGivenUp = 0;
    CSimpleTimerService* mpTimerService = nullptr;
    int* mForceUpdateTimer = nullptr;
    uint8_t mbForceUpdateRunning = 0;
    TKPTunerStation::Station mForceUpdateStation;
    int* mSeekTimer = nullptr;
    uint8_t mbSeekBrowseMode = 0;
    int* mTuneTimer = nullptr;
    uint8_t mbTuneTimerRunning = 0;
    int* mNoStationInfoTimer = nullptr;
    uint8_t mbNoStationInfoTimerPending = 1;
    uint8_t mbNoCurrentStationSent = 1;
    int* mPresetCopyTimer = nullptr;
    TKPTunerTypes::DeviceType mFollowingMaster{};
    TKPTunerTypes::DeviceType mFollowingSlave{};
    TKPTunerStation::Station mSelectedStation;
    TKPTunerStation::SourceActivity* mpDabSourceActivity = nullptr;
    uint8_t mbTuned = 0;
    std::atomic<VIVIZU_tRegistration> mEmitRegistration{nullptr};

private:
    struct Methods;
    friend struct Methods;

    // One handler per method of the request table; each answers (or not) through mReqContext.
    void onGetProperties(char const* params);
    void onStartTune(char const* params);
    void onControlSeek(char const* params);
    void onAbortTune(char const* params);
    void onForceUpdate(char const* params);
    void onSetSourceActivity(char const* params);
    void onForceTunerRefresh(char const* params);
    void onCancelTunerRefresh(char const* params);
    void onSetDABSimulationMode(char const* params);
    void onGetPersistedLastSituation(char const* params);
    void onGetCurrentStationQuality(char const* params);
    void onResetFactoryDefaults(char const* params);
    void onStorePreset(char const* params);
    void onRecallPreset(char const* params);
    void onClearPreset(char const* params);
    void onClearAllPresets(char const* params);
    void onSeekPreset(char const* params);
    void onGetPresetList(char const* params);
    void onTestSwitchDriverAB(char const* params);
    void onShutdown(char const* params);
    void onDebugStationList(char const* params);
    void onDebugEnsembleList(char const* params);
    void onBuildTime(char const* params);
    // The command replies of the table, each only while a context is current.
    void answerSuccess();
    void answerInvalidParameters();
    void answerInvalidMethod();
    // The "presetID" of the three single-preset methods, answered 6 or 0; true when valid.
    bool takePresetId(char const* params, char const* method, unsigned char& id);
    // "save" into the status file; true when written whole.
    bool writeStatusFile();
    // A list read from the station-list file stands in while the device has sent none.
    void restoreStationListFromFile(TKPTunerStation::StationList const& list);
    // Writes text into the station-list file atomically, through a marked copy
    // that stays locked until it has taken the file's name; 0 or -1.
    int replaceStationListFile(char const* text);
    // Removes the marked copies replaceStationListFile left behind when the
    // process ended before renaming one, never one a live writer holds; the
    // number removed, -1 when the directory cannot be read.
    int removeLeftoverListCopies();

    // tuning and presets
public:
    // Without the section: joins the browse thread of a run that was stopped
    // (it ends at once); nothing while a browse runs. Otherwise the thread is
    // joined by the next start or when the service goes.
    void joinStoppedAutoBrowse();

private:
    // One key/value preset record, taken under the section when it is decided
    // (a store, or the twelve of a driver switch) and handed by the timer
    // thread, with the section released, to the key/value client's writer
    // thread, oldest first. At most one waits per driver and slot (the key it
    // is written under): a newer one of the same key replaces it.
    struct SPresetCopy {
        unsigned int driver = 0;
        unsigned int slot = 0;
        bool fromStation = false; // the current station (a store) or a stored preset (a switch)
        TKPTunerStation::Station station;
        CDabPresetPersistency::PresetInfo preset;
    };

    // The automatic browse threads. Each run has a number; a thread browses
    // only while its run is the current one and not stopped, and sleeps
    // between steps on a condition that a stop wakes. Threads are joinable:
    // each joins the thread of the run before it, and the destructor (first
    // of all members, being declared last) stops the run and joins the newest.
    class CAutoBrowseThreads {
    public:
        explicit CAutoBrowseThreads(CVIVIZUTKPTunerStationServer& owner);
        ~CAutoBrowseThreads();
        CAutoBrowseThreads(CAutoBrowseThreads const&) = delete;
        CAutoBrowseThreads& operator=(CAutoBrowseThreads const&) = delete;

        // With the section held: marks the current run stopped and wakes its sleep.
        void stopRun();
        // Section released: stops any run and joins its thread; no browse step
        // runs into the engine once it returns.
        void stopAndJoin();
        // Browse thread, section released: false when the run was stopped
        // before the time was up.
        bool sleep(uint32_t run, unsigned int milliseconds);

        // Under the section.
        uint32_t mRun = 0;
        pthread_t mThread{};
        bool mbJoinable = false;

    private:
        CVIVIZUTKPTunerStationServer& mOwner;
        pthread_mutex_t mWakeLock;
        pthread_cond_t mWake;
        uint32_t mStoppedRun = 0; // under mWakeLock
    };

    bool isBrowsing() const;
    // {"current":<station with its flag, state and display name>}.
    void writeCurrentStationText(CJSONOStream& out, TKPTunerStation::Station const& station,
                                 TKPTunerStation::eReceptionState state);
    // The last steps of every start tune of the engine.
    void startTune(TKPTunerStation::StationSelector const& selector, unsigned int handle);
    // Moves the browse position one station; false on an empty list.
    bool stepBrowsePosition(TKPTunerStation::SeekModeInternal direction);
    // The browse loop of one run.
    void autoControlSeekWork(uint32_t run);

    // The engine's own record of when each timer's current arming expires:
    // an expiry that waited for the section while its timer was cleared or
    // armed anew is recognised and dropped.
    uint64_t* timerDue(int const* timer);
    void armStationTimer(int* timer, unsigned int milliseconds);
    void disarmStationTimer(int* timer);
    bool takeTimerExpiry(int* timer);

    void tunePreset(unsigned char id);
    void followHighlight(StationSel const& sel);
    // Under the section: the copy waits behind the others, in place of an older
    // one of its key, which is counted in mSupersededPresetCopies.
    void queuePresetCopy(SPresetCopy const& copy);
    // Timer thread, section released: queues, never waits for the store;
    // superseded is traced.
    void writePresetCopies(TVQVector<SPresetCopy> const& copies, unsigned int superseded);

    // At most one per key (kPresetCount for each driver), newest decided last.
    TVQVector<SPresetCopy> mPendingPresetCopies;
    // Older copies replaced since the last hand-over to the store.
    unsigned int mSupersededPresetCopies = 0;
    uint64_t mTimerDueNs[5] = {};
    // start() and stop() ran (the owner's thread only).
    bool mStarted = false;
    bool mStopped = false;
    CAutoBrowseThreads mAutoBrowse{*this};
};
