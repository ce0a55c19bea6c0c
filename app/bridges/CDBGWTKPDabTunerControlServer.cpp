/*
 * Turns the tuner-control service's calls into device requests through mGateway. A request that
 * expects an answer goes through park(), which checks the queue bound, sends, and only then keeps
 * the caller's message in mParked; the setters are sent on and leave nothing waiting. The gateway
 * later collects the kept messages with the take methods, by response id, and answers them.
 * mParked is shared by the dispatcher and the DAB service thread, and park() and the take methods
 * take no lock themselves, so their callers must hold mCriticalSection.
 */
#include "app/bridges/CDBGWTKPDabTunerControlServer.h"

#include "app/bridges/CTKPDabTunerControlDBusGateway.h"
#include "app/bridges/TunerControlFeedback.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <utility>

using namespace TKPDabTunerControl;

namespace {

CVQTraceScopeDef gsServerDef("radiomux_CTKPDabTunerControlDBusGateway", "CDBGWTKPDabTunerControlServer");

// The slot of a response id; RESPONSE_COUNT for any other id.
unsigned int slotOf(unsigned int responseId)
{
    // For an id below the base this unsigned subtraction wraps round to a large number, so the
    // next line also compares the id itself with the base. Base + 2 gives slot 2; base +
    // RESPONSE_COUNT is already out of range.
    const unsigned int slot = responseId - XRB::UPD_ID_RESPONSE_BASE;
    return responseId >= XRB::UPD_ID_RESPONSE_BASE && slot < RESPONSE_COUNT ? slot : RESPONSE_COUNT;
}

} // namespace

CDBGWTKPDabTunerControlServer::CDBGWTKPDabTunerControlServer(CTKPDabTunerControlDBusGateway& gateway,
                                                             const char* roleName)
    : CVIVIZUTKPDabTunerControlServer(roleName), mGateway(gateway), mParked(RESPONSE_COUNT, kMaxParkedPerResponse)
{
}

CDBGWTKPDabTunerControlServer::~CDBGWTKPDabTunerControlServer()
{
    // The vector from takeAll() is a temporary that dies within its own statement, so the requests
    // are dropped, and thereby answered, while the lock is still held and the service part of the
    // object still exists.
    TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
    (void)takeAll();
}

// Runs send() before it returns and never stores it, which is why callers may pass lambdas that
// capture their parameters by reference.
template <class Send>
void CDBGWTKPDabTunerControlServer::park(unsigned int responseId, const char* operation, Send send, unsigned int tag)
{
    CVQTraceScope traceScope(gsServerDef);
    const unsigned int slot = slotOf(responseId);
    if (mParked.full(slot)) {
        // Checked before sending: the device is not asked for an answer nobody waits for.
        traceScope.sendFormattedWarning("CDBGWTKPDabTunerControlServer::%s refused: %u requests wait already",
                                        operation, static_cast<unsigned int>(mParked.size(slot)));
        answerCurrentWithFeedback(TunerControlFeedback::eInterrupted);
        return;
    }
    // Sending before parking leaves nothing to take back when the send fails. The response cannot
    // slip in between, because its handler needs mCriticalSection, which is held during this call.
    if (send() == -1) {
        // Nothing reached the device, so nothing will ever answer: tell the caller now.
        traceScope.sendFormattedWarning("CDBGWTKPDabTunerControlServer::%s not sent: device not connected", operation);
        answerCurrentWithFeedback(TunerControlFeedback::eInterrupted);
        return;
    }
    CVIVIZUParkedRequest parked = parkRequest(tag);
    // With no message to keep there is nothing to answer later; a response that then finds an
    // empty slot is dropped by the gateway.
    if (!parked) {
        return;
    }
    // Read before the move, since the trace below still needs the id once mParked owns the
    // request.
    const int id = parked.id();
    (void)mParked.keep(slot, std::move(parked));
    traceScope.sendFormattedMessage("CDBGWTKPDabTunerControlServer::%s seqNr =%d  sessionId =%d", operation,
                                    static_cast<int>(responseId), id);
}

void CDBGWTKPDabTunerControlServer::requestGetPoolVersion()
{
    park(UPD_ID_responseStatusPoolVersion, "requestGetPoolVersion",
         [this] { return mGateway.requestGetPoolVersion(); });
}

void CDBGWTKPDabTunerControlServer::requestGetRequiredFirmwareVersion()
{
    park(UPD_ID_responseStatusRequiredFirmwareVersion, "requestGetRequiredFirmwareVersion",
         [this] { return mGateway.requestGetRequiredFirmwareVersion(); });
}

void CDBGWTKPDabTunerControlServer::requestGetFirmwareVersions()
{
    park(UPD_ID_responseStatusFirmwareVersions, "requestGetFirmwareVersions",
         [this] { return mGateway.requestGetFirmwareVersions(); });
}

void CDBGWTKPDabTunerControlServer::requestSwapTunerRoles(TunerRole role1, TunerRole role2, bool i2sRouting)
{
    park(UPD_ID_responseSwapTunerRoles, "requestSwapTunerRoles",
         [&] { return mGateway.requestSwapTunerRoles(role1, role2, i2sRouting); });
}

void CDBGWTKPDabTunerControlServer::requestSetDAB2DABLinkingSwitch(bool enable)
{
    // Nothing is parked for a setter, so the send result is dropped. The device's own switch
    // update comes back through the gateway's onDAB2DABLinkingSwitchUpdate.
    CVQTraceScope traceScope(gsServerDef);
    traceScope.sendFormattedMessage("CDBGWTKPDabTunerControlServer::requestSetDAB2DABLinkingSwitch enable =%d",
                                    enable ? 1 : 0);
    (void)mGateway.requestSetDAB2DABLinkingSwitch(enable);
}

void CDBGWTKPDabTunerControlServer::requestSetDynamicRangeControlSwitch(bool enable)
{
    (void)mGateway.requestSetDynamicRangeControlSwitch(enable);
}

void CDBGWTKPDabTunerControlServer::requestSetRegionCode(RegionCode regionCode, unsigned int flags)
{
    (void)mGateway.requestSetRegionCode(regionCode, flags);
}

void CDBGWTKPDabTunerControlServer::requestSetFrequencyLabel(const CVQString& label)
{
    (void)mGateway.requestSetFrequencyLabel(label);
}

void CDBGWTKPDabTunerControlServer::requestGetFrequencyLabel()
{
    park(UPD_ID_responseFrequencyLabel, "requestGetFrequencyLabel",
         [this] { return mGateway.requestGetFrequencyLabel(); });
}

void CDBGWTKPDabTunerControlServer::requestSetLBandSwitch(bool enable)
{
    (void)mGateway.requestSetLBandSwitch(enable);
}

void CDBGWTKPDabTunerControlServer::requestSetDiagSwitch(bool enable)
{
    (void)mGateway.requestSetDiagSwitch(enable);
}

void CDBGWTKPDabTunerControlServer::requestSetTunerParameter(unsigned int tunerParameter, unsigned int value)
{
    (void)mGateway.requestSetTunerParameter(tunerParameter, value);
}

void CDBGWTKPDabTunerControlServer::requestGetTunerParameter(unsigned int tunerParameter)
{
    // The response names its parameter: a request waits for the answer about its own.
    park(
        UPD_ID_responseTunerParameter, "requestGetTunerParameter",
        [&] { return mGateway.requestGetTunerParameter(tunerParameter); }, tunerParameter);
}

void CDBGWTKPDabTunerControlServer::requestSetFrequencyTable(BandType bandType,
                                                             const TVQVector<FrequencyElement>& table)
{
    (void)mGateway.requestSetFrequencyTable(bandType, table);
}

bool CDBGWTKPDabTunerControlServer::isAvailableFrequency(unsigned int frequency)
{
    // Answered on the spot without asking the device: the gateway looks it up in the tuner
    // station.
    return mGateway.isAvailableFrequency(frequency);
}

// The returned vector owns the requests: one that is let go without a reply gets the service's
// dropped-request answer.
std::vector<CVIVIZUParkedRequest> CDBGWTKPDabTunerControlServer::takeParked(unsigned int responseId)
{
    return mParked.take(slotOf(responseId));
}

std::vector<CVIVIZUParkedRequest> CDBGWTKPDabTunerControlServer::takeParked(unsigned int responseId, unsigned int tag)
{
    return mParked.take(slotOf(responseId), tag);
}

std::vector<CVIVIZUParkedRequest> CDBGWTKPDabTunerControlServer::takeOldest(unsigned int responseId)
{
    // Every parked request had its own send, so one refusal settles one of them: with three
    // waiting, two stay parked.
    return mParked.takeOldest(slotOf(responseId));
}

std::vector<CVIVIZUParkedRequest> CDBGWTKPDabTunerControlServer::takeAll()
{
    return mParked.takeAll();
}
