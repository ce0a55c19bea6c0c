/*
 * Turns cached attributes, device responses and a few fixed answers into JSON text for D-Bus
 * clients. A setter passes through store, which updates the cache entry first and then lets
 * sendNotification build the signal from that entry, so signals and later reads draw on the same
 * value. Attribute reads are answered straight from the cache without asking the device. Answers
 * that need the device wait as parked requests: one has to be made current again before a response
 * builder or a feedback reply can reach its client. Callers hold the base's lock around all of
 * this, as nothing here takes it.
 */
#include "app/bridges/CVIVIZUTKPDabTunerControlServer.h"

#include "app/bridges/TunerControlFeedback.h"
#include "app/json/JSONTKPDabTunerControl.h"
#include "framework/CVQAsserter.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstdio>
#include <cstring>

using namespace TKPDabTunerControl;

namespace {

const char* const kGroup = "radiomux_CVIVIZUTKPDabTunerControlServer";
CVQTraceScopeDef gsSendNotificationDef(kGroup, "sendNotification");
CVQTraceScopeDef gsResponseDef(kGroup, "response");
CVQTraceScopeDef gsLabelDef(kGroup, "isValidFrequencyLabel");
CVQTraceScopeDef gsVersionDef(kGroup, "requestGetRadiomuxVersion");

// Channel labels, searched in this order.
const char* const kBandIIILabels[] = {
    "5A",  "5B",  "5C",  "5D",  "6A",  "6B",  "6C",  "6D",  "7A",  "7B",  "7C",  "7D",  "8A",  "8B",
    "8C",  "8D",  "9A",  "9B",  "9C",  "9D",  "10A", "10B", "10C", "10D", "10N", "11A", "11B", "11C",
    "11D", "11N", "12A", "12B", "12C", "12D", "12N", "13A", "13B", "13C", "13D", "13E", "13F",
};
const char* const kLBandLabels[] = {
    "LA", "LB", "LC", "LD", "LE", "LF", "LG", "LH", "LI", "LJ", "LK", "LL",
    "LM", "LN", "LO", "LP", "LQ", "LR", "LS", "LT", "LU", "LV", "LW",
};

template <std::size_t N>
bool inTable(const CVQString& label, const char* const (&table)[N])
{
    // The lengths are compared first, so memcmp only reads bytes that both texts have, and a
    // prefix is no match: "5" has length 1 and "5A" length 2. An empty label matches nothing,
    // since no entry is empty.
    const std::size_t n = label.getByteLength();
    for (const char* entry : table) {
        if (std::strlen(entry) == n && std::memcmp(entry, label.c_str(), n) == 0) {
            return true;
        }
    }
    return false;
}

// Plain switches are JSON booleans; every other value has its tuner-control form.
void writeValue(CJSONOStream& s, bool v)
{
    s << v;
}
// Enum values such as DeviceState land here too: the template takes their exact type, while the
// bool overload would need a conversion. A plain bool prefers the non-template overload above.
template <class T>
void writeValue(CJSONOStream& s, const T& v)
{
    toJSON(s, v);
}

// [state], or [2,value] once the value is valid.
template <class T>
void writeAttribute(CJSONOStream& s, const TXRBAttribute<T>& entry)
{
    // The cast sends the state as a plain number. An entry that is not valid becomes an array of
    // one element, so a client can tell from the length whether a value follows.
    s << JSONToken::BEGIN_ARRAY << static_cast<int>(entry.state);
    if (entry.state == XRB::DATA_STATE_VALID) {
        s << JSONToken::COMMA;
        writeValue(s, entry.value);
    }
    s << JSONToken::END_ARRAY;
}

// {"<name>":value}
template <class T>
void writeMember(CJSONOStream& s, const char* name, const T& value)
{
    // This form carries no state, and the value is written whatever the entry's state is. The
    // caller therefore decides whether there is something worth sending.
    s << JSONToken::BEGIN_OBJECT << name << JSONToken::COLON;
    writeValue(s, value);
    s << JSONToken::END_OBJECT;
}

// Leaves the object open after a comma: {"code":0,"description":"success", is the whole output.
// The caller must add at least one member and then END_OBJECT, or the text is not valid JSON.
void writeSuccessHead(CJSONOStream& s)
{
    s << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << 0u << JSONToken::COMMA << "description"
      << JSONToken::COLON << "success" << JSONToken::COMMA;
}

} // namespace

CVIVIZUTKPDabTunerControlServer::CVIVIZUTKPDabTunerControlServer(const char* roleName)
    : CVIVIZUService(SERVICE_NAME, roleName)
{
    // A parked Get whose device answer will not come (the device went, the bridge goes).
    setDroppedAnswer(TunerControlFeedback::interruptedReply());
}

// ---------------------------------------------------------------- attribute cache

template <class T>
void CVIVIZUTKPDabTunerControlServer::store(TXRBAttribute<T>& entry, const T& value, UpdateIdEnum id, bool always)
{
    // Has to be worked out before the entry is overwritten, as afterwards the values would always
    // compare equal. A first report counts as a change even if it equals the initial value:
    // setLBandSwitch(false) signals [2,false] once, a second false is silent, and a following true
    // signals again.
    const bool unchanged = entry.state == XRB::DATA_STATE_VALID && entry.value == value;
    entry.value = value;
    entry.state = XRB::DATA_STATE_VALID;
    // The entry is already updated here because sendNotification reads the cache, not the
    // argument. If the emit is refused the value stays cached, and reads still return it.
    if (always || !unchanged) {
        (void)sendNotification(id);
    }
}

// In each setter the entry and the id must name the same attribute. store does not check this, and
// sendNotification picks what it sends by the id alone, so a mismatch would signal another
// attribute's value.
void CVIVIZUTKPDabTunerControlServer::setDeviceState(DeviceState value)
{
    store(mDeviceState, value, UPD_ID_deviceState, false);
}
void CVIVIZUTKPDabTunerControlServer::setDAB2DABLinkingSwitch(bool value)
{
    store(mDAB2DABLinkingSwitch, value, UPD_ID_DAB2DABLinkingSwitch, false);
}
void CVIVIZUTKPDabTunerControlServer::setDynamicRangeControlSwitch(bool value)
{
    store(mDynamicRangeControlSwitch, value, UPD_ID_dynamicRangeControlSwitch, false);
}
void CVIVIZUTKPDabTunerControlServer::setCodingData(const CodingData& value)
{
    store(mCodingData, value, UPD_ID_codingData, false);
}
void CVIVIZUTKPDabTunerControlServer::setHwError(const TVQVector<ModuleError>& value)
{
    store(mHwError, value, UPD_ID_hwError, false);
}
void CVIVIZUTKPDabTunerControlServer::setReferenceTime(const DateAndTime& value)
{
    store(mReferenceTime, value, UPD_ID_referenceTime, false);
}
void CVIVIZUTKPDabTunerControlServer::setLBandSwitch(bool value)
{
    store(mLBandSwitch, value, UPD_ID_lBandSwitch, false);
}
void CVIVIZUTKPDabTunerControlServer::setTunerState(const TVQVector<TunerState>& value)
{
    // A change still reaches sendNotification, but its case for this id returns before the emit.
    // Clients see a new list only when they read the attribute.
    store(mTunerState, value, UPD_ID_tunerState, false);
}
void CVIVIZUTKPDabTunerControlServer::setTunerQuality(const TVQVector<TunerQuality>& value)
{
    store(mTunerQuality, value, UPD_ID_tunerQuality, false);
}
void CVIVIZUTKPDabTunerControlServer::setDiagSwitch(bool value)
{
    // Diagnostics consumers count the device's reports, repeated values included.
    store(mDiagSwitch, value, UPD_ID_diagSwitch, true);
}

bool CVIVIZUTKPDabTunerControlServer::sendNotification(UpdateIdEnum id)
{
    CJSONOStream data;
    const char* name = nullptr;
    // Two signal shapes exist, and clients have to parse both. The first three attributes go out
    // as a named object, for example {"DAB2DABLinkingSwitch":true}; the other emitted ones use the
    // form of the attribute read, for example [2,true] for lBandSwitch. Each case that reaches the
    // emit must set both name and data.
    switch (id) {
    case UPD_ID_deviceState:
        name = "deviceState";
        writeMember(data, name, mDeviceState.value);
        break;
    case UPD_ID_DAB2DABLinkingSwitch:
        name = "DAB2DABLinkingSwitch";
        writeMember(data, name, mDAB2DABLinkingSwitch.value);
        break;
    case UPD_ID_dynamicRangeControlSwitch:
        name = "dynamicRangeControlSwitch";
        writeMember(data, name, mDynamicRangeControlSwitch.value);
        break;
    case UPD_ID_codingData:
        name = "codingData";
        writeAttribute(data, mCodingData);
        break;
    case UPD_ID_hwError:
        name = "hwError";
        writeAttribute(data, mHwError);
        break;
    case UPD_ID_referenceTime:
        name = "referenceTime";
        writeAttribute(data, mReferenceTime);
        break;
    case UPD_ID_lBandSwitch:
        name = "lBandSwitch";
        writeAttribute(data, mLBandSwitch);
        break;
    case UPD_ID_tunerQuality:
        name = "tunerQuality";
        writeAttribute(data, mTunerQuality);
        break;
    case UPD_ID_diagSwitch:
        name = "diagSwitch";
        writeAttribute(data, mDiagSwitch);
        break;
    // The braces confine traceScope to this case; without them the jump to default would cross its
    // initialization, which C++ forbids.
    case UPD_ID_tunerState: {
        CVQTraceScope traceScope(gsSendNotificationDef);
        traceScope.sendFormattedMessage(
            "CVIVIZUTKPDabTunerControlServer::sendNotification  UPD_ID_tunerState disable emission");
        // False here means that nothing was emitted by design, so a false result does not always
        // stand for a refused emit.
        return false;
    }
    // The name is still null for an unknown id, so this branch must return before the emit.
    default:
        doAssert(1513, "CVIVIZUTKPDabTunerControlServer", nullptr);
        return false;
    }
    // The emit is asynchronous: true says that it was accepted, not that a client has received the
    // signal.
    return VIVIZU_asyncEmit(mRegistration, name, data.mBegin, &CVIVIZUService::onSignalEmitted, nullptr) ==
           VIVIZU_ERR_OK;
}

// ---------------------------------------------------------------- answers

bool CVIVIZUTKPDabTunerControlServer::answerParked(CVIVIZUParkedRequest request, unsigned int feedback)
{
    // The reply below goes to whichever request is current, so it may only follow a successful
    // resume. After a failed one, answering could hit a different request that happens to be
    // current.
    if (!request.resume()) {
        return false;
    }
    answerCurrentWithFeedback(feedback);
    return true;
}

// The same number serves as reply code and as key for the description, which keeps the two in
// step.
void CVIVIZUTKPDabTunerControlServer::answerCurrentWithFeedback(unsigned int feedback)
{
    (void)returnCmdReply(feedback, TunerControlFeedback::text(feedback));
}

namespace {

// A refused answer of a device response, traced with the name of the response.
void traceRefused(VIVIZU_tStatus status, const char* builder)
{
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope traceScope(gsResponseDef);
        traceScope.sendFormattedError(
            "DBUSGW: CVIVIZUTKPDabTunerControlServer::%s:  VIVIZU_asyncReturnResult failed (0x%08X)", builder, status);
    }
}

} // namespace

void CVIVIZUTKPDabTunerControlServer::responseStatusPoolVersion(const VersionNumber& versionNumber)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    writeSuccessHead(text);
    text << "versionNumber" << JSONToken::COLON;
    toJSON(text, versionNumber);
    text << JSONToken::END_OBJECT;
    // Answering releases the context, so a second builder called for the same request stops at the
    // null check instead of answering twice.
    traceRefused(answerCurrent(text.mBegin), "responseStatusPoolVersion");
}

void CVIVIZUTKPDabTunerControlServer::responseStatusRequiredFirmwareVersion(const VersionNumber& versionNumber)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    writeSuccessHead(text);
    text << "versionNumber" << JSONToken::COLON;
    toJSON(text, versionNumber);
    text << JSONToken::END_OBJECT;
    traceRefused(answerCurrent(text.mBegin), "responseStatusRequiredFirmwareVersion");
}

void CVIVIZUTKPDabTunerControlServer::responseStatusFirmwareVersions(const TVQVector<VersionNumber>& versionNumbers)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    writeSuccessHead(text);
    text << "versionNumbers" << JSONToken::COLON;
    // Here the member is a list under a plural key, unlike the single versionNumber object of the
    // two builders above.
    toJSON(text, versionNumbers);
    text << JSONToken::END_OBJECT;
    traceRefused(answerCurrent(text.mBegin), "responseStatusFirmwareVersions");
}

void CVIVIZUTKPDabTunerControlServer::responseSwapTunerRoles(Tuner role1Tuner, Tuner role2Tuner)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    // This answer has no code or description members; the object holds just the two roles, each
    // with the tuner now assigned to it.
    text << JSONToken::BEGIN_OBJECT << "role1Tuner" << JSONToken::COLON;
    toJSON(text, role1Tuner);
    text << JSONToken::COMMA << "role2Tuner" << JSONToken::COLON;
    toJSON(text, role2Tuner);
    text << JSONToken::END_OBJECT;
    traceRefused(answerCurrent(text.mBegin), "responseSwapTunerRoles");
}

void CVIVIZUTKPDabTunerControlServer::responseFrequencyLabel(const CVQString& label)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    writeSuccessHead(text);
    text << "label" << JSONToken::COLON << label << JSONToken::END_OBJECT;
    traceRefused(answerCurrent(text.mBegin), "responseFrequencyLabel");
}

void CVIVIZUTKPDabTunerControlServer::responseTunerParameter(unsigned int tunerParameter, unsigned int value)
{
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream text;
    // Also sent without the success head. The parameter number is repeated beside its value: 7 and
    // 3 give {"tunerParameter":7,"value":3}.
    text << JSONToken::BEGIN_OBJECT << "tunerParameter" << JSONToken::COLON << tunerParameter << JSONToken::COMMA
         << "value" << JSONToken::COLON << value << JSONToken::END_OBJECT;
    traceRefused(answerCurrent(text.mBegin), "responseTunerParameter");
}

// ---------------------------------------------------------------- fixed answers

void CVIVIZUTKPDabTunerControlServer::requestGetRadiomuxVersion(CJSONOStream& text)
{
    // Appends to the caller's stream and sends nothing itself. The stream should be empty on
    // entry, since the print below shows its text from the beginning.
    writeSuccessHead(text);
    text << "versionNumber" << JSONToken::COLON << JSONToken::BEGIN_OBJECT << "majorVersion" << JSONToken::COLON << 1
         << JSONToken::COMMA << "minorVersion" << JSONToken::COLON << 0 << JSONToken::COMMA << "patchVersion"
         << JSONToken::COLON << 1 << JSONToken::END_OBJECT << JSONToken::END_OBJECT;
    std::printf("Current radiomux version  = %s", text.mBegin);
    // The printed line has no newline at its end, so without the flush it could stay in the stdout
    // buffer.
    std::fflush(stdout);
}

bool CVIVIZUTKPDabTunerControlServer::isValidFrequencyLabel(const CVQString& label) const
{
    CVQTraceScope traceScope(gsLabelDef);
    if (inTable(label, kBandIIILabels)) {
        traceScope.sendFormattedMessage("isValidFrequencyLabel: find in DAB BAND III: label= %s", label.c_str());
        return true;
    }
    // The tables share no label, as the entries here start with L and those of Band III with a
    // digit. The search order thus never changes the result, only which trace is written: "LC"
    // fails the first table and is found here, while "lc" fails both.
    if (inTable(label, kLBandLabels)) {
        traceScope.sendFormattedMessage("isValidFrequencyLabel: find in DAB L-BAND: label= %s", label.c_str());
        return true;
    }
    traceScope.sendFormattedMessage("isValidFrequencyLabel: can't find label: %s", label.c_str());
    return false;
}

// ---------------------------------------------------------------- attribute reads

template <class T>
void CVIVIZUTKPDabTunerControlServer::answerAttribute(const char* name, const TXRBAttribute<T>& entry)
{
    CJSONOStream text;
    writeAttribute(text, entry);
    // Before the first report from the device the client still gets an answer at once, holding the
    // state alone. The name is used only in the trace.
    const VIVIZU_tStatus status = answerCurrent(text.mBegin);
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope traceScope(gsResponseDef);
        traceScope.sendFormattedError(
            "DBUSGW: CVIVIZUTKPDabTunerControlServer::onRequest %s:  VIVIZU_asyncReturnResult failed (0x%08X)", name,
            status);
    }
}

void CVIVIZUTKPDabTunerControlServer::readDeviceState(const char*)
{
    // The read returns [2,value] although the signal of this attribute is a named object, so a
    // client cannot use one parser for both. The same holds for the next two reads.
    answerAttribute("deviceState", mDeviceState);
}
void CVIVIZUTKPDabTunerControlServer::readDAB2DABLinkingSwitch(const char*)
{
    answerAttribute("DAB2DABLinkingSwitch", mDAB2DABLinkingSwitch);
}
void CVIVIZUTKPDabTunerControlServer::readDynamicRangeControlSwitch(const char*)
{
    answerAttribute("dynamicRangeControlSwitch", mDynamicRangeControlSwitch);
}
void CVIVIZUTKPDabTunerControlServer::readCodingData(const char*)
{
    answerAttribute("codingData", mCodingData);
}
void CVIVIZUTKPDabTunerControlServer::readHwError(const char*)
{
    answerAttribute("hwError", mHwError);
}
void CVIVIZUTKPDabTunerControlServer::readReferenceTime(const char*)
{
    answerAttribute("referenceTime", mReferenceTime);
}
void CVIVIZUTKPDabTunerControlServer::readLBandSwitch(const char*)
{
    answerAttribute("lBandSwitch", mLBandSwitch);
}
void CVIVIZUTKPDabTunerControlServer::readTunerState(const char*)
{
    answerAttribute("tunerState", mTunerState);
}
void CVIVIZUTKPDabTunerControlServer::readTunerQuality(const char*)
{
    answerAttribute("tunerQuality", mTunerQuality);
}
void CVIVIZUTKPDabTunerControlServer::readDiagSwitch(const char*)
{
    answerAttribute("diagSwitch", mDiagSwitch);
}
