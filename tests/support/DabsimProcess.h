// The simulated tuner device as a real process for tests: a service broker in
// a fresh temporary platform root, dabsim started against it with its control
// socket in a private temporary directory, ready once it says "dabsim ready";
// control commands sent as JSON lines; on stop the process is ended by its
// pid and its directory removed; the broker goes with the object.
// One test thread uses it at a time.
#pragma once

#include "tests/support/BrokerProcess.h"
#include "tests/support/SpawnedProcess.h"

#include <deque>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

#ifdef RADIOMUX_BINARY_DIR
inline std::string dabsimExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim";
}
#endif

class DabsimProcess {
public:
    DabsimProcess() = default;
    ~DabsimProcess();
    DabsimProcess(const DabsimProcess&) = delete;
    DabsimProcess& operator=(const DabsimProcess&) = delete;

    // Starts the broker (unless it runs already, started through broker() or
    // by an earlier start) and dabsim with the extra arguments; waits at most
    // timeoutMs for its ready line. After stop() it may be started again.
    bool start(const std::string& dabsim, const std::string& brokerExe, const std::vector<std::string>& args = {},
               int timeoutMs = 10000);
    // Ends dabsim by its pid (SIGTERM, SIGKILL after timeoutMs), reaps it and
    // removes its directory; the broker runs on until destruction. Returns
    // dabsim's exit status, 128 + signal, or -1.
    int stop(int timeoutMs = 5000);

    // One command line, its answer line without the newline ("" when none came within timeoutMs).
    // An answer that comes after its command gave up is read by a later command and set
    // aside (the entries of a late "received" or "await" kept in receivedLog()), so that every
    // command gets its own answer.
    std::string command(const std::string& json, int timeoutMs = 10000);
    // The command's answer starts with {"ok":true.
    bool ok(const std::string& json) { return command(json).rfind("{\"ok\":true", 0) == 0; }
    // A "send" command, repeated while dabsim answers "not linked" (it has not linked to
    // the stub yet), for at most timeoutMs; the last answer.
    std::string commandWhenLinked(const std::string& json, int timeoutMs = 10000);
    // commandWhenLinked, true when it was sent; any refusal but "not linked" is added
    // to the test's failures.
    bool sendWhenLinked(const std::string& json, int timeoutMs = 10000);

    // Waits until the entries taken so far hold fragment (at most timeoutMs);
    // every entry taken is kept in receivedLog() until cleared.
    bool waitReceived(const std::string& fragment, int timeoutMs = 10000);
    // Takes what dabsim holds now into receivedLog(), without waiting.
    void takeReceived();
    // Takes what dabsim holds now, then waits in dabsim ("await") for each further
    // message until holds() is true over receivedLog(), at most timeoutMs: for a
    // message of interfaceKey and id only when both are given, else for any.
    bool awaitReceived(const std::function<bool()>& holds, int timeoutMs, const std::string& interfaceKey = "",
                       const std::string& id = "");
    const std::string& receivedLog() const { return mReceived; }
    void clearReceived() { mReceived.clear(); }

    pid_t pid() const { return mProcess.pid(); }
    const std::string& controlPath() const { return mControl; }
    const std::string& directory() const { return mDir; }
    BrokerProcess& broker() { return mBroker; }

private:
    // Adds the entries of a "received" or "await" answer to receivedLog().
    void keepEntries(const std::string& answer);

    BrokerProcess mBroker;
    SpawnedProcess mProcess;
    int mSocket = -1;
    std::string mDir;
    std::string mControl;
    std::string mPending;
    std::string mReceived;
    // Commands still owed an answer, oldest first: true for a "received" or an "await".
    std::deque<bool> mOwed;
};

} // namespace testsupport
