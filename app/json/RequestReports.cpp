/*
 * Turns a request key that matched no expected member into one line of diagnostics, sent to a
 * trace scope, the system log or standard output. Each function has the signature of the parameter
 * reader's callback, so a caller picks wording and destination by the function it puts in its
 * Reporter. Control then runs straight through: the untyped context becomes the name in the
 * message, and the key is printed by explicit length. Nothing is returned, so a report cannot
 * change how the reading goes on.
 */
#include "app/json/RequestReports.h"

#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstdio>

namespace RequestReports {

namespace {

// The definitions stand above the two long-lived scopes because objects at namespace level in one
// file are constructed in the order written, and each scope is built from its definition.
CVQTraceScopeDef gsStationDef("radiomux_CVIVIZUTKPTunerStationServer", "parameters");
CVQTraceScopeDef gsTunerControlDef("radiomux_CVIVIZUTKPDabTunerControlServer", "onRequest");
CVQTraceScopeDef gsFollowingMasterDef("radiomux_CVIVIZUTKPTunerFollowingMasterServer", "Process");
CVQTraceScopeDef gsAnnouncementDef("radiomux_CVIVIZUTKPTunerAnnouncementServer", "Process");
// The two bridges trace through scopes kept open for the whole run, as their services do.
CVQTraceScope gsFollowingMasterTrace(gsFollowingMasterDef);
CVQTraceScope gsAnnouncementTrace(gsAnnouncementDef);

// The cast is unchecked: the context must point to a NUL-terminated string, since %s reads it to
// its end.
const char* text(const void* context)
{
    return static_cast<const char*>(context);
}

// Keys come from outside and may be long; a message carries at most `most` bytes of one.
int shown(std::string_view key, std::size_t most)
{
    // The limit is applied before narrowing to int, so a huge size cannot turn into a negative
    // precision, which printf-style formatting ignores. With a limit of 200, a 300-byte key gives
    // 200 and a 5-byte key gives 5.
    return static_cast<int>(key.size() > most ? most : key.size());
}

} // namespace

void station(const void* context, std::string_view key)
{
    CVQTraceScope scope(gsStationDef);
    scope.sendFormattedWarning("Unknown Parameter %s - %.*s", text(context), shown(key, 200), key.data());
}

void tunerControlTraced(const void* method, std::string_view key)
{
    CVQTraceScope scope(gsTunerControlDef);
    scope.sendFormattedWarning("Unknown Parameter CVIVIZUTKPDabTunerControlServer::%s - %.*s", text(method),
                               shown(key, 127), key.data());
}

void tunerControlLogged(const void* method, std::string_view key)
{
    VQSyslog::logMsg(0, VQSyslog::Notice, "Unknown Parameter CVIVIZUTKPDabTunerControlServer::%s - %.*s", text(method),
                     shown(key, 127), key.data());
}

void tunerControlValidateForm(const void* method, std::string_view key)
{
    CVQTraceScope scope(gsTunerControlDef);
    scope.sendFormattedWarning("CVIVIZUTKPDabTunerControlServer::%s: Unknown Parameter - %.*s", text(method),
                               shown(key, 127), key.data());
}

void followingMaster(const void* method, std::string_view key)
{
    gsFollowingMasterTrace.sendFormattedMessage("Unknown Parameter CVIVIZUTKPTunerFollowingMasterServer::%s - %.*s",
                                                text(method), static_cast<int>(key.size()), key.data());
}

void announcement(const void* method, std::string_view key)
{
    gsAnnouncementTrace.sendFormattedMessage("Unknown Parameter CVIVIZUTKPTunerAnnouncementServer::%s - %.*s",
                                             text(method), static_cast<int>(key.size()), key.data());
}

void followingSlaveSignal(const void* signal, std::string_view key)
{
    // Here the key precedes the name, so the length and key pointer come first in the arguments.
    std::printf("CVIVIZUTKPTunerFollowingSlaveClient: unexpected member %.*s in %s\n", static_cast<int>(key.size()),
                key.data(), text(signal));
}

} // namespace RequestReports
