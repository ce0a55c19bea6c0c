// The "Invoke" methods of the tuner-control service: the method table and each method's
// parameters, device request and answer. Dispatcher thread, under the service's critical
// section (held by the base around onRequest).
#include "app/bridges/CVIVIZUTKPDabTunerControlServer.h"

#include "app/bridges/TunerControlFeedback.h"
#include "app/bridges/TunerControlParameters.h"
#include "app/core/CConfiguration.h"
#include "app/json/RequestBounds.h"
#include "app/json/RequestParameters.h"
#include "app/json/RequestReports.h"
#include "app/persistence/DABPersistency.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstring>

using namespace TKPDabTunerControl;
using RequestParameters::member;
using RequestParameters::Member;
using RequestParameters::Result;
using TunerControlParameters::readBand;
using TunerControlParameters::readRegion;
using TunerControlParameters::readRole;
using TunerControlParameters::readTable;
using TunerControlParameters::readWord;

namespace {

// Shared by onRequest and by the handlers below that open a trace scope of their own, so their
// lines all appear under the onRequest scope.
CVQTraceScopeDef gsOnRequestDef("radiomux_CVIVIZUTKPDabTunerControlServer", "onRequest");

// Unknown keys of most methods go to the trace, of the later ones to the system log.
constexpr auto traced = &RequestReports::tunerControlTraced;
constexpr auto logged = &RequestReports::tunerControlLogged;
// Used only by requestValidateFrequencyLabel, which has its own form of report for an unknown key.
constexpr auto validateForm = &RequestReports::tunerControlValidateForm;

// Every method's parameters: an unknown key is reported and its value read as the next key.
template <std::size_t N>
Result readParameters(const char* parameters, const Member (&members)[N], void (*report)(const void*, std::string_view),
                      const char* method)
{
    // The reading rules are the same for all methods here; a caller chooses only its members, its
    // report function and the method name given to the report. The text is bounded by
    // kTunerControlRequestBytes.
    return RequestParameters::read(parameters, members,
                                   {RequestParameters::UnknownKey::ValueAsKey, RequestParameters::Commas::Optional,
                                    RequestBounds::kTunerControlRequestBytes},
                                   {report, method})
        .result;
}

// Goes out with code 6 wherever a handler below refuses its parameters, so callers see one pair
// for all such refusals.
const char* const kInvalidParameters = "invalid parameters";

} // namespace

// Compared in this order; the first equal name runs.
const TVIVIZUMethod<CVIVIZUTKPDabTunerControlServer> CVIVIZUTKPDabTunerControlServer::sMethodRows[] = {
    {"requestGetPoolVersion", &CVIVIZUTKPDabTunerControlServer::methodGetPoolVersion},
    {"requestGetRequiredFirmwareVersion", &CVIVIZUTKPDabTunerControlServer::methodGetRequiredFirmwareVersion},
    {"requestGetFirmwareVersions", &CVIVIZUTKPDabTunerControlServer::methodGetFirmwareVersions},
    {"requestSwapTunerRoles", &CVIVIZUTKPDabTunerControlServer::methodSwapTunerRoles},
    {"requestGetDab2DabLinkingSwitch", &CVIVIZUTKPDabTunerControlServer::methodGetDab2DabLinkingSwitch},
    {"requestGetDeviceState", &CVIVIZUTKPDabTunerControlServer::methodGetDeviceState},
    {"requestSetDAB2DABLinkingSwitch", &CVIVIZUTKPDabTunerControlServer::methodSetDAB2DABLinkingSwitch},
    {"requestSetDynamicRangeControlSwitch", &CVIVIZUTKPDabTunerControlServer::methodSetDynamicRangeControlSwitch},
    {"requestSetRegionCode", &CVIVIZUTKPDabTunerControlServer::methodSetRegionCode},
    {"requestValidateFrequencyLabel", &CVIVIZUTKPDabTunerControlServer::methodValidateFrequencyLabel},
    {"requestSetFrequencyLabel", &CVIVIZUTKPDabTunerControlServer::methodSetFrequencyLabel},
    {"requestGetFrequencyLabel", &CVIVIZUTKPDabTunerControlServer::methodGetFrequencyLabel},
    {"requestSetLBandSwitch", &CVIVIZUTKPDabTunerControlServer::methodSetLBandSwitch},
    {"requestSetDiagSwitch", &CVIVIZUTKPDabTunerControlServer::methodSetDiagSwitch},
    {"requestSetTunerParameter", &CVIVIZUTKPDabTunerControlServer::methodSetTunerParameter},
    {"requestGetTunerParameter", &CVIVIZUTKPDabTunerControlServer::methodGetTunerParameter},
    {"requestSetFrequencyTable", &CVIVIZUTKPDabTunerControlServer::methodSetFrequencyTable},
    {"deviceState", &CVIVIZUTKPDabTunerControlServer::readDeviceState},
    {"DAB2DABLinkingSwitch", &CVIVIZUTKPDabTunerControlServer::readDAB2DABLinkingSwitch},
    {"dynamicRangeControlSwitch", &CVIVIZUTKPDabTunerControlServer::readDynamicRangeControlSwitch},
    {"requestGetRadiomuxVersion", &CVIVIZUTKPDabTunerControlServer::methodGetRadiomuxVersion},
    {"codingData", &CVIVIZUTKPDabTunerControlServer::readCodingData},
    {"hwError", &CVIVIZUTKPDabTunerControlServer::readHwError},
    {"referenceTime", &CVIVIZUTKPDabTunerControlServer::readReferenceTime},
    {"lBandSwitch", &CVIVIZUTKPDabTunerControlServer::readLBandSwitch},
    {"tunerState", &CVIVIZUTKPDabTunerControlServer::readTunerState},
    {"tunerQuality", &CVIVIZUTKPDabTunerControlServer::readTunerQuality},
    {"diagSwitch", &CVIVIZUTKPDabTunerControlServer::readDiagSwitch},
};
// Must stay below sMethodRows: statics of one source file are initialised in the order of their
// definition, and the table is built from the rows.
const TVIVIZUMethodTable<CVIVIZUTKPDabTunerControlServer> CVIVIZUTKPDabTunerControlServer::sMethods(sMethodRows);

// Makes the request current, runs the handler whose name matches and then releases the request.
// Handlers get only the parameter text; they answer through the members set here, so none of them
// may be run before those are set.
void CVIVIZUTKPDabTunerControlServer::onRequest(void* requestContext, const char* method, const char* parameters,
                                                int noReplyExpected)
{
    CVQTraceScope traceScope(gsOnRequestDef);
    // A null pointer given to %s is undefined behaviour, hence the substitute text. The trace
    // comes before the null check so that a nameless call is recorded too.
    traceScope.sendFormattedMessage("CVIVIZUTKPDabTunerControlServer::onRequest() -> method %s",
                                    method != nullptr ? method : "(null)");
    mReqContext = requestContext;
    // The incoming flag is inverted: 0 means that the caller waits for a reply and sets
    // mReplyExpected to true.
    mReplyExpected = noReplyExpected == 0;
    if (method == nullptr) {
        traceScope.sendFormattedWarning("CVIVIZUTKPDabTunerControlServer::onRequest -> invalid methord call");
    } else {
        // An unknown method gets no answer.
        (void)sMethods.dispatch(*this, method, parameters);
    }
    // Every method answers, parks or drops its context; none may stay current, or no
    // parked request could ever be made current again.
    releaseRequest();
}

// ---------------------------------------------------------------- parked Get requests

void CVIVIZUTKPDabTunerControlServer::methodGetPoolVersion(const char*)
{
    // The parameter text is ignored, so even malformed text does not stop this request. The same
    // holds for the three Get methods that follow.
    requestGetPoolVersion();
}
void CVIVIZUTKPDabTunerControlServer::methodGetRequiredFirmwareVersion(const char*)
{
    requestGetRequiredFirmwareVersion();
}
void CVIVIZUTKPDabTunerControlServer::methodGetFirmwareVersions(const char*)
{
    requestGetFirmwareVersions();
}
void CVIVIZUTKPDabTunerControlServer::methodGetFrequencyLabel(const char*)
{
    requestGetFrequencyLabel();
}

// Three ways out: a whole read goes to the device, a value out of range is answered with code 6,
// and any other outcome sends nothing, leaving onRequest to release the context. For example, a
// role1 of 4294967296 is one above the largest 32-bit word, so readRole returns false and the
// caller gets code 6.
void CVIVIZUTKPDabTunerControlServer::methodSwapTunerRoles(const char* parameters)
{
    // Initialised so that each argument has a defined value even when the text does not set it.
    TunerRole role1{};
    TunerRole role2{};
    bool i2sRouting = false;
    // The roles need their own reader because the stream's number reading wraps or saturates;
    // readRole checks the number's text instead. The boolean has no such range and uses the
    // default reader.
    const Member keys[] = {member("role1", role1, readRole), member("role2", role2, readRole),
                           member("i2sRouting", i2sRouting)};
    const Result outcome = readParameters(parameters, keys, traced, "requestSwapTunerRoles");
    if (outcome == Result::Whole) {
        requestSwapTunerRoles(role1, role2, i2sRouting);
    } else if (outcome == Result::OutOfRange) {
        (void)returnCmdReply(6, kInvalidParameters);
    }
}

void CVIVIZUTKPDabTunerControlServer::methodGetTunerParameter(const char* parameters)
{
    // readWord takes 0 to 4294967295. A value of -1 is refused with code 6, since its magnitude is
    // not zero, while -0 passes as 0.
    unsigned int tunerParameter = 0;
    const Member keys[] = {member("tunerParameter", tunerParameter, readWord)};
    const Result outcome = readParameters(parameters, keys, logged, "requestGetTunerParameter");
    if (outcome == Result::Whole) {
        requestGetTunerParameter(tunerParameter);
    } else if (outcome == Result::OutOfRange) {
        (void)returnCmdReply(6, kInvalidParameters);
    }
}

// ---------------------------------------------------------------- answered at once

void CVIVIZUTKPDabTunerControlServer::methodGetDab2DabLinkingSwitch(const char*)
{
    // The reply is sent from an empty stream and carries no value. It only completes the call; the
    // switch itself follows as a signal, so a caller that wants the value has to listen for that
    // signal.
    CJSONOStream none;
    (void)returnReply(none);
    CJSONOStream data;
    // With the switch on, the signal's text is {"DAB2DABLinkingSwitch":true}. The value comes from
    // the process configuration; the device is not asked.
    data << JSONToken::BEGIN_OBJECT << "DAB2DABLinkingSwitch" << JSONToken::COLON
         << getDabSvcConfiguration().getDab2dabLinkingSwitch() << JSONToken::END_OBJECT;
    (void)VIVIZU_asyncEmit(mRegistration, "DAB2DABLinkingSwitch", data.mBegin, &CVIVIZUService::onSignalEmitted,
                           nullptr);
}

void CVIVIZUTKPDabTunerControlServer::methodGetDeviceState(const char*)
{
    // Same pattern as above: an empty reply first, then the state as a notification.
    CJSONOStream none;
    (void)returnReply(none);
    (void)sendNotification(UPD_ID_deviceState);
}

// Answers every request with a verdict, never with an error code: text that cannot be read counts
// as an invalid label.
void CVIVIZUTKPDabTunerControlServer::methodValidateFrequencyLabel(const char* parameters)
{
    CVQString label;
    const Member keys[] = {member("label", label)};
    const bool parsed =
        readParameters(parameters, keys, validateForm, "requestValidateFrequencyLabel") == Result::Whole;
    // The label is checked only after a whole read, because a failed read may leave it empty or
    // set from a text that broke off later.
    const bool valid = parsed && isValidFrequencyLabel(label);
    CJSONOStream text;
    // The label is echoed as read, so the caller can match the verdict to its question. If the
    // check accepts 5A, the answer is {"label":"5A","valid":true}.
    text << JSONToken::BEGIN_OBJECT << "label" << JSONToken::COLON << label << JSONToken::COMMA << "valid"
         << JSONToken::COLON << valid << JSONToken::END_OBJECT;
    const VIVIZU_tStatus status = answerCurrent(text.mBegin);
    if (VIVIZU_IS_ERROR(status)) {
        // The scope of onRequest is local to that function, so a failed answer needs one of its
        // own to be traced.
        CVQTraceScope traceScope(gsOnRequestDef);
        traceScope.sendFormattedError(
            "CVIVIZUTKPDabTunerControlServer::requestValidateFrequencyLabel:  VIVIZU_asyncReturnResult failed (0x%08X)",
            status);
    }
}

// Refuses in two steps, first text that cannot be read whole and then a label the validity check
// rejects. Both get code 6 and are told apart only in the system log. Here every outcome is
// answered, malformed text included.
void CVIVIZUTKPDabTunerControlServer::methodSetFrequencyLabel(const char* parameters)
{
    CVQString label;
    const Member keys[] = {member("label", label)};
    if (readParameters(parameters, keys, traced, "requestSetFrequencyLabel") != Result::Whole) {
        VQSyslog::logMsg(0, VQSyslog::Warning,
                         "radiomux: requestSetFrequencyLabel: error found in parsing the DBus request");
        (void)returnCmdReply(6, kInvalidParameters);
        return;
    }
    if (!isValidFrequencyLabel(label)) {
        VQSyslog::logMsg(0, VQSyslog::Warning, "radiomux: requestSetFrequencyLabel: the given label is unknown: %s",
                         label.c_str());
        (void)returnCmdReply(6, kInvalidParameters);
        // Leaves before the success reply, so one request never gets both a refusal and a success.
        return;
    }
    (void)returnCmdReply(0, "success");
    // Runs after the reply has been sent. "success" therefore means that the label was accepted,
    // not that the device has carried out the request.
    requestSetFrequencyLabel(label);
}

// Any outcome but a whole read is refused with code 6, so the switch is never set from a default
// or half-read value.
void CVIVIZUTKPDabTunerControlServer::methodSetDiagSwitch(const char* parameters)
{
    bool enable = false;
    const Member keys[] = {member("enable", enable)};
    if (readParameters(parameters, keys, logged, "requestSetDiagSwitch") != Result::Whole) {
        (void)returnCmdReply(6, kInvalidParameters);
        return;
    }
    // Here the request goes out before the reply, the reverse of requestSetFrequencyLabel. The
    // reply is the same fixed success whatever comes of the call.
    requestSetDiagSwitch(enable);
    (void)returnCmdReply(0, "success");
}

void CVIVIZUTKPDabTunerControlServer::methodGetRadiomuxVersion(const char*)
{
    CJSONOStream text;
    // Fills the stream directly instead of leaving the answer for later, so the text can be sent
    // in the same call.
    requestGetRadiomuxVersion(text);
    const VIVIZU_tStatus status = answerCurrent(text.mBegin);
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope traceScope(gsOnRequestDef);
        traceScope.sendFormattedError(
            "CVIVIZUTKPTunerStationServer::requestGetRadiomuxVersion:  VIVIZU_asyncReturnResult failed (0x%08X)",
            status);
    }
}

// ---------------------------------------------------------------- set requests without an answer

void CVIVIZUTKPDabTunerControlServer::methodSetDAB2DABLinkingSwitch(const char* parameters)
{
    bool enable = false;
    const Member keys[] = {member("enable", enable)};
    if (readParameters(parameters, keys, traced, "requestSetDAB2DABLinkingSwitch") != Result::Whole) {
        // Leaves configuration, device and store untouched, and the caller gets no answer.
        return;
    }
    CVQTraceScope traceScope(gsOnRequestDef);
    traceScope.sendFormattedMessage("CVIVIZUTKPDabTunerControlServer::requestSetDAB2DABLinkingSwitch-2 - %d",
                                    enable ? 1 : 0);
    // The order matters: the configuration is set first, because the device request below reads
    // its value back from there and the store write is given no value of its own.
    getDabSvcConfiguration().setDab2dabLinkingSwitch(enable);
    requestSetDAB2DABLinkingSwitch(getDabSvcConfiguration().getDab2dabLinkingSwitch());
    (void)DABPersistency::getInstance()->writeDab2dabLinkingSwitchAsync();
}

void CVIVIZUTKPDabTunerControlServer::methodSetDynamicRangeControlSwitch(const char* parameters)
{
    // Stays false unless the text sets it, and is used only after a whole read.
    bool enable = false;
    const Member keys[] = {member("enable", enable)};
    if (readParameters(parameters, keys, traced, "requestSetDynamicRangeControlSwitch") != Result::Whole) {
        return;
    }
    CVQTraceScope traceScope(gsOnRequestDef);
    traceScope.sendFormattedMessage("CVIVIZUTKPDabTunerControlServer::requestSetDynamicRangeControlSwitch-- %d",
                                    enable ? 1 : 0);
    // Passes the switch on only; unlike the DAB2DAB switch, this method neither changes the
    // configuration nor queues a store write.
    requestSetDynamicRangeControlSwitch(enable);
}

// A whole read is passed on without an answer; only a value out of range is answered, with code 6.
// Any 32-bit word passes as a region code, since readRegion checks the width and not whether the
// enumeration names the value.
void CVIVIZUTKPDabTunerControlServer::methodSetRegionCode(const char* parameters)
{
    RegionCode regionCode{};
    unsigned int flags = 0;
    // Flags of 4294967295 still fit and are passed on; 4294967296 does not and ends in the code 6
    // reply.
    const Member keys[] = {member("regionCode", regionCode, readRegion), member("flags", flags, readWord)};
    const Result outcome = readParameters(parameters, keys, traced, "requestSetRegionCode");
    if (outcome == Result::Whole) {
        requestSetRegionCode(regionCode, flags);
    } else if (outcome == Result::OutOfRange) {
        (void)returnCmdReply(6, kInvalidParameters);
    }
}

void CVIVIZUTKPDabTunerControlServer::methodSetLBandSwitch(const char* parameters)
{
    bool enable = false;
    const Member keys[] = {member("enable", enable)};
    // Only a whole read reaches the device. Every other outcome ends here without a call or a
    // reply.
    if (readParameters(parameters, keys, logged, "requestSetLBandSwitch") == Result::Whole) {
        requestSetLBandSwitch(enable);
    }
}

// Both numbers must fit a 32-bit word, or neither is sent: a good tunerParameter with a value of
// -5 is refused as a whole with code 6. Whether the parameter number is a known one is not checked
// here.
void CVIVIZUTKPDabTunerControlServer::methodSetTunerParameter(const char* parameters)
{
    unsigned int tunerParameter = 0;
    unsigned int value = 0;
    const Member keys[] = {member("tunerParameter", tunerParameter, readWord), member("value", value, readWord)};
    const Result outcome = readParameters(parameters, keys, logged, "requestSetTunerParameter");
    if (outcome == Result::Whole) {
        requestSetTunerParameter(tunerParameter, value);
    } else if (outcome == Result::OutOfRange) {
        (void)returnCmdReply(6, kInvalidParameters);
    }
}

// Sends a band's table only if all of it fits. More than MAX_FREQUENCY_TABLE elements, or a
// frequency above 4294967295, makes readTable skip the whole array and report it as out of range,
// which is answered with code 6. Malformed text gets no answer.
void CVIVIZUTKPDabTunerControlServer::methodSetFrequencyTable(const char* parameters)
{
    BandType bandType{};
    // An empty array passes the size check in readTable, so this method does not refuse a table
    // for having no elements.
    TVQVector<FrequencyElement> table;
    const Member keys[] = {member("bandType", bandType, readBand), member("table", table, readTable)};
    const Result outcome = readParameters(parameters, keys, logged, "requestSetFrequencyTable");
    if (outcome == Result::Whole) {
        requestSetFrequencyTable(bandType, table);
    } else if (outcome == Result::OutOfRange) {
        (void)returnCmdReply(6, kInvalidParameters);
    }
}
