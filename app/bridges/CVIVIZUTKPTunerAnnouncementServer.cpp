/*
 * Translates between D-Bus clients and the announcement operations, keeping no copy of any
 * announcement data. A request enters at onRequest, is dispatched by name to a handler, and the
 * handler parses its parameters, replies and only then calls the virtual request operation. In the
 * other direction each update method wraps its argument in a one-member JSON object and passes it
 * to emit. The reply must come while the request context is still set, as onRequest releases it
 * once the handler returns.
 */
#include "app/bridges/CVIVIZUTKPTunerAnnouncementServer.h"

#include "app/json/JSONTKPTunerAnnouncement.h"
#include "app/json/RequestBounds.h"
#include "app/json/RequestParameters.h"
#include "app/json/RequestReports.h"
#include "app/station/StationConstants.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace TKPTunerAnnouncement;
using RequestParameters::member;
using RequestParameters::Member;
using RequestParameters::Range;
using RequestParameters::u32;

namespace {

// Must stay above gsTrace: objects at namespace scope in one source file are constructed in the
// order of their definitions, and gsTrace is built from this one.
CVQTraceScopeDef gsServerDef("radiomux_CVIVIZUTKPTunerAnnouncementServer", "Process");
// Kept open for the whole run: requests and signals are traced from two threads.
CVQTraceScope gsTrace(gsServerDef);

// The selector's numbers and the announcement type are unsigned words on the wire.
const Range kSelectorRanges[] = {u32("deviceType"), u32("frequency"), u32("id"), u32("annType")};

// Long texts go to the trace in pieces a trace frame carries.
void writeLongTrace(const char* prefix, const char* text)
{
    if (text == nullptr) {
        return;
    }
    // At most 20000 bytes are traced, and anything beyond is dropped. A text of 650 bytes gives
    // pieces of 300, 300 and 50; an empty text gives no trace line.
    const std::size_t length = std::min<std::size_t>(std::strlen(text), 20000);
    for (std::size_t at = 0; at < length; at += 300) {
        const std::string piece(text + at, std::min<std::size_t>(300, length - at));
        gsTrace.sendFormattedMessage("%s %s", prefix, piece.c_str());
    }
}

// A request's numbers in their fields' ranges, and its parameter object read whole; an
// unknown key is traced (the abort's text names it requestAbortTune) and fails the reading.
template <std::size_t N>
bool readParameters(const char* parameters, const Member (&members)[N], const char* request)
{
    // The checks run from left to right and stop at the first failure, so the members are not
    // touched unless length and ranges are fine. A failure inside read may leave them partly
    // filled, so callers must discard them on false. One range table serves both requests,
    // although only the abort has an annType member.
    return RequestParameters::withinLength(parameters, RequestBounds::kAnnouncementRequestBytes) &&
           RequestParameters::numbersInRange(parameters, kSelectorRanges) &&
           RequestParameters::read(parameters, members, RequestParameters::UnknownKey::Fails,
                                   {&RequestReports::announcement, request})
               .whole();
}

} // namespace

CVIVIZUTKPTunerAnnouncementServer::CVIVIZUTKPTunerAnnouncementServer(const char* roleName)
    : CVIVIZUService("DabAnnouncement", roleName)
{
}

// The texts are the method names clients send, so changing one breaks its callers.
// requestSetFilter has a row although its handler refuses it, which gives it a trace of its own.
const TVIVIZUMethod<CVIVIZUTKPTunerAnnouncementServer> CVIVIZUTKPTunerAnnouncementServer::sMethodRows[] = {
    {"requestUnblockStation", &CVIVIZUTKPTunerAnnouncementServer::onUnblockStation},
    {"requestStartTune", &CVIVIZUTKPTunerAnnouncementServer::onStartTune},
    {"requestAbort", &CVIVIZUTKPTunerAnnouncementServer::onAbort},
    {"requestSetFilter", &CVIVIZUTKPTunerAnnouncementServer::onSetFilter},
};
// Has to be defined after the rows it is built from.
const TVIVIZUMethodTable<CVIVIZUTKPTunerAnnouncementServer> CVIVIZUTKPTunerAnnouncementServer::sMethods(sMethodRows);

void CVIVIZUTKPTunerAnnouncementServer::onRequest(void* requestContext, const char* method, const char* parameters,
                                                  int noReplyExpected)
{
    // Both fields are set before anything can reply, because returnCmdReply is given no context of
    // its own. The flag is inverted: noReplyExpected 0 means that a reply is expected.
    mReqContext = requestContext;
    mReplyExpected = noReplyExpected == 0;
    if (method == nullptr) {
        (void)returnCmdReply(8, "invalid method");
    } else if (!sMethods.dispatch(*this, method, parameters)) {
        gsTrace.sendFormattedMessage("CVIVIZUTKPTunerAnnouncementServer::onRequest: unexpected method: %s", method);
        (void)returnCmdReply(8, "invalid method");
    }
    // Reached on every path, with or without a matching method. Handlers reply before they return,
    // so no request is kept for a later answer.
    releaseRequest();
}

// Success is sent before the operation runs and its result is dropped, so the client learns that
// the request was accepted, not that the device carried it out.
void CVIVIZUTKPTunerAnnouncementServer::onUnblockStation(const char* /*parameters*/)
{
    (void)returnCmdReply(0, "success");
    (void)requestUnblockStation();
}

void CVIVIZUTKPTunerAnnouncementServer::onSetFilter(const char* /*parameters*/)
{
    // The filter is neither parsed nor passed on. The client gets the same reply as for an unknown
    // method, and only this trace tells the two apart.
    gsTrace.sendFormattedMessage("CVIVIZUTKPTunerAnnouncementServer::onRequest: method is not implemented: %s",
                                 "requestSetFilter");
    (void)returnCmdReply(8, "invalid method");
}

void CVIVIZUTKPTunerAnnouncementServer::onStartTune(const char* parameters)
{
    StationSelector selector;
    bool blockStation = false;
    // Ties each JSON key to the local variable that the reading fills.
    const Member members[] = {member("station", selector), member("blockStation", blockStation)};
    const bool clean = readParameters(parameters, members, "requestStartTune");
    if (!clean) {
        gsTrace.sendFormattedMessage("CVIVIZUTKPTunerAnnouncementServer::requestStartTune parsing stream got errors");
        (void)returnCmdReply(6, "invalid parameters");
        // Returning here keeps it to one reply per request and stops a partly read selector from
        // being sent on.
        return;
    }
    (void)returnCmdReply(0, "success");
    // The client's device type is replaced, whatever it was. It still has to pass the range check,
    // so an out-of-range deviceType fails the request even though its value is never used.
    selector.deviceType = StationConstants::kDabDeviceType;
    (void)requestStartTune(selector, blockStation, 0);
}

void CVIVIZUTKPTunerAnnouncementServer::onAbort(const char* parameters)
{
    StationSelector selector;
    // The braces zero the value, so it is defined even before the parameters are read.
    AnnouncementType type{};
    const Member members[] = {member("station", selector), member("annType", type)};
    const bool clean = readParameters(parameters, members, "requestAbortTune");
    if (!clean) {
        gsTrace.sendFormattedMessage("CVIVIZUTKPTunerAnnouncementServer::requestAbortTune parsing stream got errors");
        (void)returnCmdReply(6, "invalid parameters");
        return;
    }
    (void)returnCmdReply(0, "success");
    selector.deviceType = StationConstants::kDabDeviceType;
    (void)requestAbort(selector, type, 0);
}

void CVIVIZUTKPTunerAnnouncementServer::onReplied(VIVIZU_tStatus status, const char* text)
{
    if (VIVIZU_IS_ERROR(status)) {
        gsTrace.sendFormattedMessage(
            "CVIVIZUTKPTunerAnnouncementServer::returnReply:  VIVIZU_asyncReturnResult failed (0x%08X)", status);
        // The text is passed as an argument and not as the format, since a percent sign in it
        // would otherwise be taken for a conversion.
        gsTrace.sendFormattedMessage("%s", text);
    }
}

bool CVIVIZUTKPTunerAnnouncementServer::emit(const char* operation, const char* signal, CJSONOStream& data,
                                             bool traceText)
{
    // Without a registration there is nothing to emit on; the signal is dropped without a trace
    // and the caller sees false.
    if (mRegistration == nullptr) {
        return false;
    }
    const VIVIZU_tStatus status =
        VIVIZU_asyncEmit(mRegistration, signal, data.mBegin, &CVIVIZUService::onSignalEmitted, nullptr);
    if (VIVIZU_IS_ERROR(status)) {
        gsTrace.sendFormattedWarning("CVIVIZUTKPTunerAnnouncementServer::%s:  VIVIZU_asyncEmit failed (0x%08X)",
                                     operation, status);
        return false;
    }
    // Only accepted signals have their text traced. The operation name labels the trace, while
    // clients see the signal name.
    if (traceText) {
        writeLongTrace(operation, data.mBegin);
    }
    return true;
}

namespace {

template <class T>
void wrap(CJSONOStream& s, const char* name, const T& value)
{
    // For updateFilters the result is {"filters":...}, with the value written by the toJSON
    // overload for its type.
    s << JSONToken::BEGIN_OBJECT << name << JSONToken::COLON;
    toJSON(s, value);
    s << JSONToken::END_OBJECT;
}

} // namespace

bool CVIVIZUTKPTunerAnnouncementServer::updateFilters(const TVQVector<Filter>& filters)
{
    CJSONOStream s;
    wrap(s, "filters", filters);
    return emit("updateFilters", "filters", s, true);
}

bool CVIVIZUTKPTunerAnnouncementServer::updateAnnouncementList(const TVQVector<Announcement>& list)
{
    CJSONOStream s;
    wrap(s, "announcementList", list);
    // The text of the list is not traced; its size is written instead, and only if the emit was
    // accepted.
    const bool sent = emit("updateAnnouncementList", "announcementList", s, false);
    if (sent) {
        gsTrace.sendFormattedMessage("CVIVIZUTKPTunerAnnouncementServer::updateAnnouncementList size= %d",
                                     list.getSize());
    }
    return sent;
}

// Nothing is compared with an earlier value, so repeated reports of the same station are signalled
// again. As no copy is kept, a client that connects later has to wait for the next update.
bool CVIVIZUTKPTunerAnnouncementServer::updateCurrentStation(const Station& station)
{
    CJSONOStream s;
    wrap(s, "currStation", station);
    return emit("updateCurrentStation", "currStation", s, true);
}

bool CVIVIZUTKPTunerAnnouncementServer::updateTunerState(const TunerState& state)
{
    CJSONOStream s;
    wrap(s, "tunerState", state);
    return emit("updateTunerState", "tunerState", s, true);
}

bool CVIVIZUTKPTunerAnnouncementServer::updateCurrentAnnouncement(const Announcement& announcement)
{
    CJSONOStream s;
    wrap(s, "infoCurrAnnouncement", announcement);
    // The method name and the wire name differ here: traces say updateCurrentAnnouncement, while
    // clients listen for infoCurrAnnouncement.
    return emit("updateCurrentAnnouncement", "infoCurrAnnouncement", s, true);
}
