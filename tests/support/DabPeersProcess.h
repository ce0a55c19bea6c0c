// The D-Bus peers tool (dabpeers) as a real process for tests: started on the bus that
// DBUS_SESSION_BUS_ADDRESS names, driven by its control lines, ended and reaped at the end.
// One test thread uses an instance; nothing is locked.
#pragma once

#include "tests/support/SpawnedProcess.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

#ifdef RADIOMUX_BINARY_DIR
inline std::string dabPeersExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/dabpeers/dabpeers";
}
#endif

class DabPeersProcess {
public:
    struct Call {
        std::string role;
        std::string method;
        bool noReply = false;
        std::string parameters;
    };

    DabPeersProcess() = default;
    ~DabPeersProcess();
    DabPeersProcess(DabPeersProcess const&) = delete;
    DabPeersProcess& operator=(DabPeersProcess const&) = delete;

    // Starts it with the given roles ("kv,mixer" or "all"); waits for its ready line.
    bool start(std::string const& executable, std::string const& roles, int timeoutMs = 10000);
    // "quit", then SIGKILL when it has not ended within timeoutMs (generous: leaving the bus
    // takes a while in the sanitizer builds on a loaded machine); returns its exit status.
    int stop(int timeoutMs = 15000);

    // Sends one command line; returns every answer line, the last one "ok..." or "err...";
    // "" when the process did not answer within timeoutMs.
    std::string command(std::string const& line, int timeoutMs = 10000);
    // True when the command's last line starts with "ok".
    bool ok(std::string const& line, int timeoutMs = 10000);

    std::vector<Call> calls();
    // The recorded calls of one role and method, in arrival order.
    std::vector<Call> calls(std::string const& role, std::string const& method);
    // Waits, bounded, until count such calls were recorded.
    bool awaitCalls(std::string const& role, std::string const& method, unsigned count, int timeoutMs = 10000);

    pid_t pid() const { return mProcess.pid(); }

    // The escaping of texts on control lines.
    static std::string escape(std::string const& text);
    static std::string unescape(std::string const& text);

private:
    SpawnedProcess mProcess;
};

} // namespace testsupport
