// Server side of one XRB interface and base of every stub: registers with the
// broker, accepts client links, keeps the clients and their subscriptions,
// dispatches requests and notifies subscribers of attribute changes.
#pragma once

#include "framework/CVQMutex.h"
#include "framework/CVQString.h"
#include "framework/TVQAutoLock.h"
#include "framework/TVQVector.h"
#include "xrb/CXRBBase.h"
#include "xrb/CXRBChannel.h"
#include "xrb/CXRBOStream.h"
#include "xrb/CXRBTCPSocket.h"

class CXRBIStream;

class CXRBServer : public CXRBBase {
public:
    // One linked client.
    struct ClientConnection {
        int id = 0; // XRB::createId(), the value of its client-detached pulse
        SPartyID client;
        SPartyID server; // as the client addressed this server
        unsigned int notificationHandle = 0;
        CXRBChannel channel;  // message-passing link
        CXRBTCPSocket socket; // TCP link
        int nd = 0;           // the client's first receive channel (message passing)
        int pid = 0;
        int chid = 0;
        unsigned int brokerGeneration = 0; // of notificationHandle (CXRBServicebroker::generation)
    };

    // A subscription or a pending request.
    struct Notification {
        int sessionId = -1;
        SPartyID client;
        int sequence = 0; // 0 subscription, the request's number when pending, the session's number
        unsigned int updateId = 0;
    };

    struct SessionData {
        int id = 0;
        SPartyID client;
        int sequence = 0;
    };

    CXRBServer(const char* name, const char* package, int major, int minor, bool tcpEnabled, bool rejectBusy);
    // Leaves its connection first.
    ~CXRBServer() override;

    virtual void processInternalEvent(int event, void* data);
    virtual void cleanup();
    virtual void processRequest(CXRBIStream& stream) = 0;
    // A stub answers DATA_STATE_NONE for an id it does not have (see unknownAttribute).
    virtual XRB::DataStateType getAttributeState(unsigned int id) = 0;
    virtual void setAttributeState(unsigned int id, XRB::DataStateType state) = 0;
    virtual void writeAttribute(unsigned int id, CXRBOStream& stream, XRB::UpdateType type, short x, short y) = 0;
    virtual int getResponse(unsigned int requestId) = 0;
    virtual bool getResponseState(unsigned int responseId) = 0;
    virtual void setResponseState(unsigned int responseId, bool pending) = 0;

    void registerInterface(int chid);
    void registerInterfaceTCP(unsigned int address, int port);
    void unregisterInterface();
    // A broker serves and this server's registration belongs to one that is
    // gone: drops the links whose client is gone too (the old broker's notice
    // of that went with it), keeps the others (their clients link again under
    // the new broker and let the old link go) and forgets the old parties.
    // True when the server is to be registered again.
    bool forgetBroker(unsigned int generation);
    // Messages to this server carry party: its registration's, or the one a
    // linked client addressed it by.
    bool answersTo(const SPartyID& party) const;

    // Receiver threads.
    void handleConnectRequest(CXRBIStream& stream, int rcvid, const CXRBChannel& receivePair);
    void handleConnectRequestTCP(const XRB::MessageHeader& header, CXRBTCPSocket socket);
    // Main-loop thread.
    void handleDataRequest(CXRBIStream& stream);
    void handleDisconnectRequest(const SPartyID& client);
    bool handleClientDetached(unsigned int connectionId);

    // The attribute's current value (or its invalid state) to every subscriber.
    void sendNotification(unsigned int id, XRB::UpdateType type, short x, short y);

    bool isTCPEnabled() const { return mTCPEnabled; }
    const SPartyID& getServerParty() const { return mServerParty; }
    const SPartyID& getTCPParty() const { return mTCPParty; }

    // For the derived class. The lists are guarded by the list lock; every
    // walk of getNotifications() and every send to a client holds it.
    bool findClientConnection(const SPartyID& client, ClientConnection& out);
    void removeNotification(const SPartyID& client, unsigned int id);
    bool isSessionActive(int sessionId) const;
    void sendErrorToClient(const SPartyID& client, unsigned int id, XRB::ResultType result, unsigned int seq);
    const TVQVector<Notification>& getNotifications() const { return mNotifications; }
    CVQMutex& getListLock() const { return mListLock; }
    int getClientConnectionCount() const;
    int getSessionCount() const;

    // A DataResponse to one client: writePayload(stream) fills it. Call with
    // the list lock held when the connection came from the lists. The send is
    // bounded by the link time-out (XRB::TcpSettings::linkTimeoutMs), since
    // the lock is held meanwhile: a client that stops reading must not stall
    // the main loop and every setter and sender of the server.
    template <typename WritePayload>
    static int sendToClient(const ClientConnection& connection, XRB::ResultType result, unsigned int id, int seq,
                            WritePayload&& writePayload)
    {
        CXRBOStream stream(connection.channel, connection.socket, result, XRB::DataResponse, id, seq, connection.client,
                           connection.server);
        writePayload(stream);
        return stream.send(linkTimeoutMs());
    }

    static int linkTimeoutMs();

protected:
    // What a stub's getAttributeState answers for an id it does not have: a
    // subscription a peer can send must never trip an assertion.
    XRB::DataStateType unknownAttribute(unsigned int id) const;

private:
    friend class CXRBConnection;
    friend class CXRBServicebroker;

    void handleRequest(const SPartyID& client, unsigned int id, int seq, CXRBIStream& stream);
    void handleSubscription(XRB::RequestType type, const SPartyID& client, unsigned int id, int seq);
    // Index of the session of (client, seq), last first; -1 when there is none.
    int findSession(const SPartyID& client, int seq) const;
    // Takes the connection at index out of the list with the client's
    // subscriptions and sessions; the caller releases it outside the lock.
    ClientConnection takeClientConnection(int index);
    static void release(ClientConnection& connection, bool clearNotification);

    int mCurrentResponseId = -1;
    TVQVector<ClientConnection> mClientConnections;
    TVQVector<Notification> mNotifications;
    TVQVector<SessionData> mSessions;
    TVQVector<int> mActiveSessions;
    CVQString mGroupName;
    SPartyID mTCPParty;
    bool mTCPEnabled;
    bool mRejectBusy;
    unsigned int mBrokerGeneration = 0; // of the registration; main-loop thread
    mutable CVQMutex mListLock;
};
