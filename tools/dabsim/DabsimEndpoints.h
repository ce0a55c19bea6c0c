// dabsim's two kinds of XRB endpoint, both driven by the interface tables:
// a server of an interface the device serves (requests recorded and handed to
// the device model; answers, informations and attributes sent through the one
// routine that applies the faults) and a client of an interface the system
// serves (subscribed to every response and attribute, everything received
// recorded, any request sent from its JSON form).
//
// Threads: requests and received messages arrive on the XRB main-loop thread;
// sends come from there, the control thread and the scheduler thread.
// Attribute bytes are guarded by the server's list lock; the recorder and the
// faults by their own mutexes, taken last.
#pragma once

#include "tools/dabsim/DabsimFaults.h"
#include "tools/dabsim/DabsimScheduler.h"
#include "xrb/CXRBClient.h"
#include "xrb/CXRBServer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dabsim {

// Every message dabsim received since the last take (the newest MAX_ENTRIES),
// each one JSON object.
class Recorder {
public:
    static const size_t MAX_ENTRIES = 10000;

    void add(const InterfaceInfo& info, const CXRBIStream& s, bool isRequest);
    // The objects as one JSON array text; the record starts empty again.
    std::string take();
    // Waits up to timeoutMs for an entry of that interface and update id
    // (one there already counts). Found: the record up to and including it
    // is taken as by take() into received, atNs is the monotonic time at
    // which it arrived, and true; else the record stays as it is.
    bool awaitEntry(const std::string& interfaceKey, unsigned int updateId, unsigned int timeoutMs,
                    std::string& received, uint64_t& atNs);
    // Waits up to timeoutMs until the record holds any entry (one there already
    // counts). Found: the whole record is taken as by take() into received,
    // atNs is the arrival of its oldest entry, and true.
    bool awaitAny(unsigned int timeoutMs, std::string& received, uint64_t& atNs);

private:
    struct Entry {
        std::string text;
        std::string interfaceKey;
        unsigned int updateId = 0;
        uint64_t atNs = 0;
    };
    static std::string join(std::vector<Entry>::const_iterator begin, std::vector<Entry>::const_iterator end);

    std::mutex mMutex;
    std::condition_variable mAdded;
    std::vector<Entry> mEntries;
};

// Whom an answer goes to when it answers one request.
struct RequestRef {
    unsigned int id = 0;
    int sequence = 0;
    SPartyID client;
};

class SimServer : public CXRBServer {
public:
    using Handler = std::function<void(const CXRBIStream& s, const RequestRef& request)>;

    SimServer(const InterfaceInfo& info, Recorder& recorder, Faults& faults, Scheduler& scheduler);

    const InterfaceInfo& info() const { return mInfo; }
    // The device model's entry for every request (set before the server runs).
    void setHandler(Handler handler) { mHandler = std::move(handler); }
    // What a client that subscribed to id is told once on its own, before
    // its first request after subscribing is recorded and handled (set
    // before the server runs). XRB tells a server's derived class nothing of
    // a subscription, so the first request is the earliest moment it sees
    // one: a client that subscribes and then asks (radiomux's station bridge
    // sends its start-up tune right after its subscriptions) is greeted
    // before its answer, and a test that awaits that request knows the
    // greeting has gone out.
    using Greeting = std::function<void(const SPartyID& client)>;
    void setGreeting(unsigned int id, Greeting greeting);

    // A response or information to the subscribers of id (or to the
    // subscriber to alone), with the fault set for id or, when it answers a
    // request, for that request.
    void answer(unsigned int id, const Bytes& payload, const RequestRef* request = nullptr,
                const SPartyID* to = nullptr);
    // The fault that governs an answer (for the device model's lists).
    Fault faultFor(unsigned int id, const RequestRef* request) const;

    // Stores an attribute's encoded value and notifies its subscribers, with
    // the fault set for the attribute (withhold: stored, not notified).
    void setAttribute(unsigned int id, const Bytes& value);
    // Notifies the current value again.
    void notifyAttribute(unsigned int id);

    void processRequest(CXRBIStream& s) override;
    XRB::DataStateType getAttributeState(unsigned int id) override;
    void setAttributeState(unsigned int, XRB::DataStateType) override {}
    void writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType, short, short) override;
    int getResponse(unsigned int) override { return -1; }
    bool getResponseState(unsigned int) override { return false; }
    void setResponseState(unsigned int, bool) override {}
    const char* getUpdateIDString(unsigned int id) const override;

private:
    // To every subscriber of id, or to the subscription of to alone.
    void deliver(unsigned int id, XRB::ResultType result, const Bytes& payload, const SPartyID* to);
    // True once per client subscribed to the greeting's id (main loop).
    bool takeGreeting(const SPartyID& client);

    const InterfaceInfo& mInfo;
    Recorder& mRecorder;
    Faults& mFaults;
    Scheduler& mScheduler;
    Handler mHandler;
    unsigned int mGreetingId = 0;
    Greeting mGreeting;
    std::vector<SPartyID> mGreeted;            // main loop only
    std::map<unsigned int, Bytes> mAttributes; // under the list lock
};

class SimClient : public CXRBClient {
public:
    SimClient(const InterfaceInfo& info, Recorder& recorder);

    const InterfaceInfo& info() const { return mInfo; }
    // The request's sequence number, or -1 until the server is linked and
    // subscribed to (an answer to an earlier request would reach nobody).
    int request(unsigned int id, const Bytes& payload);

    void componentConnected() override;
    void componentDisconnected() override { mSubscribed = false; }
    void processResponse(CXRBIStream& s) override;
    const char* getUpdateIDString(unsigned int id) const override;

private:
    const InterfaceInfo& mInfo;
    Recorder& mRecorder;
    std::atomic<bool> mSubscribed{false};
};

} // namespace dabsim
