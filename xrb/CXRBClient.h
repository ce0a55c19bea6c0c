// Client side of one XRB interface and base of every proxy: waits for the
// server, attaches through the broker, links over TCP or message passing,
// subscribes, and hands each response to the derived class.
#pragma once

#include "framework/CVQMutex.h"
#include "framework/TVQAutoLock.h"
#include "xrb/CXRBBase.h"
#include "xrb/CXRBChannel.h"
#include "xrb/CXRBOStream.h"
#include "xrb/CXRBTCPSocket.h"

#include <vector>

class CXRBIStream;

class CXRBClient : public CXRBBase {
public:
    CXRBClient(const char* name, const char* package, int major, int minor);
    // Leaves its connection first (detaching from the server without calling
    // componentDisconnected: the derived part is gone by then).
    ~CXRBClient() override;

    // Called on the main-loop thread once the link is up, and when a link that
    // was up is taken down; the two alternate.
    virtual void componentConnected() = 0;
    virtual void componentDisconnected() = 0;
    virtual void processInternalEvent(int event, void* data);
    virtual void cleanup();
    // Every DataResponse addressed to this client, on the main-loop thread.
    virtual void processResponse(CXRBIStream& stream) = 0;

    // Subscribes to an update id (REQUEST_NOTIFY, fresh sequence number).
    void setNotification(unsigned int updateId);

    // Snapshots of the link, each read under the link lock.
    bool isConnected() const;
    CXRBChannel getChannel() const;
    CXRBTCPSocket getSocket() const;
    SPartyID getClientParty() const;
    SPartyID getServerParty() const;

    // Called by the connection on its main-loop thread.
    void setServerAvailableNotification(int chid);
    void attachInterface();
    void detachInterface(bool rearm);
    void removeNotification();
    void handleDataResponse(CXRBIStream& stream);
    // A broker serves (again): what this client asked of a broker that is gone
    // is asked anew. A waiting client waits for its server at this broker; a
    // linked client attaches again and, when the same server answers, links
    // to it under the new parties without the derived class noticing; when
    // the broker answers that its server is not registered and the server is
    // gone, the link is taken down (componentDisconnected) and the client
    // waits for the next server. Without an answer the link stays as it is.
    void brokerReturned(int chid, unsigned int generation);
    // Messages of this client carry party: the link's, or the one it had until
    // it linked again after the broker's return.
    bool answersTo(const SPartyID& party) const;

protected:
    // Holds the link for as long as it lives: the main loop cannot take the
    // link down (and close its socket) while a request is built and sent.
    class Link {
    public:
        explicit Link(const CXRBClient& client) : mClient(client), mLock(client.mLinkLock) {}
        bool isConnected() const { return mClient.mConnected; }
        const CXRBChannel& getChannel() const { return mClient.mChannel; }
        const CXRBTCPSocket& getSocket() const { return mClient.mSocket; }
        const SPartyID& getClientParty() const { return mClient.mClientParty; }
        const SPartyID& getServerParty() const { return mClient.mServerParty; }

    private:
        const CXRBClient& mClient;
        TVQAutoLock<CVQMutex> mLock;
    };

    // A request of a proxy: -1 without sending anything when not connected;
    // else writeArgs(stream) fills the payload, the message is sent and its
    // sequence number is returned (whatever the send did). The send is bounded
    // by the link time-out (XRB::TcpSettings::linkTimeoutMs): the link stays
    // held while it is sent, so a server that stops reading must not keep
    // the caller (a D-Bus handler, say) or the main loop waiting for ever. A
    // failed send is traced, not reported.
    template <typename WriteArgs>
    int sendRequest(unsigned int updateId, WriteArgs&& writeArgs)
    {
        Link link(*this);
        if (!link.isConnected()) {
            return -1;
        }
        CXRBOStream stream(link.getChannel(), link.getSocket(), XRB::REQUEST, XRB::DataRequest, updateId,
                           link.getClientParty(), link.getServerParty(), 0);
        writeArgs(stream);
        if (stream.send(linkTimeoutMs()) == -1) {
            traceSendFailure(stream);
        }
        return stream.getSequenceNumber();
    }

private:
    friend class CXRBConnection;

    static int linkTimeoutMs();
    // Keeps errno.
    void traceSendFailure(const CXRBOStream& stream) const;

    // The message-passing handshake with the server under the given parties;
    // channel receives the link to the server's channels.
    bool sendConnectRequest(int nd, int coid, const SPartyID& server, const SPartyID& client, CXRBChannel& channel);
    bool sendConnectRequestTCP(CXRBTCPSocket socket);
    int sendDisconnectRequest();
    static void sendDisconnectRequest(CXRBChannel channel, const SPartyID& server, const SPartyID& client);
    // After the broker's return: links to the same server again or takes the link down.
    void relink();
    bool relinkQnx(const SConnectionInfo& info, unsigned int generation);
    // The TCP attempt of an attachment; true when the link is up over TCP.
    bool attachTCP();
    // The message-passing attempt; true when the link is up.
    bool attachQnx(const SConnectionInfo& info);
    void setParties(const SPartyID& client, const SPartyID& server);
    void linkUp(const char* via);
    // A failed attachment waits for that server to go before it asks again.
    void waitForServerLoss(const SPartyID& server);
    void detach(bool rearm, bool notify);
    template <typename T>
    T locked(const T& field) const
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        return field;
    }

    unsigned int mNotificationHandle = 0;
    bool mConnected = false;
    CXRBChannel mChannel;
    CXRBTCPSocket mSocket;
    mutable CVQMutex mLinkLock;
    // The broker generation (CXRBServicebroker::generation) of the handle and of
    // the attachment's parties: what an older broker gave is not asked of the
    // broker that serves now. Main-loop thread.
    unsigned int mNotificationGeneration = 0;
    unsigned int mLinkGeneration = 0;
    // The server the link goes to, as the broker answered (message passing).
    bool mLinkTCP = false;
    unsigned int mLinkNd = 0;
    unsigned int mLinkPid = 0;
    unsigned int mLinkChid = 0;
    // Linked under a broker that is gone, not yet under the one that serves.
    bool mRelinkDue = false;
    // Under mLinkLock: the ids subscribed on this link, asked again on a new
    // link to the same server; the client party of the link before it.
    std::vector<unsigned int> mSubscriptions;
    SPartyID mRetiredClientParty;
};
