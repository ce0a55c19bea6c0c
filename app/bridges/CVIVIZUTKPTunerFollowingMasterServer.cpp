/*
 * Each D-Bus request enters at onRequest, which keeps its context as the current request and finds
 * the handler by name in sMethodRows. The handlers that take parameters read the JSON into locals,
 * after a range check where numbers are involved, and call the matching request method; attribute
 * names are answered from cached entries. In the other direction the setters fill that cache and
 * emit a signal when a value changes. Answers go to whichever request is current, so a late answer
 * needs its request parked first; onRequest releases whatever is left.
 */
#include "app/bridges/CVIVIZUTKPTunerFollowingMasterServer.h"

#include "app/bridges/FollowingMasterLinkingSwitch.h"
#include "app/bridges/TunerControlFeedback.h"
#include "app/json/JSONTKPTunerFollowingMaster.h"
#include "app/json/RequestBounds.h"
#include "app/json/RequestReports.h"
#include "framework/CVQAsserter.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cstring>

using namespace TKPTunerFollowingMaster;
using RequestParameters::i16;
using RequestParameters::i32;
using RequestParameters::member;
using RequestParameters::Member;
using RequestParameters::Range;
using RequestParameters::u32;

namespace {

// Must stay defined before gsTrace, which is built from it; globals in one source file are
// initialised in the order of their definition.
CVQTraceScopeDef gsServerDef("radiomux_CVIVIZUTKPTunerFollowingMasterServer", "Process");
// Kept open for the whole run: requests and signals are traced from two threads, and a
// scope's messages are safe from any thread.
CVQTraceScope gsTrace(gsServerDef);

// Selector numbers, device types and engineering parameters are unsigned words on the
// wire; the debug event's type and tuner are signed.
const Range kDebugEventRanges[] = {i32("evType"), i32("evTuner")};
const Range kCodingFlagsRanges[] = {u32("flags")};
const Range kCorrelationRanges[] = {u32("deviceType"), u32("frequency"),   u32("id"),
                                    i16("delay"),      i16("reliability"), i16("volumeAdaption")};
const Range kFollowingModeRanges[] = {u32("master"), u32("slave")};
const Range kEngineeringRanges[] = {u32("engineeringParam"), u32("param")};

// Every method's parameter object: an unknown key is traced with the method's name (a null
// method reports nothing) and its value is then read as the next key. True when the object
// was read whole.
template <std::size_t N>
bool readParameters(const char* parameters, const Member (&members)[N], const char* method)
{
    const RequestParameters::Reporter reporter{method != nullptr ? &RequestReports::followingMaster : nullptr, method};
    // The byte limit has to equal the one in inRange. A text over the limit passes inRange
    // unchecked and is refused only here; a larger limit here would let its numbers be read
    // without a range check.
    return RequestParameters::read(parameters, members,
                                   {RequestParameters::UnknownKey::ValueAsKey, RequestParameters::Commas::Optional,
                                    RequestBounds::kFollowingMasterRequestBytes},
                                   reporter)
        .whole();
}

template <class T>
void writeAttribute(CJSONOStream& s, const TXRBAttribute<T>& entry, void (*value)(CJSONOStream&, const T&))
{
    // Writes the state alone or the state and the value: with s standing for the number of
    // DATA_STATE_VALID, valid coding flags of 5 give [s,5], while an entry in another state gives
    // just its number in brackets, so the receiver can tell that no value is held.
    s << JSONToken::BEGIN_ARRAY << static_cast<unsigned int>(entry.state);
    if (entry.state == XRB::DATA_STATE_VALID) {
        s << JSONToken::COMMA;
        value(s, entry.value);
    }
    s << JSONToken::END_ARRAY;
}

// clang-format off
void writeBool(CJSONOStream& s, const bool& v) { s << v; }
void writeUInt(CJSONOStream& s, const unsigned int& v) { s << v; }
// These wrappers have the exact signature writeAttribute expects, and their parameter type picks
// the right toJSON overload.
void writeState(CJSONOStream& s, const FollowingState& v) { toJSON(s, v); }
void writeCorrelations(CJSONOStream& s, const TVQVector<CorrelationData>& v) { toJSON(s, v); }
void writeModes(CJSONOStream& s, const TVQVector<FollowingMode>& v) { toJSON(s, v); }
// clang-format on

} // namespace

// The strings are the names callers send, so changing one breaks them. Plain attribute names read
// the cache; requestGetDab2FmLinkingSwitch does not, and delivers its value by signal. sMethods is
// built from this array and therefore follows it.
const TVIVIZUMethod<CVIVIZUTKPTunerFollowingMasterServer> CVIVIZUTKPTunerFollowingMasterServer::sMethodRows[] = {
    {"requestSetFollowingSwitch", &CVIVIZUTKPTunerFollowingMasterServer::onSetFollowingSwitch},
    {"requestSetDebugEvent", &CVIVIZUTKPTunerFollowingMasterServer::onSetDebugEvent},
    {"requestSetCodingFlags", &CVIVIZUTKPTunerFollowingMasterServer::onSetCodingFlags},
    {"requestSetCorrelationDataList", &CVIVIZUTKPTunerFollowingMasterServer::onSetCorrelationDataList},
    {"requestSetFollowingMode", &CVIVIZUTKPTunerFollowingMasterServer::onSetFollowingMode},
    {"requestSetEngineeringParam", &CVIVIZUTKPTunerFollowingMasterServer::onSetEngineeringParam},
    {"requestGetEngineeringParam", &CVIVIZUTKPTunerFollowingMasterServer::onGetEngineeringParam},
    {"followingSwitch", &CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingSwitch},
    {"followingState", &CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingState},
    {"codingFlags", &CVIVIZUTKPTunerFollowingMasterServer::onReadCodingFlags},
    {"correlationDataList", &CVIVIZUTKPTunerFollowingMasterServer::onReadCorrelationDataList},
    {"followingModes", &CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingModes},
    {"requestGetDab2FmLinkingSwitch", &CVIVIZUTKPTunerFollowingMasterServer::onGetDab2FmLinkingSwitch},
};
const TVIVIZUMethodTable<CVIVIZUTKPTunerFollowingMasterServer>
    CVIVIZUTKPTunerFollowingMasterServer::sMethods(sMethodRows);

CVIVIZUTKPTunerFollowingMasterServer::CVIVIZUTKPTunerFollowingMasterServer(const char* roleName)
    : CVIVIZUService(SERVICE_NAME, roleName)
{
    setDroppedAnswer(TunerControlFeedback::interruptedReply());
}

void CVIVIZUTKPTunerFollowingMasterServer::onRequest(void* requestContext, const char* method, const char* parameters,
                                                     int noReplyExpected)
{
    gsTrace.sendFormattedMessage("CVIVIZUTKPTunerFollowingMasterServer::onRequest -> method =%s params =%s",
                                 method != nullptr ? method : "(null)", parameters != nullptr ? parameters : "(null)");
    // Set before the dispatch, since the handlers answer through this context. The flag is
    // inverted: a noReplyExpected of 0 makes mReplyExpected true.
    mReqContext = requestContext;
    mReplyExpected = noReplyExpected == 0;
    (void)sMethods.dispatch(*this, method, parameters);
    // Methods without an answer, unknown names and parked requests all end here: whatever
    // is still current is released unanswered.
    releaseRequest();
}

// Checks the numbers in the raw text before they are read into typed variables. True only means
// that reading may go on, not that the text is well formed. False means the request has already
// been answered with code 6, so the caller must return at once; flags of -1, for example, do not
// fit u32 and end that way.
bool CVIVIZUTKPTunerFollowingMasterServer::inRange(const char* parameters, const Range* ranges, std::size_t count,
                                                   const Member* members, std::size_t memberCount)
{
    // A text too long to be read is left unread to the parameter reader, which refuses it
    // as it refuses any malformed text.
    if (!RequestParameters::withinLength(parameters, RequestBounds::kFollowingMasterRequestBytes) ||
        RequestParameters::numbersInRange(parameters, ranges, count, members, memberCount,
                                          RequestParameters::UnknownKey::ValueAsKey)) {
        return true;
    }
    gsTrace.sendFormattedWarning("CVIVIZUTKPTunerFollowingMasterServer: a value out of its range: %s", parameters);
    (void)returnCmdReply(6, "invalid parameters");
    return false;
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetFollowingSwitch(const char* parameters)
{
    // No inRange call is needed, as the one member is a bool. If the text is not read whole,
    // nothing changes and onRequest releases the request unanswered.
    bool enable = false;
    const Member members[] = {member("enable", enable)};
    if (!readParameters(parameters, members, "requestSetFollowingSwitch")) {
        return;
    }
    gsTrace.sendFormattedMessage(
        "CVIVIZUTKPTunerFollowingMasterServer::requestSetFollowingSwitch -call requestSetFollowingSwitch");
    // The switch is configured first, and the request then passes on configured() rather than
    // enable, so it carries the value the switch really holds. The answer below is sent without
    // looking at the result of the request or of the write.
    FollowingMasterLinkingSwitch::configure(enable);
    (void)requestSetFollowingSwitch(FollowingMasterLinkingSwitch::configured());
    FollowingMasterLinkingSwitch::writeStoredAsync();
    CJSONOStream empty;
    (void)returnReply(empty);
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetDebugEvent(const char* parameters)
{
    int evType = 0;
    int evTuner = 0;
    CVQBuffer evData;
    // Each member ties a key to the local that the reader fills, so the locals must outlive the
    // array. evData has no entry in kDebugEventRanges because it is not read as a number.
    const Member members[] = {member("evType", evType), member("evTuner", evTuner), member("evData", evData)};
    if (!inRange(parameters, kDebugEventRanges, members)) {
        return;
    }
    if (readParameters(parameters, members, "requestSetDebugEvent")) {
        (void)requestSetDebugEvent(evType, evTuner, evData);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetCodingFlags(const char* parameters)
{
    unsigned int flags = 0;
    const Member members[] = {member("flags", flags)};
    if (!inRange(parameters, kCodingFlagsRanges, members)) {
        return;
    }
    // This method reports no unknown key.
    if (readParameters(parameters, members, nullptr)) {
        gsTrace.sendFormattedMessage("CVIVIZUTKPTunerFollowingMasterServer::requestSetCodingFlags flags =%u", flags);
        (void)requestSetCodingFlags(flags);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetCorrelationDataList(const char* parameters)
{
    TVQVector<CorrelationData> list;
    // The list is converted by the fromJSON overload given here. The range check before it works
    // on the text, so no entry is converted when a number is refused.
    const Member members[] = {member("correlationDataList", list, fromJSON)};
    if (!inRange(parameters, kCorrelationRanges, members)) {
        return;
    }
    if (readParameters(parameters, members, "requestSetCorrelationDataList")) {
        (void)requestSetCorrelationDataList(list);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetFollowingMode(const char* parameters)
{
    FollowingMode mode;
    bool enable = false;
    const Member members[] = {member("followingMode", mode), member("enable", enable)};
    if (!inRange(parameters, kFollowingModeRanges, members)) {
        return;
    }
    if (readParameters(parameters, members, "requestSetFollowingMode")) {
        (void)requestSetFollowingMode(mode, enable);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onSetEngineeringParam(const char* parameters)
{
    EngineeringParam param{};
    unsigned int value = 0;
    const Member members[] = {member("engineeringParam", param), member("param", value)};
    if (!inRange(parameters, kEngineeringRanges, members)) {
        return;
    }
    if (readParameters(parameters, members, "requestSetEngineeringParam")) {
        (void)requestSetEngineeringParam(param, value);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onGetEngineeringParam(const char* parameters)
{
    EngineeringParam param{};
    // Shares kEngineeringRanges with the setter, although it reads only engineeringParam. The
    // value comes back through responseGetEngineeringParam.
    const Member members[] = {member("engineeringParam", param)};
    if (!inRange(parameters, kEngineeringRanges, members)) {
        return;
    }
    if (readParameters(parameters, members, "requestGetEngineeringParam")) {
        // The gateway server parks the current request until the master's response.
        (void)requestGetEngineeringParam(param);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingSwitch(const char*)
{
    answerAttribute(UPD_ID_followingSwitch, "followingSwitch");
}

void CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingState(const char*)
{
    answerAttribute(UPD_ID_followingState, "followingState");
}

void CVIVIZUTKPTunerFollowingMasterServer::onReadCodingFlags(const char*)
{
    answerAttribute(UPD_ID_codingFlags, "codingFlags");
}

void CVIVIZUTKPTunerFollowingMasterServer::onReadCorrelationDataList(const char*)
{
    // The last argument is only the word used in the failure trace, so it may differ from the
    // method name correlationDataList.
    answerAttribute(UPD_ID_correlationDataList, "correlations");
}

void CVIVIZUTKPTunerFollowingMasterServer::onReadFollowingModes(const char*)
{
    answerAttribute(UPD_ID_followingModes, "followingModes");
}

void CVIVIZUTKPTunerFollowingMasterServer::onGetDab2FmLinkingSwitch(const char*)
{
    // The caller gets an empty answer first and the value separately as a followingSwitch signal,
    // so it must listen for that signal. The value is read from configured(), not from
    // mFollowingSwitch, and has the same form as a change notification, such as
    // {"followingSwitch":true}.
    CJSONOStream empty;
    (void)returnReply(empty);
    CJSONOStream data;
    data << JSONToken::BEGIN_OBJECT << "followingSwitch" << JSONToken::COLON
         << FollowingMasterLinkingSwitch::configured() << JSONToken::END_OBJECT;
    gsTrace.sendFormattedMessage("followingSetting: CVIVIZUTKPTunerFollowingMasterServer:: followingSwitch =%s",
                                 data.mBegin);
    (void)emit("followingSwitch", data);
}

std::string CVIVIZUTKPTunerFollowingMasterServer::attributeText(UpdateIdEnum id)
{
    CJSONOStream s;
    switch (id) {
    case UPD_ID_followingSwitch:
        writeAttribute(s, mFollowingSwitch, &writeBool);
        break;
    case UPD_ID_followingState:
        writeAttribute(s, mFollowingState, &writeState);
        break;
    case UPD_ID_codingFlags:
        writeAttribute(s, mCodingFlags, &writeUInt);
        break;
    case UPD_ID_correlationDataList:
        writeAttribute(s, mCorrelationDataList, &writeCorrelations);
        break;
    case UPD_ID_followingModes:
        writeAttribute(s, mFollowingModes, &writeModes);
        break;
    default:
        // An unknown id gives an empty text, while a known attribute without a valid value still
        // gives its state.
        return std::string();
    }
    return s.mBegin != nullptr ? std::string(s.mBegin) : std::string();
}

void CVIVIZUTKPTunerFollowingMasterServer::answerAttribute(UpdateIdEnum id, const char* word)
{
    if (mReqContext == nullptr) {
        return;
    }
    const std::string text = attributeText(id);
    const VIVIZU_tStatus status = answerCurrent(text.c_str());
    if (VIVIZU_IS_ERROR(status)) {
        gsTrace.sendFormattedMessage(
            "DBUSGW: CVIVIZUTKPTunerFollowingMasterServer::onRequest %s:  VIVIZU_asyncReturnResult failed (0x%08X)",
            word, status);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::onReplied(VIVIZU_tStatus status, const char* /*text*/)
{
    if (VIVIZU_IS_ERROR(status)) {
        gsTrace.sendFormattedMessage(
            "CVIVIZUTKPTunerFollowingMasterServer::returnReply:  VIVIZU_asyncReturnResult failed (0x%08X)", status);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::responseGetEngineeringParam(EngineeringParam param, unsigned int value)
{
    // The answer goes to the request that is current now. onRequest releases its request when the
    // handler returns, so for a late response the parked request must be made current again first;
    // otherwise the value is dropped here. A value of 3 ends up as the param member next to
    // engineeringParam.
    if (mReqContext == nullptr) {
        return;
    }
    CJSONOStream s;
    s << JSONToken::BEGIN_OBJECT << "engineeringParam" << JSONToken::COLON;
    toJSON(s, param);
    s << JSONToken::COMMA << "param" << JSONToken::COLON << value << JSONToken::END_OBJECT;
    const VIVIZU_tStatus status = answerCurrent(s.mBegin);
    if (VIVIZU_IS_ERROR(status)) {
        gsTrace.sendFormattedMessage("DBUSGW: CVIVIZUTKPTunerFollowingMasterServer::responseGetEngineeringParam:  "
                                     "VIVIZU_asyncReturnResult failed (0x%08X)",
                                     status);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::responseFeedback(TKPTunerTypes::Feedback feedback)
{
    const unsigned int code = static_cast<unsigned int>(feedback);
    (void)returnCmdReply(code, TunerControlFeedback::text(code));
}

// ---------------------------------------------------------------- attribute cache

namespace {

// A valid entry holding an equal value is stored again without a signal.
template <class T>
bool store(TXRBAttribute<T>& entry, const T& value)
{
    // Compared before the entry is overwritten, and the state counts too: the first false stored
    // in an entry that is not yet valid returns true and is signalled, although the held value may
    // already be false. A second false returns false, and no signal follows.
    const bool unchanged = entry.state == XRB::DATA_STATE_VALID && entry.value == value;
    entry.value = value;
    entry.state = XRB::DATA_STATE_VALID;
    return !unchanged;
}

} // namespace

void CVIVIZUTKPTunerFollowingMasterServer::setFollowingSwitch(bool value)
{
    // The cache is filled before the signal because sendNotification takes the value from it, not
    // from an argument.
    if (store(mFollowingSwitch, value)) {
        (void)sendNotification(UPD_ID_followingSwitch);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::setFollowingState(const FollowingState& value)
{
    if (store(mFollowingState, value)) {
        (void)sendNotification(UPD_ID_followingState);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::setCodingFlags(unsigned int value)
{
    if (store(mCodingFlags, value)) {
        (void)sendNotification(UPD_ID_codingFlags);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::setCorrelationDataList(const TVQVector<CorrelationData>& value)
{
    // The comparison covers the whole list, and a difference in one entry sends the complete list
    // again.
    if (store(mCorrelationDataList, value)) {
        (void)sendNotification(UPD_ID_correlationDataList);
    }
}

void CVIVIZUTKPTunerFollowingMasterServer::setFollowingModes(const TVQVector<FollowingMode>& value)
{
    if (store(mFollowingModes, value)) {
        (void)sendNotification(UPD_ID_followingModes);
    }
}

bool CVIVIZUTKPTunerFollowingMasterServer::sendNotification(UpdateIdEnum id)
{
    gsTrace.sendFormattedMessage("CVIVIZUTKPTunerFollowingMasterServer::sendNotification id = %s ", toString(id));
    CJSONOStream data;
    const char* name = nullptr;
    // The signals have two forms. Switch and state are sent as an object keyed by the signal name,
    // without the entry's state, which is valid once store has run; the others use writeAttribute,
    // as attribute reads do. So a true switch gives {"followingSwitch":true}, while flags of 5
    // give an array of the state number and 5.
    switch (id) {
    case UPD_ID_followingSwitch:
        name = "followingSwitch";
        data << JSONToken::BEGIN_OBJECT << name << JSONToken::COLON << mFollowingSwitch.value << JSONToken::END_OBJECT;
        break;
    case UPD_ID_followingState:
        name = "followingState";
        data << JSONToken::BEGIN_OBJECT << name << JSONToken::COLON;
        toJSON(data, mFollowingState.value);
        data << JSONToken::END_OBJECT;
        break;
    case UPD_ID_codingFlags:
        name = "codingFlags";
        writeAttribute(data, mCodingFlags, &writeUInt);
        break;
    case UPD_ID_correlationDataList:
        name = "correlationDataList";
        writeAttribute(data, mCorrelationDataList, &writeCorrelations);
        break;
    case UPD_ID_followingModes:
        name = "followingModes";
        writeAttribute(data, mFollowingModes, &writeModes);
        break;
    default:
        (void)CVQAsserter::logAssertion(686, "CVIVIZUTKPTunerFollowingMasterServer", "Invalid update id");
        // Returns before emit, since name is still null for an unknown id.
        return false;
    }
    if (id == UPD_ID_followingSwitch || id == UPD_ID_followingState || id == UPD_ID_followingModes) {
        gsTrace.sendFormattedMessage("followingSetting: CVIVIZUTKPTunerFollowingMasterServer:: %s =%s", name,
                                     data.mBegin);
    }
    return emit(name, data);
}

bool CVIVIZUTKPTunerFollowingMasterServer::emit(const char* signal, CJSONOStream& data)
{
    // Without a registration the signal is dropped, not queued. The setters ignore this result, so
    // the new value stays in the cache and later reads still return it.
    if (mRegistration == nullptr) {
        return false;
    }
    const char* const text = data.mBegin != nullptr ? data.mBegin : "{}";
    // True means that the emit call was accepted, not that the signal went out; its outcome goes
    // to onSignalEmitted.
    return VIVIZU_asyncEmit(mRegistration, signal, text, &CVIVIZUService::onSignalEmitted, nullptr) == VIVIZU_ERR_OK;
}
