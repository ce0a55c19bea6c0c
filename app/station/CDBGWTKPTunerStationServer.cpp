#include "app/station/CDBGWTKPTunerStationServer.h"

#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/trace/CVQTraceScopeDef.h"

using namespace TKPTunerStation;

namespace {
CVQTraceScopeDef sTraceResponse("radiomux_CTKPTunerStationDBusGateway", "response");

constexpr int kResponseStartTune = 0x80000003;
constexpr int kResponseAbortTune = 0x80000004;
constexpr int kResponseControlSeek = 0x80000005;
constexpr int kResponseSetSourceActivity = 0x80000006;
} // namespace

CDBGWTKPTunerStationServer::CDBGWTKPTunerStationServer(CTKPTunerStationDBusGateway& gateway, char const* instance)
    : CVIVIZUTKPTunerStationServer(instance), mGateway(gateway)
{
}

CDBGWTKPTunerStationServer::~CDBGWTKPTunerStationServer()
{
    // No request may reach the overrides once this part is gone.
    withdrawRegistration();
    unregisterService();
}

void CDBGWTKPTunerStationServer::park(int responseId)
{
    int const id = unblockRequest();
    // One entry per response id: a present entry stays.
    (void)mSessionIds.insert(responseId, id);
}

int CDBGWTKPTunerStationServer::getSessionId(int responseId)
{
    int const index = mSessionIds.find(responseId);
    if (index < 0)
        return -1;
    int const id = mSessionIds.get(index)->second;
    (void)mSessionIds.erase(index);
    return id;
}

void CDBGWTKPTunerStationServer::requestStartTune(StationSelector const& selector, unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestStartTune(selector, handle);
    // Only the selector counts for the last station: no station record is built for it.
    mGateway.stationSelPersistency(selector);
    park(kResponseStartTune);
    cancelUserMute();
}

void CDBGWTKPTunerStationServer::requestControlSeek(SeekMode mode, unsigned char step, unsigned int param,
                                                    unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestControlSeek(mode, step, param, handle);
    park(kResponseControlSeek);
}

void CDBGWTKPTunerStationServer::requestAbortTune(TKPTunerTypes::DeviceType device, unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestAbortTune(device, handle);
    park(kResponseAbortTune);
}

void CDBGWTKPTunerStationServer::requestForceUpdate(unsigned int updateId)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestForceUpdate(updateId);
}

void CDBGWTKPTunerStationServer::requestSetSourceActivity(SourceActivity activity, unsigned char sourceNumber,
                                                          unsigned int handle)
{
    (void)mGateway.CTKPTunerStationXRBProxy::requestSetSourceActivity(activity, sourceNumber, handle);
    park(kResponseSetSourceActivity);
}

void CDBGWTKPTunerStationServer::requestGetPersistedLastSituation(CJSONOStream& stream)
{
    mGateway.getPersistedLastSituation(stream);
}

void CDBGWTKPTunerStationServer::requestResetFactoryDefaults()
{
    (void)clearPersistedStationList();
    mGateway.requestResetFactoryDefaults();
}

void CDBGWTKPTunerStationServer::persistLastStationSelector()
{
    mGateway.persistLastStationSelector();
}

char const* CDBGWTKPTunerStationServer::feedbackText(TKPTunerTypes::Feedback feedback)
{
    static char const* const texts[] = {
        "Request was successful",
        "Request was interrupted by another request",
        "Request not supported",
        "Request had no effect (not used consequently)",
        "Request was not successful because of invalid parameters",
        "Done but result will be delayed (e.g. device currently blocked)",
    };
    return feedback < sizeof(texts) / sizeof(texts[0]) ? texts[feedback] : "";
}

void CDBGWTKPTunerStationServer::answerParkedFeedback(int responseId, TKPTunerTypes::Feedback feedback,
                                                      char const* who)
{
    int const id = getSessionId(responseId);
    if (id == -1 || !prepareResponse(id) || mReqContext == nullptr)
        return;
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << static_cast<unsigned int>(feedback & 0xFFu)
          << JSONToken::COMMA << "description" << JSONToken::COLON << feedbackText(feedback) << JSONToken::END_OBJECT;
    VIVIZU_tStatus const rc = VIVIZU_asyncReturnResult(mReqContext, reply.mBegin, nullptr, nullptr);
    if (VIVIZU_IS_ERROR(rc)) {
        CVQTraceScope scope(sTraceResponse);
        scope.sendFormattedError("CVIVIZUTKPTunerStationServer::%s:  VIVIZU_asyncReturnResult failed (0x%08X)", who,
                                 rc);
    }
    VIVIZU_freeReqContext(mReqContext);
    mReqContext = nullptr;
}

void CDBGWTKPTunerStationServer::answerParkedSourceActivity(int responseId, unsigned int handle,
                                                            TKPTunerTypes::Feedback feedback)
{
    int const id = getSessionId(responseId);
    if (id == -1 || !prepareResponse(id) || mReqContext == nullptr)
        return;
    CJSONOStream reply;
    reply << JSONToken::BEGIN_OBJECT << "handle" << JSONToken::COLON << handle << JSONToken::COMMA << "feedback"
          << JSONToken::COLON;
    TKPTunerTypes::toJSON(reply, feedback);
    reply << JSONToken::END_OBJECT;
    VIVIZU_tStatus const rc = VIVIZU_asyncReturnResult(mReqContext, reply.mBegin, nullptr, nullptr);
    if (VIVIZU_IS_ERROR(rc)) {
        CVQTraceScope scope(sTraceResponse);
        scope.sendFormattedError(
            "CVIVIZUTKPTunerStationServer::responseSetSourceActivity:  VIVIZU_asyncReturnResult failed (0x%08X)", rc);
    }
    VIVIZU_freeReqContext(mReqContext);
    mReqContext = nullptr;
}
