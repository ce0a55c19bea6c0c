// Test fixture: the trace server tool as a real process under a temporary
// platform root, fed commands on its standard input and read line by line.
#pragma once

#include "tests/support/SpawnedProcess.h"

#include <string>
#include <sys/types.h>
#include <vector>

class TraceServerProcess {
public:
    TraceServerProcess() = default;
    ~TraceServerProcess();
    TraceServerProcess(TraceServerProcess const&) = delete;
    TraceServerProcess& operator=(TraceServerProcess const&) = delete;

    // Starts the executable with the arguments (VQ_PLATFORM_ROOT is inherited)
    // and waits for its "ready" line; false when it did not come up.
    bool start(std::string const& executable, std::vector<std::string> const& args = {});
    // Sends one command line.
    void send(std::string const& line);
    // The next output line containing text, waiting at most timeoutMs; empty
    // when none came. Lines read on the way are kept in lines().
    std::string waitFor(std::string const& text, int timeoutMs = 5000);
    std::vector<std::string> const& lines() const { return mLines; }
    // Reads what it has printed so far into lines(), for a later waitFor. It
    // prints every trace line it takes: a test that waits on something else
    // calls this meanwhile, or the server blocks once its output pipe is full.
    void takeOutput();
    // Ends the process (quit, then a kill when it does not go).
    void stop();
    pid_t pid() const { return mProcess.pid(); }

private:
    testsupport::SpawnedProcess mProcess;
    std::vector<std::string> mLines;
    size_t mScanned = 0;
};
