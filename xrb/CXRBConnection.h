// One running instance of the middleware: two receive channels with their
// receiver thread, an optional TCP listen socket with its own receiver, and
// the main loop on the thread that calls start(), where every callback of the
// added clients and servers runs. While it runs it listens to the broker watch:
// when a broker serves again, the main loop registers the servers and asks for
// the clients again (CXRBServer::forgetBroker, CXRBClient::brokerReturned).
#pragma once

#include "framework/CVQMutex.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/TVQPtrVector.h"
#include "platform/QnxMsg.h"
#include "xrb/CXRBChannel.h"
#include "xrb/CXRBServicebroker.h"
#include "xrb/CXRBTCPSocket.h"
#include "xrb/XRB.h"

#include <atomic>

class CXRBClient;
class CXRBIStream;
class CXRBServer;

class CXRBConnection : public CVQThreadCtrl::IRunnable, private CXRBServicebroker::IListener {
public:
    // The block that pulses 103 (client) and 104 (server) point to; made with
    // new by the sender in this process, released by the main loop.
    struct SInternalEvent {
        int id; // the client's or server's id
        int event;
        void* data;
    };

    CXRBConnection();
    // Unlinks every client and server; does not stop a running connection.
    ~CXRBConnection() override;
    CXRBConnection(const CXRBConnection&) = delete;
    CXRBConnection& operator=(const CXRBConnection&) = delete;

    // False when it already belongs to a connection. While running a server
    // registers and a client asks for its server at once.
    [[nodiscard]] bool add(CXRBServer& server);
    [[nodiscard]] bool add(CXRBClient& client);
    bool remove(CXRBClient& client);
    bool remove(CXRBServer& server);

    // Runs the connection on the calling thread until stop(); returns the stop
    // value after the teardown, or -1 at once when already started or when
    // the channels cannot be made.
    [[nodiscard]] int start();
    // Ends a running main loop: start() returns value. False when the
    // connection has no main loop to stop.
    bool stop(int value);
    // From the moment additions take effect at once until the teardown.
    bool isRunning() const { return mRunning.load() && mClientsLive.load(); }

    // The TCP listen port; the listen socket and its receiver start on first use.
    int getIPPort();

    CXRBClient* findClient(int id);
    CXRBClient* findClient(const SPartyID& party);
    CXRBServer* findServer(int id);
    CXRBServer* findServer(const SPartyID& party);

    int getMainLoopChannel() const { return mMainLoopChannel.load(); }
    const CXRBChannel& getReceivePair() const { return mReceivePair; }

    // Body of both receiver threads.
    void run() override;

    // The main-loop pulse that tells of a broker serving again (the broker's
    // own pulses are 100 to 102, the middleware's 103 to 109).
    static const int PULSE_BROKER_RETURNED = 111;

private:
    friend class CXRBClient;

    bool removeClient(CXRBClient& client, bool notify);
    void registerServer(CXRBServer& server);
    bool startTCP();
    void startTCPReceiver();
    void receiverLoop();
    void receiverLoopTCP();
    int mainLoop();
    void handlePulse(const qnx::_pulse& pulse);
    void handleMessage(CXRBIStream& stream);
    // Watch thread: hands the news to the main loop.
    void brokerReturned() override;
    // Main loop: what was asked of a broker that is gone is asked again.
    void handleBrokerReturned();
    void teardown();
    void drainMainLoop();
    void releaseChannels();

    std::atomic<int> mReceiverThreadId{0};
    std::atomic<int> mTCPReceiverThreadId{0};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mTCPReceiverRequested{false};
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopping{false};
    CXRBChannel mReceivePair;
    std::atomic<int> mMainLoopChannel{-1};
    std::atomic<int> mMainLoopConnection{-1};
    TVQPtrVector<CXRBClient> mClients;
    CVQMutex mClientLock;
    bool mClientsRunning = false; // under mClientLock
    std::atomic<bool> mClientsLive{false};
    TVQPtrVector<CXRBServer> mServers;
    CVQMutex mServerLock;
    bool mServersRunning = false; // under mServerLock
    CXRBTCPSocket mListenSocket;
    CVQMutex mTCPLock;
};
