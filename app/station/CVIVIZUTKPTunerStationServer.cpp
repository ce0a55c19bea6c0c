#include "app/station/CVIVIZUTKPTunerStationServer.h"

#include "app/core/CSimpleTimer.h"
#include "app/core/CSimpleTimerService.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceCtor("radiomux_CVIVIZUTKPTunerStationServer", "CVIVIZUTKPTunerStationServer");
} // namespace

Station CVIVIZUTKPTunerStationServer::defaultStation()
{
    Station s;
    s.sel.deviceType = 0;
    s.sel.frequency = 174928;
    for (int i = 0; i < 3; ++i)
        (void)s.sel.id.push_back(0);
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
    CVQTraceScope scope(sTraceCtor);
    mCurrentStation = defaultStation();
    mFullNameSortedStations.reserve(30);
    mGenreList.reserve(20);
    EnsembleSortedVec.reserve(128);

    mpTimerService = CSimpleTimerService::getMe();
    if (mpTimerService != nullptr) {
        mpTimerService->start();
        int const channel = mpTimerService->getChannelId();
        int const code = CSimpleTimerService::kTimerPulseCode;
        int** const timers[] = {&mForceUpdateTimer, &mSeekTimer, &mTuneTimer, &mNoStationInfoTimer, &mPresetCopyTimer};
        for (int** timer : timers) {
            *timer = CSimpleTimer::createTimer(channel, code, timer);
            (void)mpTimerService->registerTimer(*timer, *this);
        }
    }

    mForceUpdateStation = defaultStation();
    for (int i = 0; i < kPresetCount; ++i)
        (void)mPresets.push_back(CDabPresetPersistency::PresetInfo());

    if (mPresetPersistency.connectDB() == 0) {
        mDBState = 1;
        switchToDriverAB(mCurrentDriver);
    } else {
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the preset database can't be opened");
    }

    if (!mDriverABListener.init())
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the driver-profile listener did not start");
    if (!mAudioManagerHandler.init())
        scope.sendFormattedWarning("CVIVIZUTKPTunerStationServer: the audio-manager handler did not start");
}

CVIVIZUTKPTunerStationServer::~CVIVIZUTKPTunerStationServer()
{
    if (mDBState != 0)
        (void)mPresetPersistency.disconnectDB();
    int** const timers[] = {&mPresetCopyTimer, &mNoStationInfoTimer, &mTuneTimer, &mSeekTimer, &mForceUpdateTimer};
    for (int** timer : timers) {
        CSimpleTimer::destroyTimer(*timer);
        *timer = nullptr;
    }
    if (mpTimerService != nullptr) {
        mpTimerService->stop();
        CSimpleTimerService::releaseMe();
        mpTimerService = nullptr;
    }
}

void CVIVIZUTKPTunerStationServer::requestStartTune(StationSelector const&, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestControlSeek(SeekMode, unsigned char, unsigned int, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestAbortTune(TKPTunerTypes::DeviceType, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestForceUpdate(unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestSetSourceActivity(SourceActivity, unsigned char, unsigned int) {}
void CVIVIZUTKPTunerStationServer::requestGetPersistedLastSituation(CJSONOStream&) {}
void CVIVIZUTKPTunerStationServer::requestResetFactoryDefaults() {}
void CVIVIZUTKPTunerStationServer::persistLastStationSelector() {}

void CVIVIZUTKPTunerStationServer::onRequest(void* reqContext, char const*, char const*, int noReplyExpected)
{
    mReqContext = reqContext;
    mReplyExpected = noReplyExpected == 0;
    if (mReqContext != nullptr) {
        (void)returnCmdReply(mReqContext, 8, CVQString("invalid method"));
    }
}

bool CVIVIZUTKPTunerStationServer::returnReply(void*& ctx, CJSONOStream& reply)
{
    VIVIZU_tStatus const rc = VIVIZU_asyncReturnResult(ctx, reply.mBegin != nullptr ? reply.mBegin : "{}", nullptr, nullptr);
    VIVIZU_freeReqContext(ctx);
    ctx = nullptr;
    return !VIVIZU_IS_ERROR(rc);
}

bool CVIVIZUTKPTunerStationServer::returnCmdReply(void*& ctx, unsigned int code, CVQString const& description)
{
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << code << JSONToken::COMMA
          << "description" << JSONToken::COLON << description << JSONToken::END_OBJECT;
    return returnReply(ctx, reply);
}

bool CVIVIZUTKPTunerStationServer::parseUInt8Param(char const*, char const*, unsigned char&) { return false; }
bool CVIVIZUTKPTunerStationServer::parseInt8Param(char const*, char const*, signed char&) { return false; }
void CVIVIZUTKPTunerStationServer::writeLongTrace(char const*, char const*) {}
void CVIVIZUTKPTunerStationServer::presetListToJSON(CJSONOStream&, unsigned char) {}
void CVIVIZUTKPTunerStationServer::onGetProperties(char const*) {}
void CVIVIZUTKPTunerStationServer::onShutdown() {}
void CVIVIZUTKPTunerStationServer::onSetDABSimulationMode(char const*) {}
void CVIVIZUTKPTunerStationServer::onGetCurrentStationQuality() {}
void CVIVIZUTKPTunerStationServer::onBuildTime() {}
