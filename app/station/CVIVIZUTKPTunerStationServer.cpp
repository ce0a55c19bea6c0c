/*
 * Serves the D-Bus methods of the station service and brings the station engine up and down.
 * onRequest() stores the request's context in the object and looks the method name up in a fixed
 * table; the handler found there reads its JSON parameters, replies through that context and
 * passes the work to the engine or to a device operation. A handler that starts work typically
 * replies first, so code 0 means the call was accepted, not that the tuner has finished; shutdown
 * instead waits for its result. start() and stop() each work once, and stop() ends whatever calls
 * into the engine before it closes the database and frees the timers.
 */
#include "app/station/CVIVIZUTKPTunerStationServer.h"

#include "app/core/CConfiguration.h"
#include "app/core/CSimpleTimer.h"
#include "app/core/CSimpleTimerService.h"
#include "app/json/RequestBounds.h"
#include "app/json/RequestParameters.h"
#include "app/json/RequestReports.h"
#include "app/station/StationConstants.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstdio>
#include <string_view>
#include <unistd.h>

using namespace StationConstants;
using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceCtor(StationConstants::kTraceGroup, "CVIVIZUTKPTunerStationServer");
CVQTraceScopeDef sTraceRequest(StationConstants::kTraceGroup, "onRequest");
CVQTraceScopeDef sTraceReply(StationConstants::kTraceGroup, "returnReply");
CVQTraceScopeDef sTraceLong(StationConstants::kTraceGroup, "writeLongTrace");

char const* const kSuccess = "success";
// The answer of most methods, the first thing a tune request does: written once.
char const* const kSuccessReply = R"({"code":0,"description":"success"})";
char const* const kInvalidParameters = "invalid parameters";
char const* const kInvalidMethod = "invalid method";

// The literal 0 in kSuccessReply is this same code, so the two must change together.
constexpr unsigned int kCodeSuccess = 0;
constexpr unsigned int kCodeInvalidParameters = 6;
constexpr unsigned int kCodeInvalidMethod = 8;

// The text "hh:mm:ss Mmm dd yyyy" of the moment this unit was built.
char const* buildTime()
{
    // Adjacent literals are joined at compile time, so the pointer stays valid for the whole run.
    // The text changes when this unit is compiled again, not when another one is.
    return __TIME__ " " __DATE__;
}
} // namespace

// ---- construction ----

Station CVIVIZUTKPTunerStationServer::defaultStation()
{
    // The list lengths matter as much as the zeros: sameStation() refuses id lists shorter than
    // three, and readers of names or quality expect their entries to exist before anything has
    // been received.
    Station s;
    s.sel.deviceType = 0;
    s.sel.frequency = 174928;
    for (int i = 0; i < 3; ++i)
        (void)s.sel.id.push_back(0);
    // Gives empty texts at name positions 0 to 9.
    for (int i = 0; i < 10; ++i)
        (void)s.name.push_back(CVQString());
    (void)s.genre.push_back(0);
    (void)s.genre.push_back(0);
    for (int i = 0; i < 3; ++i)
        (void)s.quality.push_back(0);
    return s;
}

CVIVIZUTKPTunerStationServer::CVIVIZUTKPTunerStationServer(char const* instance)
    : CVIVIZUService("TKPTunerStation", instance), mDriverABListener(*this), mAudioManagerHandler(*this)
{
    // Both stations start as the default, so the first comparison with a received station has
    // complete lists on its side.
    mCurrentStation = defaultStation();
    mFullNameSortedStations.reserve(30);
    mGenreList.reserve(20);
    EnsembleSortedVec.reserve(128);
    mForceUpdateStation = defaultStation();
    // Fills all twelve slots with empty presets, so indexes 0 to 11 exist even if the database
    // never opens.
    for (int i = 0; i < kPresetCount; ++i)
        (void)mPresets.push_back(CDabPresetPersistency::PresetInfo());
}

CVIVIZUTKPTunerStationServer::~CVIVIZUTKPTunerStationServer()
{
    // Requests must not reach a half-destroyed engine.
    unregisterService();
    // Does nothing when the derived destructor has already called it. At this point the derived
    // part is gone, so a device operation called from here would run the empty body of this class.
    stop();
}

void CVIVIZUTKPTunerStationServer::start()
{
    if (mStarted || mStopped)
        return;
    // Set before the work, so a start that failed in part is not repeated by a second call.
    mStarted = true;
    CVQTraceScope scope(sTraceCtor);
    mpTimerService = CSimpleTimerService::getMe();
    // Without a timer service the rest still starts; the five timer handles then stay null.
    if (mpTimerService != nullptr) {
        mpTimerService->start();
        int const channel = mpTimerService->getChannelId();
        int const code = CSimpleTimerService::kTimerPulseCode;
        // The pulse carries the address of the member, which the timer thread reads back.
        int** const timers[] = {&mForceUpdateTimer, &mSeekTimer, &mTuneTimer, &mNoStationInfoTimer, &mPresetCopyTimer};
        // The address of the member serves twice: the new handle is stored there, and the pulse
        // brings the same address back. The members must therefore stay where they are while
        // timers exist, which the deleted copy operations help to ensure.
        for (int** timer : timers) {
            *timer = CSimpleTimer::createTimer(channel, code, timer);
            (void)mpTimerService->registerTimer(*timer, *this);
        }
    }

    {
        // The timer thread runs already.
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        // Before anything can write the station-list file.
        (void)removeLeftoverListCopies();
        // Zero means the database is open. mDBState records this for stop(), and the current
        // driver is switched to only in this case; after a failure the engine carries on with the
        // empty presets made by the constructor.
        if (mPresetPersistency.connectDB() == 0) {
            mDBState = 1;
            switchToDriverAB(mCurrentDriver);
        } else {
            scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the preset database can't be opened");
        }
    }

    // Runs after the block above has released the section, because the listener callbacks take it
    // themselves and it is not recursive. They also use the database, so it has to be opened
    // first. A listener that fails is traced and does not stop the start.
    if (!mDriverABListener.init())
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the driver-profile listener did not start");
    if (!mAudioManagerHandler.init())
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the audio-manager handler did not start");
}

void CVIVIZUTKPTunerStationServer::stop()
{
    if (mStopped)
        return;
    // Set even if start() never ran, which makes a later start() do nothing.
    mStopped = true;
    // Their callbacks save and restore driver settings in the database; close()
    // waits for one under way, which may wait for the section: not held here.
    mDriverABListener.close();
    mAudioManagerHandler.close();
    // A browse step tunes through the device operations.
    mAutoBrowse.stopAndJoin();
    // An expiry may copy presets, tune or seek: it ends before what it uses goes.
    stopTimerThread();
    TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
    // The listeners, the browse thread and the timer thread have ended by now, so none of them can
    // still be using the database that is closed here.
    if (mDBState != 0) {
        (void)mPresetPersistency.disconnectDB();
        mDBState = 0;
    }
    // Another bridge may still arm a timer (a knob step): the handles it finds are null.
    int** const timers[] = {&mPresetCopyTimer, &mNoStationInfoTimer, &mTuneTimer, &mSeekTimer, &mForceUpdateTimer};
    // Freeing and clearing happen under one hold of the section, so code that reads a handle with
    // the section held finds either a live timer or null, never a freed one.
    for (int** timer : timers) {
        CSimpleTimer::destroyTimer(*timer);
        *timer = nullptr;
    }
}

void CVIVIZUTKPTunerStationServer::stopTimerThread()
{
    if (mpTimerService == nullptr)
        return;
    // These are copies of the handles, not addresses of the members as in start(), because nothing
    // is written back: the timers themselves live on until stop() frees them.
    int const* const timers[] = {mForceUpdateTimer, mSeekTimer, mTuneTimer, mNoStationInfoTimer, mPresetCopyTimer};
    for (int const* timer : timers)
        (void)mpTimerService->unregisterTimer(timer);
    // Must be called without the section: an expiry under way may be waiting for it, and the join
    // would then never return.
    mpTimerService->stopAndJoin();
    CSimpleTimerService::releaseMe();
    // Makes a repeated call return at once, so the service is released once for the one getMe() in
    // start().
    mpTimerService = nullptr;
}

// ---- device operations: the bridge's class overrides them ----

// clang-format off
void CVIVIZUTKPTunerStationServer::requestStartTune(StationSelector const&, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestControlSeek(SeekMode, unsigned char, unsigned int, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestAbortTune(TKPTunerTypes::DeviceType, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestForceUpdate(unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestSetSourceActivity(SourceActivity, unsigned char, unsigned int) {}
// Leaves the stream as it is, so without an override onGetPersistedLastSituation() passes on an
// empty text.
void CVIVIZUTKPTunerStationServer::requestGetPersistedLastSituation(CJSONOStream&) {}
void CVIVIZUTKPTunerStationServer::requestResetFactoryDefaults() {}
void CVIVIZUTKPTunerStationServer::persistLastStationSelector() {}
// clang-format on

// ---- replies ----

void CVIVIZUTKPTunerStationServer::onReplied(VIVIZU_tStatus status, char const* text)
{
    // Successful replies leave no trace. For a failed one the status is traced first, then the
    // full reply text in pieces, since a station list can be far longer than one trace line.
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope scope(sTraceReply);
        scope.sendFormattedError("CVIVIZUTKPTunerStationServer::returnReply:  VIVIZU_asyncReturnResult failed (0x%08X)",
                                 status);
        writeLongTrace("returnReply", text);
    }
}

void CVIVIZUTKPTunerStationServer::writeLongTrace(char const* prefix, char const* text)
{
    if (text == nullptr)
        return;
    // Bytes per trace line. A text of 650 bytes gives three lines of 300, 300 and 50 bytes, each
    // starting with the prefix.
    constexpr std::size_t kPiece = 300;
    constexpr std::size_t kMost = 20000;
    // Counting stops at kMost, so a longer text is cut there and one call writes at most 67 lines.
    std::size_t const length = strnlen(text, kMost);
    CVQTraceScope scope(sTraceLong);
    for (std::size_t at = 0; at < length; at += kPiece) {
        std::size_t const n = length - at < kPiece ? length - at : kPiece;
        // The precision limits the output to this piece, because the text has no terminator at the
        // piece's end.
        scope.sendFormattedMessage("%s %.*s", prefix != nullptr ? prefix : "", static_cast<int>(n), text + at);
    }
}

// ---- parameters ----

namespace {

using RequestParameters::member;
using RequestParameters::Member;

// A station method's parameter object: members separated by commas as in strict JSON; an
// unknown member is traced with the method's own text and its value is then read as the
// next member name.
template <std::size_t N>
RequestParameters::Outcome readParams(char const* params, char const* who, Member const (&members)[N])
{
    using RequestParameters::Commas;
    using RequestParameters::UnknownKey;
    // N comes from the array itself, so a member added to a caller's list needs no count to be
    // changed. The position in that array is the index later passed to has(), so reordering the
    // list changes what has(0) means.
    return RequestParameters::read(params, members,
                                   {UnknownKey::ValueAsKey, Commas::Required, RequestBounds::kStationRequestBytes},
                                   {&RequestReports::station, who});
}

// "getProperties" names: every name writes a member of the answer, so their number is
// bounded; a list of more is refused like any malformed one.
void readPropertyNames(CJSONIStream& s, TVQVector<CVQString>& names)
{
    TKPTunerTypes::fromJSON(s, names, RequestBounds::kMaxPropertyNames);
}

// The one named member of a preset or driver request; the caller's value stays unless it
// was read.
template <class T>
bool readOne(char const* params, char const* name, T& value)
{
    // The reader works on a copy, so a value that breaks off halfway can't disturb the caller's
    // variable.
    T read = value;
    Member const members[] = {member(name, read)};
    // Asks whether this one member was read, not whether the whole object was well formed, which
    // is the test most other handlers make with whole().
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::request", members).has(0))
        return false;
    value = read;
    return true;
}

} // namespace

bool CVIVIZUTKPTunerStationServer::parseUInt8Param(char const* params, char const* name, unsigned char& value)
{
    return readOne(params, name, value);
}

bool CVIVIZUTKPTunerStationServer::parseInt8Param(char const* params, char const* name, signed char& value)
{
    return readOne(params, name, value);
}

// ---- dispatch ----

namespace {
using Server = CVIVIZUTKPTunerStationServer;
} // namespace

// The table lives in a member so that it may name the private handlers.
struct CVIVIZUTKPTunerStationServer::Methods {
    // Both statics are built at the first request and then kept, so the rows live as long as the
    // table made from them. A new method needs a row here and a handler with the same signature; a
    // name without a row is answered as an invalid method.
    static TVIVIZUMethodTable<Server> const& table()
    {
        static TVIVIZUMethod<Server> const rows[] = {
            {"getProperties", &Server::onGetProperties},
            {"requestStartTune", &Server::onStartTune},
            {"requestControlSeek", &Server::onControlSeek},
            {"requestAbortTune", &Server::onAbortTune},
            {"requestForceUpdate", &Server::onForceUpdate},
            {"requestSetSourceActivity", &Server::onSetSourceActivity},
            {"requestForceTunerRefresh", &Server::onForceTunerRefresh},
            {"requestCancelTunerRefresh", &Server::onCancelTunerRefresh},
            {"requestSetDABSimulationMode", &Server::onSetDABSimulationMode},
            {"requestGetPersistedLastSituation", &Server::onGetPersistedLastSituation},
            {"requestGetCurrentStationQuality", &Server::onGetCurrentStationQuality},
            {"requestResetFactoryDefaults", &Server::onResetFactoryDefaults},
            {"requestStorePreset", &Server::onStorePreset},
            {"requestRecallPreset", &Server::onRecallPreset},
            {"requestClearPreset", &Server::onClearPreset},
            {"requestClearAllPresets", &Server::onClearAllPresets},
            {"requestSeekPreset", &Server::onSeekPreset},
            {"requestGetPresetList", &Server::onGetPresetList},
            {"testSwitchDriverAB", &Server::onTestSwitchDriverAB},
            {"shutdown", &Server::onShutdown},
            {"requestDebugStationList", &Server::onDebugStationList},
            {"requestDebugEnsembleList", &Server::onDebugEnsembleList},
            {"requestBuildTime", &Server::onBuildTime},
        };
        static TVIVIZUMethodTable<Server> const methods(rows);
        return methods;
    }
};

void CVIVIZUTKPTunerStationServer::onRequest(void* reqContext, char const* method, char const* params,
                                             int noReplyExpected)
{
    // Handlers reply through these members instead of getting the context as an argument. They are
    // valid only until releaseRequest() below, so a handler must not leave its reply for later.
    mReqContext = reqContext;
    mReplyExpected = noReplyExpected == 0;

    if (method == nullptr) {
        // A null name is answered without the trace below, which would have to print it.
        answerInvalidMethod();
    } else if (!Methods::table().dispatch(*this, method, params)) {
        CVQTraceScope scope(sTraceRequest);
        // The caller chooses the name, so at most 200 characters of it go into the trace.
        scope.sendFormattedWarning("onRequest: received invalid method: %.*s", 200, method);
        answerInvalidMethod();
    }

    // Every context is released exactly once, also by methods without an answer.
    releaseRequest();
}

void CVIVIZUTKPTunerStationServer::answerSuccess()
{
    (void)returnReply(kSuccessReply);
}

void CVIVIZUTKPTunerStationServer::answerInvalidParameters()
{
    (void)returnCmdReply(kCodeInvalidParameters, kInvalidParameters);
}

void CVIVIZUTKPTunerStationServer::answerInvalidMethod()
{
    (void)returnCmdReply(kCodeInvalidMethod, kInvalidMethod);
}

void CVIVIZUTKPTunerStationServer::onStartTune(char const* params)
{
    StationSelector selector;
    // Declared as a member because an unknown name would keep the reading from being whole and get
    // the call refused. The value itself is not passed on.
    unsigned int handle = 0;
    Member const members[] = {member("station", selector), member("handle", handle)};
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::requestStartTune", members).whole()) {
        answerInvalidParameters();
        return;
    }
    answerSuccess();
    processStartTuneRequest(selector);
}

void CVIVIZUTKPTunerStationServer::onControlSeek(char const* params)
{
    // A whole unsigned word, as the device's seek mode is; the engine knows a few of them.
    unsigned int seekMode = 0;
    // Read so that calls carrying it are accepted; like the handle of a start tune, it is not
    // passed on.
    unsigned int genre = 0;
    Member const members[] = {member("seekMode", seekMode), member("genre", genre)};
    // A malformed call reaches nothing of the device, not even the list request below.
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::requestControlSeek", members).whole()) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedWarning("requestControlSeek:: stream isError");
        answerInvalidParameters();
        return;
    }
    // With no stations there is nothing to step through, so the device is asked for its list. The
    // seek below is still processed, whether or not the list has arrived by then.
    if (g_stationsList.stations.getSize() == 0) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedMessage("There is no available station in stationList");
        requestForceUpdate(kUpdateIdStationList);
    }
    answerSuccess();
    // The number is taken as a SeekModeInternal, for example 1 for one step up, and not as the
    // SeekMode that requestControlSeek() expects.
    processControlSeekRequest(static_cast<int>(seekMode));
}

void CVIVIZUTKPTunerStationServer::onAbortTune(char const* params)
{
    TKPTunerTypes::DeviceType device{};
    unsigned int handle = 0;
    Member const members[] = {member("device", device), member("handle", handle)};
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::requestAbortTune", members).whole()) {
        answerInvalidParameters();
        return;
    }
    answerSuccess();
    // Goes straight to the device operation and takes the caller's own handle along, unlike a
    // start tune.
    requestAbortTune(device, handle);
}

void CVIVIZUTKPTunerStationServer::onForceUpdate(char const* params)
{
    unsigned int updateId = 0;
    Member const members[] = {member("updateId", updateId)};
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::requestForceUpdate", members).whole()) {
        answerInvalidParameters();
        return;
    }
    // Callers may use the short numbers 1 and 2, which are replaced here, before the choice
    // between simulation and device, so both paths see the same ids. Any other number goes through
    // unchanged.
    if (updateId == 1)
        updateId = kUpdateIdCurrentStation;
    else if (updateId == 2)
        updateId = kUpdateIdStationList;
    answerSuccess();
    if (dabSimulationModeFlag == 1)
        simulationDataEmit(updateId);
    else
        processForceUpdateRequest(updateId);
}

void CVIVIZUTKPTunerStationServer::onSetSourceActivity(char const* params)
{
    // These starting values are what the engine gets for a member the reading did not set; the
    // handle starts at 1 here, not at 0.
    SourceActivity activity = SOURCE_ACTIVITY_OFF;
    unsigned char sourceNumber = 0;
    unsigned int handle = 1;
    Member const members[] = {member("activity", activity), member("sourceNumber", sourceNumber),
                              member("handle", handle)};
    if (!readParams(params, "CVIVIZUTKPTunerStationServer::requestSetSourceActivity", members).whole()) {
        answerInvalidParameters();
        return;
    }
    answerSuccess();
    processSourceActivityRequest(activity, sourceNumber, handle);
}

void CVIVIZUTKPTunerStationServer::onForceTunerRefresh(char const*)
{
    answerSuccess();
    // A single tuner has to be sent on a seek, while a double one is just asked for its station
    // list. For any other type the caller still gets success and the device is asked for nothing.
    ETunerType const type = getDabSvcConfiguration().getTunerType();
    if (type == eSingleDabTuner) {
        // While the flag is set, a repeated refresh does not start a second seek.
        // onCancelTunerRefresh() relies on the same flag to know that there is something to stop.
        if (mbInAutoStoreMode == 0) {
            requestControlSeek(static_cast<SeekMode>(9), 0, 0, 0);
            mbInAutoStoreMode = 1;
        }
    } else if (type == eDoubleDabTuner) {
        requestForceUpdate(kUpdateIdStationList);
    }
}

void CVIVIZUTKPTunerStationServer::onCancelTunerRefresh(char const*)
{
    answerSuccess();
    // Without a seek marked as running, the call is answered with success and the device is left
    // alone.
    if (getDabSvcConfiguration().getTunerType() == eSingleDabTuner && mbInAutoStoreMode != 0) {
        requestControlSeek(static_cast<SeekMode>(0), 0, 0, 1);
        mbInAutoStoreMode = 0;
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedMessage("CVIVIZUTKPTunerStationServer::requestCancelTunerRefresh: seek_autostore is "
                                   "stopped by the cancellation command");
    }
}

void CVIVIZUTKPTunerStationServer::onSetDABSimulationMode(char const* params)
{
    unsigned char mode = 0;
    Member const members[] = {member("dabSimulationMode", mode)};
    // has(0) is needed because mode starts at 0, itself a valid mode: a call that never named it
    // would otherwise switch the simulation off. A mode of 2 is refused with code 6.
    RequestParameters::Outcome const read =
        readParams(params, "CVIVIZUTKPTunerStationServer::requestSetDABSimulationMode", members);
    // Only the two modes there are are stored; anything else leaves the mode as it was.
    if (!read.whole() || !read.has(0) || mode > 1) {
        answerInvalidParameters();
        return;
    }
    dabSimulationModeFlag = mode;
    if (mode == 1) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedMessage(" ------------------  Enter DAB Simulation Mode  -----------------");
    }
    answerSuccess();
}

void CVIVIZUTKPTunerStationServer::onGetPersistedLastSituation(char const*)
{
    answerSuccess();
    // The caller's reply holds just the success code. The situation is written into this separate
    // text by the device operation and then handed on by informationPersistedLastSituation().
    CJSONOStream text;
    requestGetPersistedLastSituation(text);
    informationPersistedLastSituation(text);
}

void CVIVIZUTKPTunerStationServer::onGetCurrentStationQuality(char const*)
{
    unsigned int q[3] = {0, 0, 0};
    // Fewer than three stored values count as no quality at all: with two of them the reply has 0,
    // 0, 0 and not a partial set.
    if (mLastQuality.getSize() >= 3) {
        for (int i = 0; i < 3; ++i)
            q[i] = *mLastQuality.get(i);
    }
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << kCodeSuccess << JSONToken::COMMA << "description"
          << JSONToken::COLON << kSuccess << JSONToken::COMMA << "quality" << JSONToken::COLON
          << JSONToken::BEGIN_OBJECT << "BER" << JSONToken::COLON << q[0] << JSONToken::COMMA << "AudioQuality"
          << JSONToken::COLON << q[1] << JSONToken::COMMA << "EnsembleQuality" << JSONToken::COLON << q[2]
          << JSONToken::END_OBJECT << JSONToken::END_OBJECT;
    (void)returnReply(reply);
}

void CVIVIZUTKPTunerStationServer::onResetFactoryDefaults(char const*)
{
    answerSuccess();
    requestResetFactoryDefaults();
}

bool CVIVIZUTKPTunerStationServer::takePresetId(char const* params, char const* method, unsigned char& id)
{
    // kNoPreset doubles as the mark for "not read", so a call that really sends 255 is refused in
    // the same way as one without the member.
    id = kNoPreset;
    CVQTraceScope scope(sTraceRequest);
    if (!parseUInt8Param(params, "presetID", id) || id == kNoPreset) {
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer::%s: can't parse the parameter", method);
        answerInvalidParameters();
        return false;
    }
    // With twelve presets, 11 is the last id accepted and 12 is refused with code 6.
    if (id >= kPresetCount) {
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer::%s: index is out of range", method);
        answerInvalidParameters();
        return false;
    }
    // The request has been answered whichever way this method returns, so its callers must not
    // send a reply of their own.
    answerSuccess();
    return true;
}

void CVIVIZUTKPTunerStationServer::onStorePreset(char const* params)
{
    unsigned char id = kNoPreset;
    if (takePresetId(params, "requestStorePreset", id))
        requestStorePreset(id);
}

void CVIVIZUTKPTunerStationServer::onRecallPreset(char const* params)
{
    unsigned char id = kNoPreset;
    if (takePresetId(params, "requestRecallPreset", id))
        requestRecallPreset(id);
}

void CVIVIZUTKPTunerStationServer::onClearPreset(char const* params)
{
    unsigned char id = kNoPreset;
    if (takePresetId(params, "requestClearPreset", id))
        requestClearPreset(id);
}

void CVIVIZUTKPTunerStationServer::onClearAllPresets(char const*)
{
    answerSuccess();
    requestClearAllPresets();
}

void CVIVIZUTKPTunerStationServer::onSeekPreset(char const* params)
{
    // Signed, so that both directions can be given. The number is not checked here; its meaning is
    // up to requestSeekPreset().
    signed char direction = 0;
    if (!parseInt8Param(params, "direction", direction)) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer::requestSeekPreset: can't parse the parameter");
        answerInvalidParameters();
        return;
    }
    answerSuccess();
    requestSeekPreset(direction);
}

void CVIVIZUTKPTunerStationServer::onGetPresetList(char const*)
{
    answerSuccess();
    // The reply just sent holds no presets. A caller that wants the list in the reply itself can
    // ask getProperties for "informationPresetList".
    requestGetPresetList();
}

void CVIVIZUTKPTunerStationServer::onTestSwitchDriverAB(char const* params)
{
    unsigned char driver = 0xFF;
    // Only the two driver profiles there are can be switched to.
    if (!parseUInt8Param(params, "driverIndex", driver) || driver > kLastDriver) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer::testSwitchDriverAB: can't parse the parameter");
        answerInvalidParameters();
        return;
    }
    answerSuccess();
    switchToDriverAB(driver);
}

void CVIVIZUTKPTunerStationServer::onDebugStationList(char const*)
{
    answerSuccess();
    sendStationList();
}

void CVIVIZUTKPTunerStationServer::onDebugEnsembleList(char const*)
{
    answerSuccess();
    sendEnsembleList();
}

void CVIVIZUTKPTunerStationServer::onBuildTime(char const*)
{
    // Unlike the command replies, this one has no "code" or "description" member.
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "BuildTime" << JSONToken::COLON << buildTime() << JSONToken::END_OBJECT;
    (void)returnReply(reply);
    CVQTraceScope scope(sTraceRequest);
    scope.sendFormattedMessage("==> [radiomux] Build Time: %s", buildTime());
}

char const* CVIVIZUTKPTunerStationServer::getBuildTime()
{
    return buildTime();
}

// ---- getProperties ----

void CVIVIZUTKPTunerStationServer::onGetProperties(char const* params)
{
    TVQVector<CVQString> props;
    Member const members[] = {member("props", props, readPropertyNames)};
    RequestParameters::Outcome const read = readParams(params, "CVIVIZUTKPTunerStationServer::getProperties", members);
    // A member other than "props" ends the reading: what was read before it is answered.
    if (!read.whole() && !read.unknownKey) {
        answerInvalidParameters();
        return;
    }
    // Names from a list that was not read to its end are dropped. With no names left the reply is
    // the empty object {}.
    if (!read.has(0))
        props = TVQVector<CVQString>();

    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT;
    for (int i = 0; i < props.getSize(); ++i) {
        // Names are compared by their beginning, so a longer name with the same start matches too,
        // and the reply then uses the fixed key. A name given twice is answered twice.
        CVQString const& name = *props.get(i);
        if (i > 0)
            reply << JSONToken::COMMA;
        if (name.startsWith("informationStationList")) {
            reply << "informationStationList" << JSONToken::COLON;
            TKPTunerStation::toJSON(reply, g_stationsList);
        } else if (name.startsWith("informationCurrentStation")) {
            // The key is "current", not the name that was asked for.
            reply << "current" << JSONToken::COLON;
            // The browse position can lie outside the list, for example at 0 while the list is
            // empty. The check turns that into a null pointer, and the reply then says "NO
            // station".
            Station const* const browsed = g_stationCnt >= 0 && g_stationCnt < g_stationsList.stations.getSize()
                                               ? g_stationsList.stations.get(g_stationCnt)
                                               : nullptr;
            if (browsed != nullptr) {
                CVQString displayName;
                buildDisplayName(*browsed, displayName);
                TKPTunerStation::toJSON(reply, *browsed, mAutoSeekContinuedFlag, mReceptionState, displayName);
            } else {
                reply << "NO station";
            }
        } else if (name.startsWith("informationPresetList")) {
            reply << "informationPresetList" << JSONToken::COLON;
            presetListToJSON(reply, mCurrPresetID);
        } else {
            // An unknown name does not fail the call: it is sent back as a key with this text, and
            // the other names are still answered.
            reply << name << JSONToken::COLON << "Unknown Property";
        }
    }
    reply << JSONToken::END_OBJECT;
    if (mReqContext != nullptr && !returnReply(reply)) {
        CVQTraceScope scope(sTraceRequest);
        scope.sendFormattedError("responseGetProperty:  VIVIZU_asyncReturnResult failed");
    }
}

void CVIVIZUTKPTunerStationServer::presetListToJSON(CJSONOStream& stream, unsigned char selected)
{
    stream << JSONToken::BEGIN_OBJECT << "presetList" << JSONToken::COLON << JSONToken::BEGIN_ARRAY;
    // All twelve slots are written, empty ones too, so the position in the array equals the preset
    // id.
    for (int i = 0; i < kPresetCount; ++i) {
        CDabPresetPersistency::PresetInfo const* const preset = mPresets.get(i);
        if (i > 0)
            stream << JSONToken::COMMA;
        stream << JSONToken::BEGIN_OBJECT << "presetID" << JSONToken::COLON << i << JSONToken::COMMA << "name"
               << JSONToken::COLON;
        TKPTunerTypes::toJSON(stream, preset != nullptr ? preset->name : CVQString());
        stream << JSONToken::COMMA << "genre" << JSONToken::COLON;
        // An empty genre text is sent as "None", while an empty preset name is sent as it is.
        if (preset == nullptr || preset->gsname.isEmpty())
            TKPTunerTypes::toJSON(stream, CVQString("None"));
        else
            TKPTunerTypes::toJSON(stream, preset->gsname);
        // At most one slot is true. With kNoPreset (255) no index from 0 to 11 matches, so every
        // slot says false.
        stream << JSONToken::COMMA << "selected" << JSONToken::COLON << (i == selected) << JSONToken::END_OBJECT;
    }
    stream << JSONToken::END_ARRAY << JSONToken::END_OBJECT;
}

// ---- shutdown ----

void CVIVIZUTKPTunerStationServer::onShutdown(char const*)
{
    // Both files are written before the answer, which says whether they were.
    bool const statusWritten = writeStatusFile();
    // Returns nothing, so a failure to save the selector cannot show in the reply.
    persistLastStationSelector();
    // Held in its own variable, so the station list is written even when the status file failed; a
    // single combined condition could skip it.
    bool const listWritten = writeStationList() == 0;
    CJSONOStream reply;
    // The colon inside the quotes belongs to the key, so clients receive {"save:":"success"} or
    // the same key with "failure".
    reply << JSONToken::BEGIN_OBJECT << "save:" << JSONToken::COLON
          << (statusWritten && listWritten ? "success" : "failure") << JSONToken::END_OBJECT;
    if (mReqContext != nullptr) {
        // Sends the finished text through answerCurrent(), which gives back the status itself, so
        // the trace can show its number.
        VIVIZU_tStatus const rc = answerCurrent(reply.mBegin);
        if (VIVIZU_IS_ERROR(rc)) {
            CVQTraceScope scope(sTraceRequest);
            scope.sendFormattedError(
                "DBUSGW: CVIVIZUTKPTunerStationServer::onRequest shutdown:  VIVIZU_asyncReturnResult failed (0x%08X)",
                rc);
        }
    }
    std::printf(" in Shutdown com.kestro.service.onOff\n\n\n");
    // Standard output may be buffered; flushing gets the line out even if the process is ended
    // right after this.
    std::fflush(stdout);
}
