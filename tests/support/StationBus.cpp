#include "tests/support/StationBus.h"

#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <unistd.h>

namespace testsupport {

// ---- StationBus ----

StationBus::~StationBus()
{
    stop();
}

std::string StationBus::platformRoot() const
{
    char const* root = std::getenv("VQ_PLATFORM_ROOT");
    return root != nullptr ? root : "";
}

bool StationBus::start(Tools const& tools, std::vector<std::string> const& dabsimArgs, std::string const& roles)
{
    mDaemon.reset(new DBusDaemon());
    if (!mDaemon->ok())
        return false;
    mWorkDir = makeTempDir("station-work");
    makeDirs(mWorkDir + "/usr/var/qdb");
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(mWorkDir.c_str()) != 0)
        return false;
    mOldCwd = cwd;
    // The broker's platform root is this process's too: the station files go below it.
    // The station engine's tests decide which lists the device sends: it plays the
    // single pool's device, which sends none unasked.
    std::vector<std::string> args = {"--pool", "single"};
    args.insert(args.end(), dabsimArgs.begin(), dabsimArgs.end());
    if (!mDabsim.start(tools.dabsim, tools.broker, args))
        return false;
    makeDirs(platformRoot() + "/usr/var/dab");
    makeDirs(platformRoot() + "/dev/tuner/status");
    return roles.empty() || mPeers.start(tools.dabpeers, roles);
}

void StationBus::stop()
{
    (void)mPeers.stop();
    (void)mDabsim.stop();
    (void)mDabsim.broker().stop();
    if (!mOldCwd.empty()) {
        if (::chdir(mOldCwd.c_str()) != 0) {
            // Nothing to do: the test ends with its process.
        }
        mOldCwd.clear();
    }
    if (!mWorkDir.empty()) {
        removeTree(mWorkDir);
        mWorkDir.clear();
    }
    mDaemon.reset();
}

void StationBus::clearReceived()
{
    // Whatever dabsim has recorded so far is taken, then forgotten.
    (void)mDabsim.command("{\"cmd\":\"received\"}");
    mDabsim.clearReceived();
}

size_t StationBus::countDevice(std::string const& fragment) const
{
    std::string const& log = mDabsim.receivedLog();
    size_t count = 0;
    for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
