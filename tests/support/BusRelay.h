// A relay between bus clients and a private dbus-daemon: a client connects to the relay's
// address, the relay connects to the daemon for it, and every byte passes unchanged both
// ways. What a client sends is read as D-Bus messages once it has authenticated, so that a
// test can act at the moment a chosen call leaves the client and before the daemon has
// read it (stop the daemon, for example). Only the test's own clients go through it: the
// daemon sees the relay's credentials for them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class BusRelay {
public:
    // daemonAddress: a "unix:path=..." address, as the private daemon prints it.
    explicit BusRelay(std::string const& daemonAddress);
    ~BusRelay();
    BusRelay(BusRelay const&) = delete;
    BusRelay& operator=(BusRelay const&) = delete;

    bool ok() const { return !mAddress.empty(); }
    std::string const& address() const { return mAddress; }

    // Watches the method calls of that member whose first argument is that string: before
    // each is passed on, action runs on the relay's thread with how many came so far (1 for
    // the first). An empty firstArgument watches every call of that member, one without
    // arguments too ("Hello"). Set before the client connects.
    void watchCall(std::string const& member, std::string const& firstArgument, std::function<void(int)> action);
    // How many watched calls came.
    int watchedCalls() const { return mWatched.load(); }
    // The next watched call, and everything its client sends after it, wait in the relay
    // until release(): the daemon reads nothing more of that client meanwhile.
    void holdNextWatched() { mHoldNext = true; }
    void release();

private:
    void run();
    // A watched call was read: counts it and runs the action.
    void sawWatched();

    std::string mDirectory;
    std::string mAddress;
    std::string mDaemonPath;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;

    std::mutex mLock;
    std::string mMember;
    std::string mFirstArgument;
    std::function<void(int)> mAction;
    std::atomic<int> mWatched{0};
    std::atomic<bool> mHoldNext{false};

    friend struct RelayPair;
};

} // namespace testsupport
