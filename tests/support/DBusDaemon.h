// A private dbus-daemon for one test: started in a temporary directory, its address put
// into DBUS_SESSION_BUS_ADDRESS, killed and reaped when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ToolResult {
    int exitCode = -1; // -1 when the tool could not be run or was killed
    std::string out;
    std::string err;
};

class DBusDaemon {
public:
    DBusDaemon();
    // With extra elements in the daemon's configuration (for example a raised
    // "max_message_size" limit), placed before its closing tag.
    explicit DBusDaemon(std::string const& extraConfig);
    ~DBusDaemon();
    DBusDaemon(DBusDaemon const&) = delete;
    DBusDaemon& operator=(DBusDaemon const&) = delete;

    bool ok() const { return !mAddress.empty(); }
    std::string const& address() const { return mAddress; }
    std::string const& directory() const { return mDirectory; }
    // The daemon's process (a test of a stalled bus stops and continues it), -1 when none.
    pid_t pid() const { return mPid; }
    // Ends the daemon now (a test of a lost bus); the destructor then only cleans up.
    void kill();

    // Runs a tool (gdbus, dbus-send, busctl...) to its end, bounded by timeoutMsec.
    static ToolResult run(std::vector<std::string> const& argv, int timeoutMsec = 10000);

private:
    pid_t mPid = -1;
    std::string mDirectory;
    std::string mAddress;
};

} // namespace testsupport
