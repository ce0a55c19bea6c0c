// The simulated DAB tuner device: serves the tuner-control, station,
// announcement and following-master interfaces, uses the following-slave and
// audio-control interfaces as a client, and behaves like a tuner over its
// station table (tunes with a tuning and a tuned information, seeks that wrap,
// force updates, set-requests echoed in their attributes). As the double
// tuner pool's device, whose background tuner keeps the lists, it also sends
// its ensemble and service lists to a station client on its own once it has
// subscribed to them; the single pool's device sends them only when asked.
//
// Threads: the XRB main loop (its own thread) hands requests in; the control
// thread and the scheduler thread call the public operations. mMutex guards
// the device state (band, current station, tune generation, parameters) and
// is taken before any XRB send, never inside one.
#pragma once

#include "tools/dabsim/DabsimBand.h"
#include "tools/dabsim/DabsimEndpoints.h"
#include "xrb/CXRBConnection.h"
#include "xrb/interfaces/TKPDabTunerControl.h"
#include "xrb/interfaces/TKPTunerAnnouncement.h"
#include "xrb/interfaces/TKPTunerFollowingMaster.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dabsim {

class Tuner {
public:
    enum class Pool { Single, Double };

    Tuner(const Band& band, unsigned int tuneDelayMs, Pool pool = Pool::Double);
    ~Tuner();
    Tuner(const Tuner&) = delete;
    Tuner& operator=(const Tuner&) = delete;

    // Runs the XRB connection on a thread of its own; true once all four
    // served interfaces are registered with the broker (at most 10 s).
    bool start();
    void stop();

    Recorder& recorder() { return mRecorder; }
    Faults& faults() { return mFaults; }

    // The control operations; each answers "" or the reason it failed.
    std::string loadBand(const Band& band);
    std::string setQuality(unsigned int sid, const std::vector<unsigned int>& quality);
    void setTuneDelay(unsigned int ms);
    // A response or information to the subscribers, or an attribute's new value.
    std::string push(const InterfaceInfo& info, const IdInfo& id, const Bytes& payload);
    // A request on a client interface: its sequence number or -1 when not linked.
    int send(const InterfaceInfo& info, unsigned int id, const Bytes& payload);
    // The device drops the interface and offers it again.
    std::string unregisterInterface(const InterfaceInfo& info);
    std::string registerInterface(const InterfaceInfo& info);

private:
    struct Position {
        size_t ensemble;
        size_t service;
    };

    SimServer& server(Iface which);
    std::vector<Position> positions() const; // under mMutex
    TKPTunerStation::Station station(const Position& p, unsigned int flags) const;
    TKPTunerStation::StationSelector selector(const Position& p) const;
    int find(const TKPTunerStation::StationSelector& sel) const; // under mMutex
    void beginTune(int index);                                   // under mMutex
    void sendCurrentStation();                                   // under mMutex
    // To every subscriber, or to the subscriber to alone.
    void sendStationLists(const RequestRef* request, const SPartyID* to = nullptr); // under mMutex
    void setInitialAttributes();

    void onStation(const CXRBIStream& s, const RequestRef& r);
    void onTunerControl(const CXRBIStream& s, const RequestRef& r);
    void onAnnouncement(const CXRBIStream& s, const RequestRef& r);
    void onFollowingMaster(const CXRBIStream& s, const RequestRef& r);

    Recorder mRecorder;
    Faults mFaults;
    Scheduler mScheduler;
    CXRBConnection mConnection;
    std::thread mLoop;
    std::map<Iface, std::unique_ptr<SimServer>> mServers;
    std::map<Iface, std::unique_ptr<SimClient>> mClients;

    std::mutex mMutex;
    Band mBand;
    unsigned int mTuneDelayMs;
    int mCurrent = 0;
    bool mTuned = true;
    unsigned int mGeneration = 0;
    std::map<Iface, bool> mRegistered;
    std::map<unsigned int, unsigned int> mTunerParameters;
    std::map<unsigned int, unsigned int> mEngineeringParameters;
    CVQString mFrequencyLabel = "12B";
    TKPDabTunerControl::CodingData mCodingData;
    TVQVector<TKPTunerAnnouncement::Filter> mFilters;
    TVQVector<TKPTunerFollowingMaster::FollowingMode> mFollowingModes;
};

} // namespace dabsim
