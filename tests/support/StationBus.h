// The station engine on a private bus for tests: a private dbus-daemon, the
// broker stand-in and dabsim (the device) in a temporary platform root, dabpeers
// playing the car's D-Bus peers, the station bridge on its own CXRBConnection
// thread (the DAB service thread), and a head-unit D-Bus client that calls the
// station service's methods and records its signals.
// One test thread drives a StationBus and its head unit. The parts that touch the
// engine are inline: they compile and link with the test's own objects.
#pragma once

#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/Eventually.h"

#include "app/station/CTKPTunerStationDBusGateway.h"
#include "framework/TVQAutoLock.h"
#include "xrb/CXRBConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A station selector of the DAB device from a frequency and its ids.
inline TKPTunerStation::StationSelector makeSelector(unsigned int frequency, std::vector<unsigned int> const& ids,
                                                     unsigned int deviceType = 0x3F00)
{
    TKPTunerStation::StationSelector selector;
    selector.deviceType = deviceType;
    selector.frequency = frequency;
    for (unsigned int id : ids)
        (void)selector.id.push_back(id);
    return selector;
}

// The processes and the environment around the engine.
class StationBus {
public:
    static constexpr char const* kBusName = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
    static constexpr char const* kObjectPath = "/com/kestro/service/TKPTunerStation/DABTunerXRBDevice";
    static constexpr char const* kInstance = "DABTunerXRBDevice";

    StationBus() = default;
    ~StationBus();
    StationBus(StationBus const&) = delete;
    StationBus& operator=(StationBus const&) = delete;

    // The daemon, a working directory (the preset database lives below it),
    // the platform directories of the station files, dabsim (the single pool's
    // device, which sends no list unasked) with dabsimArgs and
    // dabpeers with roles; false when any did not come up.
    // The tools are given by path: the test's build knows where they are.
    struct Tools {
        std::string dabsim;
        std::string broker;
        std::string dabpeers;
    };
    bool start(Tools const& tools, std::vector<std::string> const& dabsimArgs = {},
               std::string const& roles = "kv,onoff,audiomanager,driverab");
    void stop();

    DBusDaemon& daemon() { return *mDaemon; }
    DabsimProcess& dabsim() { return mDabsim; }
    DabPeersProcess& peers() { return mPeers; }

    // Paths below the platform root and the working directory.
    std::string platformRoot() const;
    std::string stationListFile() const { return platformRoot() + "/usr/var/dab/dab.pers"; }
    std::string statusFile() const { return platformRoot() + "/dev/tuner/status/dab"; }
    std::string const& workDir() const { return mWorkDir; }
    std::string databaseFile() const { return mWorkDir + "/usr/var/qdb/dabPersistency.db"; }

    // dabsim's received record: waits until an entry holds fragment; the log
    // keeps what was taken until clearReceived().
    bool waitDevice(std::string const& fragment, int timeoutMs = 10000)
    {
        return mDabsim.waitReceived(fragment, timeoutMs);
    }
    std::string const& deviceLog() const { return mDabsim.receivedLog(); }
    // Forgets what dabsim received so far (takes the pending entries first).
    void clearReceived();
    // How many taken entries hold fragment.
    size_t countDevice(std::string const& fragment) const;

private:
    std::unique_ptr<DBusDaemon> mDaemon;
    DabsimProcess mDabsim;
    DabPeersProcess mPeers;
    std::string mWorkDir;
    std::string mOldCwd;
};

// The station bridge with its connection main loop on a thread of its own, as
// the DAB service thread runs it: the bridge is built, connected and destroyed
// on that thread. Inline, so that the code which builds the engine links from
// the test's own objects.
class StationEngine {
public:
    StationEngine() = default;
    ~StationEngine() { stop(); }
    StationEngine(StationEngine const&) = delete;
    StationEngine& operator=(StationEngine const&) = delete;

    // Builds the bridge and starts its connection; true once the main loop runs.
    bool start(int timeoutMs = 10000)
    {
        mThread = std::thread([this] {
            mGateway.reset(new CTKPTunerStationDBusGateway(StationBus::kInstance));
            mGateway->setDabSourceActivity(&mSourceActivity);
            (void)mConnection.add(*mGateway);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mBuilt = true;
            }
            mChanged.notify_all();
            (void)mConnection.start();
            (void)mConnection.remove(*mGateway);
            mGateway.reset();
        });
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mBuilt; }))
            return false;
        lock.unlock();
        return eventually([this] { return mConnection.isRunning(); }, timeoutMs, 1);
    }

    // Ends the main loop; the bridge is destroyed on its thread.
    void stop()
    {
        if (!mThread.joinable())
            return;
        while (!mConnection.stop(0) && mConnection.isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mThread.join();
    }

    CTKPTunerStationDBusGateway& gateway() { return *mGateway; }
    CDBGWTKPTunerStationServer& server() { return mGateway->server(); }

    // Runs f(server) with the station section held, as every entry into the engine does.
    template <class F>
    auto locked(F&& f) -> decltype(f(std::declval<CDBGWTKPTunerStationServer&>()))
    {
        TVQAutoLock<CVQCriticalSection> lock(server().mCriticalSection);
        return f(server());
    }

    TKPTunerStation::SourceActivity sourceActivity()
    {
        return locked([this](CDBGWTKPTunerStationServer&) { return mSourceActivity; });
    }

private:
    CXRBConnection mConnection;
    std::unique_ptr<CTKPTunerStationDBusGateway> mGateway;
    TKPTunerStation::SourceActivity mSourceActivity = TKPTunerStation::SOURCE_ACTIVITY_ON;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mBuilt = false;
};

} // namespace testsupport

#include "tests/support/HeadUnitClient.h"

namespace testsupport {

// The head unit of one kestro-convention service, on the tests' one head-unit client:
// "Invoke" calls and the service's "Emit" signals, taken in by whichever call of the
// test thread waits or asks.
class HeadUnit {
public:
    using Signal = HeadUnitClient::Signal;
    struct Reply {
        bool ok = false;   // a method return came
        std::string text;  // its text
        std::string error; // the D-Bus error name otherwise
    };

    // Connects to the bus at address and listens to the signals from objectPath (the
    // service's object, where its calls go too).
    bool connect(std::string const& address, std::string const& busName, std::string const& objectPath)
    {
        mBusName = busName;
        return mClient.connect(address, objectPath);
    }
    void disconnect() { mClient.close(); }

    Reply call(std::string const& method, std::string const& params, int timeoutMs = 10000)
    {
        HeadUnitClient::Answer const answer = mClient.invoke(mBusName, method, params, timeoutMs);
        Reply reply;
        reply.ok = answer.answered;
        reply.text = answer.result;
        reply.error = answer.errorName;
        return reply;
    }
    // The reply text, "" when no method return came.
    std::string invoke(std::string const& method, std::string const& params, int timeoutMs = 10000)
    {
        Reply r = call(method, params, timeoutMs);
        return r.ok ? r.text : std::string();
    }
    // A call with the no-reply flag; true when it was sent.
    bool invokeNoReply(std::string const& method, std::string const& params)
    {
        return mClient.send(mBusName, method, params, true) != 0;
    }

    // Waits until the bus name has an owner (or, with owned false, none).
    bool waitOwner(bool owned, int timeoutMs = 10000) { return mClient.waitOwner(mBusName, owned, timeoutMs); }
    bool hasOwner() { return mClient.hasOwner(mBusName); }

    // Waits until a signal named name whose data holds fragment was recorded
    // (at least count such signals); true when it was.
    bool waitSignal(std::string const& name, std::string const& fragment = "", int timeoutMs = 10000, size_t count = 1)
    {
        return mClient.waitSignal(name, fragment, timeoutMs, nullptr, count);
    }
    std::vector<Signal> signals() { return mClient.signals(); }
    std::vector<Signal> signals(std::string const& name) { return mClient.signalsNamed(name); }
    void clearSignals() { mClient.clearSignals(); }

private:
    HeadUnitClient mClient;
    std::string mBusName;
};

#ifdef RADIOMUX_BINARY_DIR
// The whole rig of a station test: the processes, the engine and the head unit,
// started in that order and ended in the reverse one.
class StationRig {
public:
    ~StationRig() { stop(); }

    // The device restores the last station once the engine is connected; start
    // waits for the service on the bus and that first start-tune.
    bool start(std::vector<std::string> const& dabsimArgs = {},
               std::string const& roles = "kv,onoff,audiomanager,driverab")
    {
        StationBus::Tools const tools{dabsimExecutable(), brokerExecutable(), dabPeersExecutable()};
        if (!bus.start(tools, dabsimArgs, roles))
            return false;
        if (!headUnit.connect(bus.daemon().address(), StationBus::kBusName, StationBus::kObjectPath))
            return false;
        if (!engine.start())
            return false;
        return headUnit.waitOwner(true) && bus.waitDevice("\"id\":\"requestStartTune\"");
    }
    // The head unit goes first: ending the engine ends the process's use of libdbus.
    void stop()
    {
        headUnit.disconnect();
        engine.stop();
        bus.stop();
    }

    std::string platformRootDir() const { return bus.platformRoot(); }

    StationBus bus;
    HeadUnit headUnit;
    StationEngine engine;
};

#endif

} // namespace testsupport
