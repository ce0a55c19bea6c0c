/*
 * Connects the DAB tuner device to the service object mServer. On connect it sends the region
 * flags, subscribes to the device's attributes and responses, and only then puts mServer on the
 * bus; on disconnect it answers the parked requests and takes mServer off again. Attribute updates
 * go into mServer's cache, responses answer all matching parked requests, and a refusal answers
 * just the oldest. Access to mServer's cache and parked requests happens under
 * mServer.mCriticalSection, while adding to and removing from the bus stays outside it.
 */
#include "app/bridges/CTKPDabTunerControlDBusGateway.h"

#include "app/bridges/TunerControlFeedback.h"
#include "app/core/CConfiguration.h"
#include "app/persistence/DABPersistency.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/TVQAutoLock.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <cstdio>
#include <utility>

using namespace TKPDabTunerControl;

namespace {

const char* const kGroup = "radiomux_CTKPDabTunerControlDBusGateway";
CVQTraceScopeDef gsConnectedDef(kGroup, "componentConnected");
CVQTraceScopeDef gsResponseDef(kGroup, "response");

// Single tuner pools take bit 15 of the region flags as well.
const unsigned int kRegionFlagsSingle = 0xE01F;
// Differs from the single tuner value by 0x8000 alone: 0xE01F - 0x8000 = 0x601F.
const unsigned int kRegionFlagsDouble = 0x601F;

// The response a refused request was waiting for; 0 for a request nothing waits for.
unsigned int responseOf(unsigned int id)
{
    // Takes request ids as well as response ids. A request is mapped to the response its caller
    // was parked under in the server's park() calls, so a new parked request needs a case here
    // too. The default branch returns a response id as it is and relies on the response ids
    // filling the range from the pool version to the tuner parameter.
    switch (id) {
    case UPD_ID_requestGetPoolVersion:
        return UPD_ID_responseStatusPoolVersion;
    case UPD_ID_requestGetRequiredFirmwareVersion:
        return UPD_ID_responseStatusRequiredFirmwareVersion;
    case UPD_ID_requestGetFirmwareVersions:
        return UPD_ID_responseStatusFirmwareVersions;
    case UPD_ID_requestSwapTunerRoles:
        return UPD_ID_responseSwapTunerRoles;
    case UPD_ID_requestGetFrequencyLabel:
        return UPD_ID_responseFrequencyLabel;
    case UPD_ID_requestGetTunerParameter:
        return UPD_ID_responseTunerParameter;
    default:
        return id >= UPD_ID_responseStatusPoolVersion && id <= UPD_ID_responseTunerParameter ? id : 0;
    }
}

} // namespace

CTKPDabTunerControlDBusGateway::CTKPDabTunerControlDBusGateway(const char* package)
    : CTKPDabTunerControlXRBProxy(package), mServer(*this, package)
{
}

CTKPDabTunerControlDBusGateway::~CTKPDabTunerControlDBusGateway()
{
    // mServer is a member and is destroyed right after this body, so the connection must have let
    // go of it by then.
    CVIVIZUConnection::getInstance()->remove(mServer);
}

bool CTKPDabTunerControlDBusGateway::isAvailableFrequency(unsigned int frequency)
{
    // While no tuner station is set, every frequency counts as unavailable.
    return mpTunerStation != nullptr && mpTunerStation->isAvailableFrequency(frequency);
}

void CTKPDabTunerControlDBusGateway::componentConnected()
{
    CVQTraceScope traceScope(gsConnectedDef);
    traceScope.sendFormattedMessage("CTKPDabTunerControlDBusGateway::componentConnected IN");
    setRegionCode();
    // The ids of a kind are consecutive from their base, so this loop covers the base up to base +
    // ATTRIBUTE_COUNT - 1. An attribute beyond that count would never be reported.
    for (unsigned int i = 0; i < ATTRIBUTE_COUNT; ++i) {
        setNotification(XRB::UPD_ID_ATTRIBUTE_BASE + i);
    }
    // The same numbering as the server's slots: response base + i is the one that answers the
    // requests parked in slot i.
    for (unsigned int i = 0; i < RESPONSE_COUNT; ++i) {
        setNotification(XRB::UPD_ID_RESPONSE_BASE + i);
    }
    // On the bus only once the device sends us its responses: a Get parked before that
    // would wait for an answer that goes to nobody. The values the subscriptions bring
    // are handled on this thread after this returns, so their signals still go out.
    CVIVIZUConnection::getInstance()->add(mServer);
    // Blocking, and before the device's first linking-switch update is handled on this
    // thread: that update is compared with the stored switch.
    (void)DABPersistency::getInstance()->readDab2dabLinkingSwitch();
}

void CTKPDabTunerControlDBusGateway::componentDisconnected()
{
    {
        // Nothing sent to the device before it went will be answered now.
        TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
        (void)mServer.takeAll();
    }
    // Blocking: never under the service's section, which the dispatcher thread may wait for.
    CVIVIZUConnection::getInstance()->remove(mServer);
}

void CTKPDabTunerControlDBusGateway::setRegionCode()
{
    // Any tuner type other than eSingleDabTuner gets the double tuner flags.
    const unsigned int flags =
        getDabSvcConfiguration().getTunerType() == eSingleDabTuner ? kRegionFlagsSingle : kRegionFlagsDouble;
    CVQTraceScope traceScope(gsConnectedDef);
    traceScope.sendFormattedMessage(" \n  setRegionCode flag = %x\n ", flags);
    (void)requestSetRegionCode(RegionCode(0), flags);
}

// ---------------------------------------------------------------- attributes

// Every update reaches the cache as valid: the device's data state is not passed on.
#define TUNER_CONTROL_FORWARD(Handler, Type, Setter)                                       \
    void CTKPDabTunerControlDBusGateway::Handler(Type value, XRB::DataStateType /*state*/) \
    {                                                                                      \
        TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);                    \
        mServer.Setter(value);                                                             \
    }

// Each line defines one handler: this one locks mServer and calls mServer.setDeviceState(value).
// The DAB2DAB linking switch is missing from the list because its update is checked against the
// configuration before it may reach the cache.
TUNER_CONTROL_FORWARD(onDeviceStateUpdate, DeviceState, setDeviceState)
TUNER_CONTROL_FORWARD(onDynamicRangeControlSwitchUpdate, bool, setDynamicRangeControlSwitch)
TUNER_CONTROL_FORWARD(onCodingDataUpdate, const CodingData&, setCodingData)
TUNER_CONTROL_FORWARD(onHwErrorUpdate, const TVQVector<ModuleError>&, setHwError)
TUNER_CONTROL_FORWARD(onReferenceTimeUpdate, const DateAndTime&, setReferenceTime)
TUNER_CONTROL_FORWARD(onLBandSwitchUpdate, bool, setLBandSwitch)
TUNER_CONTROL_FORWARD(onTunerStateUpdate, const TVQVector<TunerState>&, setTunerState)
TUNER_CONTROL_FORWARD(onTunerQualityUpdate, const TVQVector<TunerQuality>&, setTunerQuality)
TUNER_CONTROL_FORWARD(onDiagSwitchUpdate, bool, setDiagSwitch)

#undef TUNER_CONTROL_FORWARD

void CTKPDabTunerControlDBusGateway::onDAB2DABLinkingSwitchUpdate(bool value, XRB::DataStateType /*state*/)
{
    // The configured switch wins: a device that differs is set back, and its next update
    // (equal by then) reaches the cache.
    const bool configured = getDabSvcConfiguration().getDab2dabLinkingSwitch();
    // With the switch configured on, a device reporting off leaves the cache untouched and is sent
    // "on"; its next report of on takes this branch and is cached.
    if (value == configured) {
        std::printf("onDAB2DABLinkingSwitchUpdate same\n");
        std::fflush(stdout);
        // Taken for the cache write alone. The branch for a differing value does not touch mServer
        // and goes without the lock.
        TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
        mServer.setDAB2DABLinkingSwitch(configured);
        return;
    }
    std::printf("onDAB2DABLinkingSwitchUpdate not same\n");
    std::fflush(stdout);
    (void)requestSetDAB2DABLinkingSwitch(configured);
}

// ---------------------------------------------------------------- responses and refusals

template <class Build>
void CTKPDabTunerControlDBusGateway::answerParked(std::vector<CVIVIZUParkedRequest> parked, unsigned int responseId,
                                                  Build build)
{
    // Can happen in normal running: two callers ask for the same value and two requests go out,
    // the first response answers both, and the second finds nobody waiting.
    if (parked.empty()) {
        CVQTraceScope traceScope(gsResponseDef);
        traceScope.sendFormattedWarning("CTKPDabTunerControlDBusGateway: %s with no request waiting: dropped",
                                        toString(static_cast<UpdateIdEnum>(responseId)));
        return;
    }
    for (CVIVIZUParkedRequest& request : parked) {
        // resume() makes the request the service's current one, and build() replies to the current
        // one, so the two must stay paired within each pass. A request that cannot be resumed is
        // skipped and the rest still get their answer.
        if (request.resume()) {
            build();
        }
    }
}

// The handler's name also forms the response id and the name of the mServer method, so all three
// must match. Params and Args come in parentheses so that their commas do not split the macro
// arguments. The lambda may capture by reference because answerParked runs it before returning.
#define TUNER_CONTROL_RESPONSE(Handler, Params, Args)                                                        \
    void CTKPDabTunerControlDBusGateway::Handler Params                                                      \
    {                                                                                                        \
        TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);                                      \
        answerParked(mServer.takeParked(UPD_ID_##Handler), UPD_ID_##Handler, [&] { mServer.Handler Args; }); \
    }

TUNER_CONTROL_RESPONSE(responseStatusPoolVersion, (const VersionNumber& versionNumber), (versionNumber))
TUNER_CONTROL_RESPONSE(responseStatusRequiredFirmwareVersion, (const VersionNumber& versionNumber), (versionNumber))
TUNER_CONTROL_RESPONSE(responseStatusFirmwareVersions, (const TVQVector<VersionNumber>& versionNumbers),
                       (versionNumbers))
TUNER_CONTROL_RESPONSE(responseSwapTunerRoles, (Tuner role1Tuner, Tuner role2Tuner), (role1Tuner, role2Tuner))
TUNER_CONTROL_RESPONSE(responseFrequencyLabel, (const CVQString& label), (label))

#undef TUNER_CONTROL_RESPONSE

void CTKPDabTunerControlDBusGateway::responseTunerParameter(unsigned int tunerParameter, unsigned int value)
{
    // Only the requests about this parameter: the others wait for their own answer.
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    // With two callers waiting for parameter 7 and one for parameter 9, a response about 7 answers
    // the first two and leaves the third parked.
    answerParked(mServer.takeParked(UPD_ID_responseTunerParameter, tunerParameter), UPD_ID_responseTunerParameter,
                 [&] { mServer.responseTunerParameter(tunerParameter, value); });
}

// Settles one caller with feedback derived from the device's result, where a response settles
// every match: a refusal concerns one sent request, and the others may still be answered.
void CTKPDabTunerControlDBusGateway::refuse(unsigned int responseId, XRB::ResultType result)
{
    TVQAutoLock<CVQCriticalSection> lock(mServer.mCriticalSection);
    std::vector<CVIVIZUParkedRequest> oldest = mServer.takeOldest(responseId);
    // Also protects front() below, which must not be called on an empty vector.
    if (oldest.empty()) {
        CVQTraceScope traceScope(gsResponseDef);
        traceScope.sendFormattedWarning("CTKPDabTunerControlDBusGateway: refusal (%d) of %s with no request waiting",
                                        static_cast<int>(result), toString(static_cast<UpdateIdEnum>(responseId)));
        return;
    }
    (void)mServer.answerParked(std::move(oldest.front()), TunerControlFeedback::fromRefusal(result));
}

// This and the handlers below name the response id under which the server parked the request. The
// ids must agree with those park() calls, or the refusal would look in another slot and its caller
// would go on waiting.
void CTKPDabTunerControlDBusGateway::requestGetPoolVersionFailed(XRB::ResultType result)
{
    refuse(UPD_ID_responseStatusPoolVersion, result);
}
void CTKPDabTunerControlDBusGateway::requestGetRequiredFirmwareVersionFailed(XRB::ResultType result)
{
    refuse(UPD_ID_responseStatusRequiredFirmwareVersion, result);
}
void CTKPDabTunerControlDBusGateway::requestGetFirmwareVersionsFailed(XRB::ResultType result)
{
    refuse(UPD_ID_responseStatusFirmwareVersions, result);
}
void CTKPDabTunerControlDBusGateway::requestSwapTunerRolesFailed(XRB::ResultType result)
{
    refuse(UPD_ID_responseSwapTunerRoles, result);
}
void CTKPDabTunerControlDBusGateway::requestGetFrequencyLabelFailed(XRB::ResultType result)
{
    refuse(UPD_ID_responseFrequencyLabel, result);
}
void CTKPDabTunerControlDBusGateway::requestGetTunerParameterFailed(XRB::ResultType result)
{
    // The refusal does not say which parameter it is about, so the oldest waiting request takes
    // it, whatever its tag.
    refuse(UPD_ID_responseTunerParameter, result);
}

void CTKPDabTunerControlDBusGateway::responseInvalid(UpdateIdEnum id)
{
    // An invalid requestGetFirmwareVersions, for example, becomes responseStatusFirmwareVersions,
    // and the oldest caller waiting for that gets the refusal.
    const unsigned int responseId = responseOf(id);
    // Zero means that no caller is parked for this id, as with the setters, so there is nobody to
    // tell.
    if (responseId != 0) {
        refuse(responseId, XRB::RESULT_INVALID);
    }
}
