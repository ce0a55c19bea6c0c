// The unknown-key reports of the services' request parameters, each with its service's own
// text and destination, as the reporters given to the request parameter reader. The context each
// takes is a C string: the method name, or for the station service the "<class>::<method>"
// the text names, or for the following-slave signals the signal name. Stateless; any
// thread (trace scopes and the system log are safe from every thread).
#pragma once

#include <string_view>

namespace RequestReports {

// Trace warning "Unknown Parameter <context> - <key>", the key cut to 200 bytes.
void station(const void* context, std::string_view key);

// "Unknown Parameter CVIVIZUTKPDabTunerControlServer::<method> - <key>", the key cut to 127
// bytes: as a trace warning, or to the system log (module 0, severity 4).
void tunerControlTraced(const void* method, std::string_view key);
void tunerControlLogged(const void* method, std::string_view key);
// Trace warning "CVIVIZUTKPDabTunerControlServer::<method>: Unknown Parameter - <key>".
void tunerControlValidateForm(const void* method, std::string_view key);

// Trace messages "Unknown Parameter CVIVIZUTKPTunerFollowingMasterServer::<method> - <key>"
// and "Unknown Parameter CVIVIZUTKPTunerAnnouncementServer::<method> - <key>".
void followingMaster(const void* method, std::string_view key);
void announcement(const void* method, std::string_view key);

// Standard output: "CVIVIZUTKPTunerFollowingSlaveClient: unexpected member <key> in <signal>".
void followingSlaveSignal(const void* signal, std::string_view key);

} // namespace RequestReports
