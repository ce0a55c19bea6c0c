// The D-Bus peers of the DAB application played by one process: each role owns a bus name
// and object path, answers its methods, records every call with its exact texts and can be
// scripted, started and stopped from the control lines.
// Threads: execute() runs on the control (main) thread; the request handler on the service-IPC
// dispatcher thread. mLock guards every field below it; no blocking service-IPC call is made
// while it is held, since the dispatcher may be waiting for it.
#pragma once

#include "vivizu/vivizu_api.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dabpeers {

struct RoleSpec {
    char const* name; // name on the control lines
    std::string busName;
    std::string objectPath;
    char const* summary;
};

// Every role, in the order of the help text.
std::vector<RoleSpec> const& roleSpecs();

struct CallRecord {
    std::string role;
    std::string method;
    bool noReply;
    std::string parameters;
};

class DabPeers {
public:
    DabPeers() = default;
    ~DabPeers();
    DabPeers(DabPeers const&) = delete;
    DabPeers& operator=(DabPeers const&) = delete;

    // Joins the session bus; false with a message in error.
    bool connect(std::string& error);
    // Runs one control line; returns the answer lines, the last one "ok..." or "err...".
    // quit is set by the "quit" command.
    std::string execute(std::string const& line, bool& quit);
    // Unregisters every role and leaves the bus.
    void close();

private:
    // How one method of one role answers instead of the role's own behaviour.
    struct Script {
        enum Kind { OWN, ANSWER, FAIL } kind = OWN;
        std::string text; // the answer, or the error message
        std::string errorName;
        bool hold = false;
    };
    struct Parked {
        std::string role;
        std::string method;
        std::string parameters;
        VIVIZU_tRequestContext context;
    };
    struct Role {
        RoleSpec const* spec = nullptr;
        VIVIZU_tRegistration registration = nullptr;
    };

    static void onRequest(VIVIZU_tRequestContext context, char const* method, char const* parameters,
                          int noReplyExpected, void* userData);
    void handle(RoleSpec const& spec, VIVIZU_tRequestContext context, char const* method, char const* parameters,
                int noReplyExpected);
    // The answer under the current script; fills errorName for an error answer. Locked.
    std::string answerFor(std::string const& role, std::string const& method, std::string const& parameters,
                          std::string& errorName);
    std::string ownAnswer(std::string const& role, std::string const& method, std::string const& parameters,
                          std::string& errorName);
    static void reply(VIVIZU_tRequestContext context, std::string const& answer, std::string const& errorName);
    Role* findRole(std::string const& name);

    std::string cmdStart(std::string const& role);
    std::string cmdStop(std::string const& role);
    std::string cmdEmit(std::string const& args);
    std::string cmdBurst(std::string const& args);
    std::string cmdRelease(std::string const& role, std::string const& method);
    std::string cmdAwait(std::string const& args);
    std::string cmdShutdown(std::string const& args);

    VIVIZU_tConnection mConnection = nullptr;
    bool mInitialized = false;
    std::map<std::string, Role> mRoles; // touched by the control thread only

    std::mutex mLock;
    std::condition_variable mCallAdded;
    std::vector<CallRecord> mCalls;
    std::map<std::string, Script> mScripts; // "role method"
    std::vector<Parked> mParked;
    std::map<std::string, std::string> mStore; // key/value data: key -> raw JSON value
    unsigned int mNextMuteClientId = 1;
    std::string mShutdownService;
    std::string mShutdownMethod;
    unsigned int mShutdownTimeoutMs = 0;
};

} // namespace dabpeers
