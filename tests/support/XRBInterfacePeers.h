// Peers of the tuner interfaces for tests, built from the same tables as the
// bindings: a device-side server of a proxied interface and a device-side
// client of a stubbed one, a connection running on its own thread, and a
// log to wait on with a bound.
#pragma once

#include "tests/support/Eventually.h"
#include "tests/support/XRBTestStreams.h"
#include "xrb/CXRBConnection.h"
#include "xrb/interfaces/XRBProxy.h"
#include "xrb/interfaces/XRBStub.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Lines of what a peer saw, waited on with a bound.
class EventLines {
public:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
        mChanged.notify_all();
    }
    // Waits at most ms until line has been added n times; true when it was.
    bool waitFor(const std::string& line, int n = 1, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            int seen = 0;
            for (const std::string& l : mLines) {
                seen += l == line ? 1 : 0;
            }
            return seen >= n;
        });
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

// A proxy that subscribes to its ids once its connection links and logs the
// link and its loss ("connected", "disconnected"); the tests' proxies derive
// from it and log what their handlers see.
template <class Base>
class LinkedProxy : public Base {
public:
    explicit LinkedProxy(std::vector<unsigned int> ids, const char* package = "DABTunerXRBDevice")
        : Base(package), mIds(std::move(ids))
    {
    }
    void componentConnected() override
    {
        for (unsigned int id : mIds) {
            this->setNotification(id);
        }
        log.add("connected");
    }
    void componentDisconnected() override { log.add("disconnected"); }

    EventLines log;

private:
    std::vector<unsigned int> mIds;
};

// A connection whose main loop runs on its own thread until destruction.
class ConnectionThread {
public:
    ConnectionThread() = default;
    ~ConnectionThread() { stop(); }
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // Starts the main loop; true once it takes pulses (at most 10 s).
    bool start()
    {
        mThread = std::thread([this] { (void)connection.start(); });
        return testsupport::eventually(
            [this] { return connection.getMainLoopChannel() >= 1 && connection.isRunning(); }, 10000, 1);
    }
    void stop()
    {
        if (mThread.joinable()) {
            (void)connection.stop(0);
            mThread.join();
        }
    }

    CXRBConnection connection;

private:
    std::thread mThread;
};

// The device side of a proxied interface: requests go to the handler given
// for their id; attributes are held encoded with the interface's codecs and
// served to subscribers; responses go out like a stub's.
class DeviceServer : public CXRBServer {
public:
    using Handler = std::function<void(DeviceServer& server, const CXRBIStream& request)>;

    DeviceServer(const char* service, const char* package, int major, int minor)
        : CXRBServer(service, package, major, minor, false, false)
    {
    }

    void on(unsigned int requestId, Handler handler) { mHandlers[requestId] = std::move(handler); }

    template <class T>
    void setAttribute(unsigned int id, const T& value)
    {
        {
            TVQAutoLock<CVQMutex> lock(getListLock());
            mAttributes[id] = encode(value);
        }
        sendNotification(id, 0, -1, -1);
    }
    template <class... A>
    void respond(unsigned int id, const A&... args)
    {
        XRBStub::send(*this, id, args...);
    }

    void processRequest(CXRBIStream& s) override
    {
        const auto it = mHandlers.find(s.getUpdateId());
        if (it != mHandlers.end()) {
            it->second(*this, s);
        }
    }
    XRB::DataStateType getAttributeState(unsigned int id) override
    {
        TVQAutoLock<CVQMutex> lock(getListLock());
        return mAttributes.count(id) != 0 ? XRB::DATA_STATE_VALID : XRB::DATA_STATE_NONE;
    }
    void setAttributeState(unsigned int, XRB::DataStateType) override {}
    void writeAttribute(unsigned int id, CXRBOStream& s, XRB::UpdateType, short, short) override
    {
        TVQAutoLock<CVQMutex> lock(getListLock());
        const Bytes& bytes = mAttributes[id];
        s.write(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }
    int getResponse(unsigned int) override { return -1; }
    bool getResponseState(unsigned int) override { return false; }
    void setResponseState(unsigned int, bool) override {}

private:
    std::map<unsigned int, Handler> mHandlers;
    std::map<unsigned int, Bytes> mAttributes;
};

// The device side of a stubbed interface: subscribes to the given ids once
// linked, sends requests encoded with the interface's codecs, and keeps every
// message it receives (result, id and payload) for decoding.
class DeviceClient : public CXRBClient {
public:
    struct Message {
        unsigned int result;
        unsigned int id;
        Bytes payload;
        int order; // of arrival, across every client of the process
    };

    DeviceClient(const char* service, const char* package, int major, int minor, std::vector<unsigned int> ids)
        : CXRBClient(service, package, major, minor), mIds(std::move(ids))
    {
    }

    template <class... A>
    int request(unsigned int id, const A&... args)
    {
        return sendRequest(id, XRBProxy::args(args...));
    }

    void componentConnected() override
    {
        for (unsigned int id : mIds) {
            setNotification(id);
        }
        log.add("connected");
    }
    void componentDisconnected() override { log.add("disconnected"); }
    void processResponse(CXRBIStream& s) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            static std::atomic<int> arrivals{0};
            mMessages.push_back(
                {s.getResultType(), s.getUpdateId(), Bytes(s.getBuffer(), s.getBuffer() + s.getSize()), ++arrivals});
        }
        log.add("message " + std::to_string(s.getUpdateId()));
    }
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }

    EventLines log;

private:
    std::vector<unsigned int> mIds;
    std::mutex mMutex;
    std::vector<Message> mMessages;
};

} // namespace testsupport
