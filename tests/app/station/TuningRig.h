// A station engine on a private bus for the tuning and preset tests: a
// dbus-daemon, dabpeers (key/value store, audio manager, driver profiles), the
// preset database in a temporary working directory, a temporary platform root,
// the engine registered as its D-Bus service, a head-unit client that captures
// every "Emit" signal, and consumers of the station events.
// The engine's device operations are recorded where the bridge would send them
// to the tuner. The test thread enters the engine as the dispatcher and DAB
// service threads do: with the service's critical section held (locked()).
#pragma once

#include "app/core/CDabEvent.h"
#include "app/core/CDabEventService.h"
#include "app/core/IDabEventConsumer.h"
#include "app/persistence/DABPersistency.h"
#include "app/station/CVIVIZUTKPTunerStationServer.h"
#include "framework/TVQAutoLock.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeadUnitClient.h"
#include "tests/support/TempPlatformRoot.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tuningtest {

using TKPTunerStation::Station;
using TKPTunerStation::StationSelector;

// Items added by other threads, waited for by the test thread with a bound.
template <class T>
class Recorder {
public:
    void add(T item)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back(std::move(item));
        mChanged.notify_all();
    }
    // Waits until an item from index `from` on satisfies pred; its index, or -1.
    int waitFor(std::function<bool(T const&)> const& pred, size_t from = 0, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        int found = -1;
        mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < mItems.size(); ++i) {
                if (pred(mItems[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<T> all()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.size();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<T> mItems;
};

// One device operation of the engine.
struct DeviceCall {
    std::string op; // "startTune", "controlSeek", "abortTune", "forceUpdate", "sourceActivity"
    StationSelector sel;
    unsigned int a = 0, b = 0, c = 0, d = 0;
};

inline std::vector<unsigned int> ids(StationSelector const& sel)
{
    std::vector<unsigned int> out;
    for (int i = 0; i < sel.id.getSize(); ++i) {
        out.push_back(*sel.id.get(i));
    }
    return out;
}

// The engine with its device operations recorded.
class RecordingStation : public CVIVIZUTKPTunerStationServer {
public:
    RecordingStation() : CVIVIZUTKPTunerStationServer("DABTunerXRBDevice") {}
    // Nothing may reach the overrides while this part goes.
    ~RecordingStation() override
    {
        disconnect();
        stop();
    }

    // Registers the service and lets its signals out, as the bridge does when the device connects.
    void connect()
    {
        CVIVIZUConnection::getInstance()->add(*this);
        setEmitRegistration(mRegistration);
        mConnected = true;
    }
    void disconnect()
    {
        if (mConnected) {
            setEmitRegistration(nullptr);
            CVIVIZUConnection::getInstance()->remove(*this);
            mConnected = false;
        }
    }

    void requestStartTune(StationSelector const& selector, unsigned int handle) override
    {
        device.add(DeviceCall{"startTune", selector, handle});
    }
    void requestControlSeek(TKPTunerStation::SeekMode mode, unsigned char step, unsigned int param,
                            unsigned int handle) override
    {
        device.add(DeviceCall{"controlSeek", {}, static_cast<unsigned int>(mode), step, param, handle});
    }
    void requestAbortTune(TKPTunerTypes::DeviceType type, unsigned int handle) override
    {
        device.add(DeviceCall{"abortTune", {}, static_cast<unsigned int>(type), handle});
    }
    void requestForceUpdate(unsigned int updateId) override { device.add(DeviceCall{"forceUpdate", {}, updateId}); }
    void requestSetSourceActivity(TKPTunerStation::SourceActivity activity, unsigned char number,
                                  unsigned int handle) override
    {
        device.add(DeviceCall{"sourceActivity", {}, static_cast<unsigned int>(activity), number, handle});
    }

    Recorder<DeviceCall> device;

private:
    bool mConnected = false;
};

// Every "Emit" signal on the bus, taken in by the test thread whenever it asks or waits.
class SignalCapture {
public:
    using Signal = testsupport::HeadUnitClient::Signal;

    bool start(std::string const& address) { return mClient.connect(address); }

    // The index of the first signal from `from` on with that name whose text holds every fragment; -1.
    int waitFor(std::string const& name, std::vector<std::string> const& fragments, size_t from = 0, int ms = 10000)
    {
        int found = -1;
        auto const matches = [&](Signal const& s) {
            if (s.name != name) {
                return false;
            }
            for (auto const& f : fragments) {
                if (s.data.find(f) == std::string::npos) {
                    return false;
                }
            }
            return true;
        };
        (void)mClient.waitUntil(
            [&] {
                std::vector<Signal> const& all = mClient.recorded();
                for (size_t i = from; i < all.size(); ++i) {
                    if (matches(all[i])) {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }
    std::vector<Signal> named(std::string const& name) { return mClient.signalsNamed(name); }

    // The signals recorded so far, in the shape the tests read.
    class Recorded {
    public:
        explicit Recorded(testsupport::HeadUnitClient& client) : mClient(client) {}
        std::vector<Signal> all() { return mClient.signals(); }
        size_t size() { return mClient.signals().size(); }

    private:
        testsupport::HeadUnitClient& mClient;
    };

private:
    testsupport::HeadUnitClient mClient;

public:
    Recorded signals{mClient};
};

// The events of one target.
class EventCapture : public IDabEventConsumer {
public:
    explicit EventCapture(eDabEventTargetID target)
    {
        (void)CDabEventService::getMe()->registerConsumer(target, *this);
    }
    ~EventCapture() override { (void)CDabEventService::getMe()->unregisterConsumer(*this); }
    void processDabEvent(CDabEvent const* event) override { events.add(*event); }
    int waitFor(uint32_t id, uint32_t data, size_t from = 0, int ms = 10000)
    {
        return events.waitFor([&](CDabEvent const& e) { return e.id == id && e.data == data; }, from, ms);
    }
    Recorder<CDabEvent> events{};
};

// The threads of this process with that name.
inline int threadsNamed(std::string const& name)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string comm = testsupport::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

using testsupport::eventually;

// A service of the canned kind: selector {0x3F00, freq, [eid, sid, 0]}, ten names
// (label, short label, label, label, six empty), two programme types, its quality.
inline Station makeStation(unsigned int freq, unsigned int eid, unsigned int sid, char const* label,
                           unsigned int flags = 0x60000, unsigned int stationType = 0x11, int names = 10,
                           unsigned int genre = 10, std::vector<unsigned int> quality = {80, 75, 99})
{
    Station s;
    s.sel.deviceType = 0x3F00;
    s.sel.frequency = freq;
    (void)s.sel.id.push_back(eid);
    (void)s.sel.id.push_back(sid);
    (void)s.sel.id.push_back(0);
    s.stationType = stationType;
    for (int i = 0; i < names; ++i) {
        (void)s.name.push_back(i == 0 || i == 2 || i == 3 ? CVQString(label)
                               : i == 1                   ? CVQString("short")
                                                          : CVQString());
    }
    (void)s.genre.push_back(genre);
    (void)s.genre.push_back(0);
    s.flags = flags;
    for (unsigned int q : quality) {
        (void)s.quality.push_back(q);
    }
    return s;
}

class TuningRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDaemon.ok());
        ASSERT_TRUE(mPeers.start(testsupport::dabPeersExecutable(), "kv,audiomanager,driverab"));
        mWorkDir = testsupport::makeTempDir("tuning");
        testsupport::makeDirs(mWorkDir + "/usr/var/qdb");
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        mOldCwd = cwd;
        ASSERT_EQ(::chdir(mWorkDir.c_str()), 0);
        ASSERT_TRUE(mSignals.start(mDaemon.address()));
        (void)CVIVIZUConnection::getInstance();
        // The key/value client comes after the engine, as the bridge takes it.
        mStation = buildEngine();
        mStation->start();
        ASSERT_NE(DABPersistency::getInstance(), nullptr);
        mStation->connect();
        // Registered once a signal of the service reaches the bus.
        ASSERT_TRUE(eventually([&] {
            locked([](RecordingStation& s) { s.requestGetPresetList(); });
            return mSignals.waitFor("informationPresetList", {}, 0, 100) >= 0;
        }));
    }

    void TearDown() override
    {
        // The engine stays until the process ends, as in the program, whose timer
        // thread is never stopped; only what the test started is ended: a
        // browse, and the service's place on the bus. The key/value client
        // stays as well: its removal would shut the service IPC down.
        if (mStation != nullptr) {
            locked([](RecordingStation& s) {
                if (s.threadAutoControlSeekRun != 0) {
                    s.processControlSeekRequest(TKPTunerStation::SEEK_MODE_STOP_AUTO_BROWSE);
                }
            });
            mStation->joinStoppedAutoBrowse();
            mStation->disconnect();
            // The event thread frees each event of the engine as it delivers
            // it: one still on its way when the process ends (the browse
            // thread's last steps, a little before the stop) would be lost.
            EXPECT_TRUE(CDabEventService::getMe()->waitDelivered(10000));
            static auto* const kept = new std::vector<std::unique_ptr<RecordingStation>>;
            kept->push_back(std::move(mStation));
        }
        if (!mOldCwd.empty()) {
            (void)::chdir(mOldCwd.c_str());
        }
        if (!mWorkDir.empty()) {
            testsupport::removeTree(mWorkDir);
        }
    }

    template <class F>
    void locked(F f)
    {
        TVQAutoLock<CVQCriticalSection> lock(mStation->mCriticalSection);
        f(*mStation);
    }

    void setList(std::vector<Station> const& stations, int index = 0)
    {
        locked([&](RecordingStation& s) {
            s.g_stationsList.stations = TVQVector<Station>();
            for (auto const& st : stations) {
                (void)s.g_stationsList.stations.push_back(st);
            }
            s.g_stationCnt = index;
        });
    }

    // A device information of the current station, as the gateway hands it over.
    void inform(Station const& s)
    {
        locked([&](RecordingStation& st) { st.informationCurrentStation(s, false); });
    }

    // A tuned information, waited for until its signal arrived; the index after that signal.
    size_t informTuned(Station const& s)
    {
        const size_t from = mSignals.signals.size();
        inform(s);
        const std::string sid = "," + std::to_string(*s.sel.id.get(1)) + ",";
        const int at = mSignals.waitFor("informationCurrentStation", {sid}, from);
        EXPECT_GE(at, 0);
        return at < 0 ? mSignals.signals.size() : static_cast<size_t>(at) + 1;
    }

    int browseIndex()
    {
        int index = -1;
        locked([&](RecordingStation& s) { index = s.g_stationCnt; });
        return index;
    }

    std::string databasePath() const { return mWorkDir + "/usr/var/qdb/dabPersistency.db"; }
    std::string sql(std::string const& statement)
    {
        auto r = testsupport::DBusDaemon::run({"sqlite3", "-cmd", ".timeout 5000", databasePath(), statement});
        return r.out;
    }
    // The key/value peer's value of a key ("" when absent).
    std::string kv(std::string const& key)
    {
        std::string const out = mPeers.command("kv-get " + key);
        return out.rfind("ok ", 0) == 0 ? testsupport::DabPeersProcess::unescape(out.substr(3)) : std::string();
    }

    testsupport::TempPlatformRoot mRoot;
    testsupport::DBusDaemon mDaemon;
    testsupport::DabPeersProcess mPeers;
    SignalCapture mSignals;
    EventCapture mAnnouncementEvents{eDabEventTargetAnnouncement};
    EventCapture mSlaveEvents{eDabEventTargetFollowingSlave};
    std::unique_ptr<RecordingStation> mStation;
    std::string mWorkDir;
    std::string mOldCwd;

    // The engine SetUp builds (and then starts); a test may build a subclass of its own.
    virtual std::unique_ptr<RecordingStation> buildEngine() { return std::make_unique<RecordingStation>(); }
};

} // namespace tuningtest
