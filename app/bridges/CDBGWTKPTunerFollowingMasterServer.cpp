/*
 * Sends the service's requests to the following master through mGateway and returns the gateway's
 * result. Only requestGetEngineeringParam makes its caller wait: it parks the message in mParked,
 * and the answer methods later make the oldest one current and reply to it. Responses carry no
 * reference to a particular caller, so matching rests on order alone: one response or refusal uses
 * up one parked read. The code takes no lock outside the destructor, so callers must hold
 * mCriticalSection.
 */
#include "app/bridges/CDBGWTKPTunerFollowingMasterServer.h"

#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <utility>
#include <vector>

using namespace TKPTunerFollowingMaster;

namespace {

CVQTraceScopeDef gsServerDef("radiomux_CDBGWTKPTunerFollowingMasterServer", "Process");
// Defined after gsServerDef because its constructor uses it, and initialisation follows the order
// of definition within a source file.
CVQTraceScope gsTrace(gsServerDef);

const TKPTunerTypes::Feedback kInterrupted = static_cast<TKPTunerTypes::Feedback>(1);

} // namespace

// mParked has a single slot, so index 0 is the one used throughout.
CDBGWTKPTunerFollowingMasterServer::CDBGWTKPTunerFollowingMasterServer(CTKPTunerFollowingMasterDBusGateway& gateway,
                                                                       const char* roleName)
    : CVIVIZUTKPTunerFollowingMasterServer(roleName), mGateway(gateway), mParked(1, kMaxParkedReads)
{
}

CDBGWTKPTunerFollowingMasterServer::~CDBGWTKPTunerFollowingMasterServer()
{
    // Held until the body ends, so the parked reads are dropped and answered under the lock,
    // before mParked itself is destroyed.
    TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
    (void)mParked.takeAll();
}

int CDBGWTKPTunerFollowingMasterServer::requestSetFollowingSwitch(bool enable)
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerFollowingMasterServer::requestSetFollowingSwitch enable =%d",
                                 enable ? 1 : 0);
    return mGateway.requestSetFollowingSwitch(enable);
}

int CDBGWTKPTunerFollowingMasterServer::requestSetDebugEvent(int evType, int evTuner, const CVQBuffer& evData)
{
    return mGateway.requestSetDebugEvent(evType, evTuner, evData);
}

int CDBGWTKPTunerFollowingMasterServer::requestSetCodingFlags(unsigned int flags)
{
    gsTrace.sendFormattedMessage("CDBGWTKPTunerFollowingMasterServer::requestSetCodingFlags flags =%d",
                                 static_cast<int>(flags));
    return mGateway.requestSetCodingFlags(flags);
}

int CDBGWTKPTunerFollowingMasterServer::requestSetCorrelationDataList(const TVQVector<CorrelationData>& list)
{
    return mGateway.requestSetCorrelationDataList(list);
}

int CDBGWTKPTunerFollowingMasterServer::requestSetFollowingMode(const FollowingMode& mode, bool enable)
{
    gsTrace.sendFormattedMessage(
        "CDBGWTKPTunerFollowingMasterServer::requestSetCodingFlags master =%x slave =%x enable=%d",
        static_cast<unsigned int>(mode.master), static_cast<unsigned int>(mode.slave), enable ? 1 : 0);
    return mGateway.requestSetFollowingMode(mode, enable);
}

int CDBGWTKPTunerFollowingMasterServer::requestSetEngineeringParam(EngineeringParam param, unsigned int value)
{
    return mGateway.requestSetEngineeringParam(param, value);
}

int CDBGWTKPTunerFollowingMasterServer::requestGetEngineeringParam(EngineeringParam param)
{
    if (mParked.full(0)) {
        // Checked before sending: the master is not asked for an answer nobody waits for,
        // and its answers stay in step with the reads that wait.
        gsTrace.sendFormattedWarning("CDBGWTKPTunerFollowingMasterServer::requestGetEngineeringParam refused: "
                                     "%u reads wait already",
                                     static_cast<unsigned int>(mParked.size(0)));
        // The caller's request is still the current one at this point, so the feedback goes to it
        // directly. The -1 returned next is negative like the result of a failed send.
        responseFeedback(kInterrupted);
        return -1;
    }
    // Sent first and parked afterwards: a failed send then leaves no entry in the queue that would
    // wrongly take the next response. The response cannot be handled in between, as that needs the
    // lock held here.
    const int sequence = mGateway.requestGetEngineeringParam(param);
    if (sequence < 0) {
        // Nothing went out, so no response will come: a parked caller would wait forever.
        responseFeedback(kInterrupted);
        return sequence;
    }
    CVIVIZUParkedRequest parked = parkRequest();
    if (parked) {
        gsTrace.sendFormattedMessage(
            "CDBGWTKPTunerFollowingMasterServer::requestGetEngineeringParam seqNr =%d  sessionId =%d", sequence,
            parked.id());
        (void)mParked.keep(0, std::move(parked));
    }
    return sequence;
}

bool CDBGWTKPTunerFollowingMasterServer::takeOldest()
{
    // Each pass removes one request, so the loop ends at the latest when the slot is empty. A
    // request that cannot be resumed is dropped at the end of its pass. With three parked and the
    // first not resumable, the second becomes current and the third stays parked.
    for (;;) {
        std::vector<CVIVIZUParkedRequest> oldest = mParked.takeOldest(0);
        if (oldest.empty()) {
            return false;
        }
        if (oldest.front().resume()) {
            return true;
        }
    }
}

bool CDBGWTKPTunerFollowingMasterServer::answerEngineeringParam(EngineeringParam param, unsigned int value)
{
    // Must come before the reply below, which goes to whichever request is current.
    if (!takeOldest()) {
        gsTrace.sendFormattedMessage(
            "CDBGWTKPTunerFollowingMasterServer: a response without a parked request, dropped");
        return false;
    }
    responseGetEngineeringParam(param, value);
    return true;
}

bool CDBGWTKPTunerFollowingMasterServer::answerOldestWithFeedback(TKPTunerTypes::Feedback feedback)
{
    // Takes a single read, as the feedback stands in for one response; the reads behind it keep
    // their places for the answers still to come.
    if (!takeOldest()) {
        return false;
    }
    responseFeedback(feedback);
    return true;
}

void CDBGWTKPTunerFollowingMasterServer::answerAllInterrupted()
{
    // Each is answered as it is dropped: the service's dropped-request answer.
    (void)mParked.takeAll();
}
