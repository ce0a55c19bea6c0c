// The service broker stand-in as a real process for tests: started at a path
// (by default the broker path under a fresh temporary platform root), ready
// once it says so, stopped and reaped at the end.
#pragma once

#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempPlatformRoot.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace testsupport {

#ifdef RADIOMUX_BINARY_DIR
inline std::string brokerExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/broker/servicebroker";
}
#endif

class BrokerProcess {
public:
    BrokerProcess() = default;
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // Starts the broker at "/srv/servicebroker" below a temporary platform root
    // that lives as long as this object.
    bool startInTempRoot(const std::string& executable);
    // Starts the broker at path; waits at most timeoutMs until it serves.
    bool start(const std::string& executable, const std::string& path, int timeoutMs = 10000);
    // SIGTERM, then SIGKILL when it has not ended within timeoutMs; reaps it.
    // Returns its exit status, 128 + signal, or -1.
    int stop(int timeoutMs = 5000);

    // The broker's book-keeping, one line per entry ("" when it cannot be asked).
    std::string state() const;
    // Lines of state() that start with word ("registration", "attachment", "notification").
    int count(const char* word) const;

    pid_t pid() const { return mProcess.pid(); }
    const std::string& path() const { return mPath; }

    // Broker restarts: SIGKILL (no orderly end, as when it crashes) and reaped;
    // restart() then starts it again at the same path, bounded like start().
    int kill();
    bool restart(const std::string& executable, int timeoutMs = 10000);

private:
    SpawnedProcess mProcess;
    std::string mPath;
    std::unique_ptr<TempPlatformRoot> mRoot;
};

} // namespace testsupport
