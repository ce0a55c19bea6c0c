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

class CXRBIStream;

class CXRBClient : public CXRBBase
{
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

protected:
    // Holds the link for as long as it lives: the main loop cannot take the
    // link down (and close its socket) while a request is built and sent.
    class Link
    {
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

    bool sendConnectRequest(int nd, int coid);
    bool sendConnectRequestTCP(CXRBTCPSocket socket);
    int sendDisconnectRequest();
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
};
