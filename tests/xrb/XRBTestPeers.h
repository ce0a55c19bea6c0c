// A client and a server of a small test interface ("test.Echo" 1.0) that log
// what the middleware hands them, and helpers to run a connection on a thread.
#pragma once

#include "tests/support/Eventually.h"
#include "xrb/CXRBClient.h"
#include "xrb/CXRBConnection.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xrbtest {

const unsigned int kEcho = 1; // request: payload copied back
const unsigned int kEchoResponse = 0x80000001u;
const unsigned int kAttrA = 0xC0000001u;
const unsigned int kAttrB = 0xC0000002u;

// One thing a peer saw.
struct Event {
    explicit Event(std::string w = std::string(), unsigned int t = 0, unsigned int i = 0, int s = 0)
        : what(std::move(w)), type(t), id(i), seq(s)
    {
    }

    std::string what;      // "connected", "disconnected", "response", "internal"
    unsigned int type = 0; // result type
    unsigned int id = 0;
    int seq = 0;
    int current = 0; // the client's current sequence number during the call
    std::vector<unsigned char> payload;
    int order = 0; // across all logs of the process
};

class EventLog {
public:
    void add(Event e)
    {
        static std::atomic<int> ticks{0};
        e.order = ++ticks;
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(e);
        mChanged.notify_all();
    }
    // Waits until pred holds over the events, at most 10 s.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(mEvents); });
    }
    bool waitCount(const std::string& what, int n)
    {
        return waitFor([&](const std::vector<Event>& es) { return count(es, what) >= n; });
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    int count(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return count(mEvents, what);
    }
    static int count(const std::vector<Event>& es, const std::string& what)
    {
        int n = 0;
        for (const Event& e : es) {
            n += e.what == what ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

class TestClient : public CXRBClient {
public:
    explicit TestClient(std::vector<unsigned int> subscriptions = {kEchoResponse})
        : CXRBClient("Echo", "test", 1, 0), mSubscriptions(std::move(subscriptions))
    {
    }
    ~TestClient() override = default;

    void componentConnected() override
    {
        for (unsigned int id : mSubscriptions) {
            setNotification(id);
        }
        log.add(Event{"connected"});
    }
    void componentDisconnected() override { log.add(Event{"disconnected"}); }
    void processInternalEvent(int event, void* data) override
    {
        Event e{"internal"};
        e.id = static_cast<unsigned int>(event);
        e.seq = static_cast<int>(reinterpret_cast<intptr_t>(data));
        log.add(e);
    }
    void processResponse(CXRBIStream& s) override
    {
        Event e{"response"};
        e.type = s.getResultType();
        e.id = s.getUpdateId();
        e.seq = s.getSequenceNumber();
        e.current = getCurrentSequenceNumber();
        e.payload.assign(s.getBuffer(), s.getBuffer() + s.getSize());
        log.add(e);
    }

    int echo(const std::vector<unsigned char>& payload)
    {
        return sendRequest(
            kEcho, [&payload](CXRBOStream& s) { s.write(payload.data(), static_cast<unsigned int>(payload.size())); });
    }
    // Any request type over the link, as a proxy of another kind would send it.
    int send(XRB::RequestType type, unsigned int id, int seq)
    {
        Link link(*this);
        CXRBOStream s(link.getChannel(), link.getSocket(), type, XRB::DataRequest, id, link.getClientParty(),
                      link.getServerParty(), seq);
        return s.send(-1);
    }

    EventLog log;

private:
    std::vector<unsigned int> mSubscriptions;
};

class TestServer : public CXRBServer {
public:
    explicit TestServer(bool tcp = false, bool rejectBusy = false) : CXRBServer("Echo", "test", 1, 0, tcp, rejectBusy)
    {
    }
    ~TestServer() override = default;

    void processRequest(CXRBIStream& s) override
    {
        requests.add(Event{"request", s.getRequestType(), s.getUpdateId(), s.getSequenceNumber()});
        if (s.getUpdateId() != kEcho) {
            return;
        }
        std::vector<unsigned char> payload(s.getBuffer(), s.getBuffer() + s.getSize());
        const int seq = getCurrentSequenceNumber();
        // The response goes to every subscriber of its id, with its entry's number.
        TVQAutoLock<CVQMutex> lock(getListLock());
        const TVQVector<Notification> entries = getNotifications();
        for (int i = entries.getSize() - 1; i >= 0; --i) {
            if (entries.get(i)->updateId != kEchoResponse) {
                continue;
            }
            ClientConnection c;
            if (findClientConnection(entries.get(i)->client, c)) {
                (void)sendToClient(c, XRB::RESULT_OK, kEchoResponse, seq, [&payload](CXRBOStream& o) {
                    o.write(payload.data(), static_cast<unsigned int>(payload.size()));
                });
            }
        }
    }
    XRB::DataStateType getAttributeState(unsigned int id) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mStates.find(id);
        return it != mStates.end() ? it->second : unknownAttribute(id);
    }
    void setAttributeState(unsigned int id, XRB::DataStateType state) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStates[id] = state;
    }
    void writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType, short, short) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        s.write<int>(mValues[id]);
    }
    int getResponse(unsigned int) override { return -1; }
    bool getResponseState(unsigned int) override { return false; }
    void setResponseState(unsigned int, bool) override {}

    void setAttribute(unsigned int id, XRB::DataStateType state, int value)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStates[id] = state;
            mValues[id] = value;
        }
        sendNotification(id, 0, -1, -1);
    }

    EventLog requests;

private:
    std::mutex mMutex;
    std::map<unsigned int, XRB::DataStateType> mStates;
    std::map<unsigned int, int> mValues;
};

// A connection whose main loop runs on a thread of its own.
class RunningConnection {
public:
    RunningConnection() = default;
    ~RunningConnection() { stop(); }

    // Starts the main loop on its thread; false (the test then fails) when
    // additions do not take effect at once within 10 s.
    [[nodiscard]] bool start()
    {
        mThread = std::thread([this] { mResult = connection.start(); });
        return waitRunning();
    }
    // Until additions take effect at once (the main loop takes pulses from then on).
    [[nodiscard]] bool waitRunning()
    {
        return testsupport::eventually([this] { return connection.isRunning(); }, 10000, 1);
    }
    int stop(int value = 0)
    {
        if (mThread.joinable()) {
            (void)connection.stop(value);
            mThread.join();
        }
        return mResult;
    }

    CXRBConnection connection;

private:
    std::thread mThread;
    int mResult = -100;
};

// A client and a server on one running connection of this process.
struct EchoLink {
    // Adds both, starts the connection and waits until the client is linked.
    bool up()
    {
        if (!rc.connection.add(client) || !rc.connection.add(server)) {
            return false;
        }
        return rc.start() && client.log.waitCount("connected", 1);
    }
    // One echo request and its response; the request's number, or -1.
    int echoOnce(const std::vector<unsigned char>& payload)
    {
        const int before = client.log.count("response");
        const int seq = client.echo(payload);
        return seq > 0 && client.log.waitCount("response", before + 1) ? seq : -1;
    }

    TestClient client;
    TestServer server;
    RunningConnection rc;
};

} // namespace xrbtest
