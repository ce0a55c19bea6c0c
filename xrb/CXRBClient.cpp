/*
 * Takes a client through the life of its link. A broker pulse, routed here by CXRBConnection,
 * leads to attachInterface(), which tries TCP for a remote or forced link and message passing
 * otherwise; linkUp() then arms a pulse for the server's loss, and detach() undoes everything and
 * may wait for the next server. Link state that other threads read sits under mLinkLock, while the
 * generation and relink fields belong to the main loop. Generations tell whether a handle or
 * attachment still means something to the broker that serves now; relink() moves a link over when
 * it does not.
 */
#include "xrb/CXRBClient.h"

#include "framework/VQChannelAccess.h"
#include "framework/VQOperatingSystem.h"
#include "xrb/CXRBConnection.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBServicebroker.h"
#include "xrb/XRBMessageRecord.h"
#include "xrb/XRBPeerProbe.h"
#include "xrb/XRBServiceRegistry.h"
#include "xrb/XRBSettings.h"
#include "xrb/XRBTrace.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

XRB_TRACE_SCOPE_DEF(CXRBClient, global);
XRB_TRACE_SCOPE_DEF(CXRBClient, handleDataResponse);

namespace {

// Control messages of a link are recorded under the id of no update.
void recordControl(const XRB::MessageHeader& header, const void* body, unsigned int bodyLength)
{
    XRBMessageRecord record;
    record.openFor(header, XRB::UPD_ID_NONE, false);
    if (record.has(XRBMessageRecord::MODE_OUTPUT)) {
        const iovec parts[2] = {{const_cast<XRB::MessageHeader*>(&header), sizeof(header)},
                                {const_cast<void*>(body), bodyLength}};
        // Without a body only the header part is passed, because the second part then holds a null
        // pointer.
        record.writev(parts, bodyLength > 0 ? 2 : 1, true);
    }
}

// Splits a 32-bit address into four arguments, highest byte first: 0x01020304 gives 1, 2, 3, 4.
// The argument is evaluated four times, so it must have no side effects.
#define XRB_ADDRESS_ARGS(a) ((a) >> 24) & 0xFF, ((a) >> 16) & 0xFF, ((a) >> 8) & 0xFF, (a)&0xFF

} // namespace

CXRBClient::CXRBClient(const char* name, const char* package, int major, int minor)
    : CXRBBase(name, package, major, minor)
{
    (void)XRB::clientSettings();
}

CXRBClient::~CXRBClient()
{
    // Null when the client was never added, was removed, or outlived its connection, whose
    // destructor clears the pointer.
    CXRBConnection* connection = mpConnection;
    if (connection != nullptr) {
        connection->removeClient(*this, false);
    }
}

void CXRBClient::processInternalEvent(int /*event*/, void* /*data*/) {}

void CXRBClient::cleanup() {}

// The answer can be out of date as soon as the lock is released. Code that needs the link to stay
// up while it acts holds a Link instead, as setNotification() does.
bool CXRBClient::isConnected() const
{
    return locked(mConnected);
}

CXRBChannel CXRBClient::getChannel() const
{
    return locked(mChannel);
}

CXRBTCPSocket CXRBClient::getSocket() const
{
    return locked(mSocket);
}

SPartyID CXRBClient::getClientParty() const
{
    return locked(mClientParty);
}

SPartyID CXRBClient::getServerParty() const
{
    return locked(mServerParty);
}

// Both parties change under one lock, so a holder of a Link sees a pair that was set together.
void CXRBClient::setParties(const SPartyID& client, const SPartyID& server)
{
    TVQAutoLock<CVQMutex> lock(mLinkLock);
    mClientParty = client;
    mServerParty = server;
}

int CXRBClient::linkTimeoutMs()
{
    return XRB::clientSettings().linkTimeoutMs();
}

void CXRBClient::traceSendFailure(const CXRBOStream& stream) const
{
    // Read before anything else, because the trace calls below can overwrite it.
    const int error = errno;
    XRB_TRACE_SCOPE(CXRBClient, global);
    traceScope.sendFormattedError("%s %d.%d: %s %s (0x%08X) seq %d not sent: errno = %d", mFullName, mMajor, mMinor,
                                  XRB::toString(static_cast<XRB::RequestType>(stream.getEventInfo().type)),
                                  getUpdateIDString(stream.getUpdateId()), stream.getUpdateId(),
                                  stream.getSequenceNumber(), error);
    errno = error;
}

void CXRBClient::setNotification(unsigned int updateId)
{
    Link link(*this);
    // Remembered for a new link to the same server (the ids are the derived
    // class's few, each kept once).
    if (link.isConnected() &&
        std::find(mSubscriptions.begin(), mSubscriptions.end(), updateId) == mSubscriptions.end()) {
        // The list holds each id once, but the request goes out on every call: asking twice for id
        // 7 stores one 7 and sends two messages. relinkQnx() relies on this when it asks for ids
        // that are already listed.
        mSubscriptions.push_back(updateId);
    }
    CXRBOStream stream(link.getChannel(), link.getSocket(), XRB::REQUEST_NOTIFY, XRB::DataRequest, updateId,
                       link.getClientParty(), link.getServerParty(), 0);
    // Without a link the send fails at once; with one it is bounded like a request.
    if (stream.send(linkTimeoutMs()) == -1 && link.isConnected()) {
        traceSendFailure(stream);
    }
}

void CXRBClient::setServerAvailableNotification(int chid)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    // The client's id is passed along because CXRBConnection::handlePulse() finds the client by
    // the value of the pulse.
    mNotificationHandle = CXRBServicebroker::setServerAvailableNotification(getDescription(), chid, mId);
    // Kept with the handle, so that removeNotification() can tell whether the broker that serves
    // now is the one that gave it.
    mNotificationGeneration = CXRBServicebroker::usedGeneration();
    if (mNotificationHandle == 0) {
        traceScope.sendFormattedError("Error setting server available notification %s %d.%d", mFullName, mMajor,
                                      mMinor);
    }
}

void CXRBClient::removeNotification()
{
    // A handle of a broker that is gone means nothing to the one that serves now.
    if (mNotificationHandle != 0 && mNotificationGeneration == CXRBServicebroker::generation()) {
        (void)CXRBServicebroker::clearNotification(mNotificationHandle);
    }
    // Cleared whether or not the broker was asked, so a second call does nothing.
    mNotificationHandle = 0;
}

void CXRBClient::attachInterface()
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    // A second server-available pulse for a linked client changes nothing,
    // unless the link waits for its server to register with a new broker.
    if (isConnected()) {
        if (mRelinkDue) {
            relink();
        }
        return;
    }
    SConnectionInfo info;
    const int status = CXRBServicebroker::attachInterface(getDescription(), info);
    // detach() gives the attachment back only while this generation is still the current one.
    mLinkGeneration = CXRBServicebroker::usedGeneration();
    if (status != 0) {
        traceScope.sendFormattedError("Error attaching to interface %s %d", mFullName, status);
        // No parties are set at this point, so detach() does not call componentDisconnected(); its
        // use here is to wait for the server again.
        detach(true, true);
        return;
    }
    // A non-zero node means a server on another node, which is tried over TCP even when TCP is not
    // forced. With forceTcp 0 and nd 0, attachTCP() is not called and message passing follows
    // directly; it also follows when the TCP attempt fails.
    const bool tcp = (XRB::clientSettings().forceTcp >= 1 || info.nd != 0) && attachTCP();
    if (tcp) {
        // The message-passing attachment is not used.
        (void)CXRBServicebroker::detachInterface(info.client);
        return;
    }
    if (!attachQnx(info)) {
        // Its broker attachment is gone; nothing was linked, so the derived
        // class hears nothing.
        (void)CXRBServicebroker::detachInterface(info.client);
        setParties(SPartyID(), SPartyID());
        // When that server goes, its pulse leads to detachInterface(true), which arms the wait for
        // the next one. The client stays unlinked until then.
        waitForServerLoss(info.server);
    }
}

bool CXRBClient::attachTCP()
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    STCPConnectionInfo tcp;
    // This is a second attachment with parties of its own, beside the one attachInterface()
    // already holds. Whichever of the two is not used has to be given back.
    if (CXRBServicebroker::attachInterfaceTCP(getDescription(), tcp) != 0) {
        return false;
    }
    // Carries the connect request and its reply and is closed in either outcome. The link itself
    // uses the socket that sendConnectRequestTCP() stores in mSocket.
    CXRBTCPSocket handshake;
    bool linked = false;
    if (!handshake.connect(tcp.address, tcp.port)) {
        traceScope.sendFormattedError("CXRBClient: Error connecting TCP %d.%d.%d.%d:%d", XRB_ADDRESS_ARGS(tcp.address),
                                      tcp.port);
    } else {
        XRB::clientSettings().applyTo(handshake);
        mLinkTCP = true;
        // Must come before the handshake, which reads both parties for its message header.
        setParties(tcp.client, tcp.server);
        XRBServiceRegistry::add(tcp.client, mFullName, mMajor, mMinor);
        linked = sendConnectRequestTCP(handshake);
        if (!linked) {
            traceScope.sendFormattedError("Error sending TCPConnectRequest to interface %s", mFullName);
            XRBServiceRegistry::remove(tcp.client);
            setParties(SPartyID(), SPartyID());
        }
        handshake.close();
    }
    if (!linked) {
        // Every failed attempt gives its attachment back; message passing is tried next.
        (void)CXRBServicebroker::detachInterface(tcp.client);
        return false;
    }
    linkUp("TCP/IP");
    return true;
}

bool CXRBClient::attachQnx(const SConnectionInfo& info)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    // This connection to the registered channel serves the connect request alone. The link runs
    // over the pair of connections that sendConnectRequest() attaches from the server's reply.
    int coid = -1;
    if (!VQChannelAccess::attach(coid, static_cast<int>(info.chid), static_cast<int>(info.pid), info.nd)) {
        traceScope.sendFormattedError("Error attaching to interface %s: Invalid Channel (%d, %d, %d)", mFullName,
                                      static_cast<int>(info.nd), static_cast<int>(info.pid),
                                      static_cast<int>(info.chid));
        return false;
    }
    setParties(info.client, info.server);
    XRBServiceRegistry::add(info.client, mFullName, mMajor, mMinor);
    CXRBChannel channel;
    const bool linked = sendConnectRequest(static_cast<int>(info.nd), coid, info.server, info.client, channel);
    (void)qnx::ConnectDetach(coid);
    if (!linked) {
        traceScope.sendFormattedError("Error sending ConnectRequest to interface %s", mFullName);
        XRBServiceRegistry::remove(info.client);
        // The parties are still set on this path; attachInterface() clears them and gives the
        // attachment back.
        return false;
    }
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        mChannel = channel;
    }
    mLinkTCP = false;
    // relink() compares these three with a new broker's answer to see whether it names the same
    // server.
    mLinkNd = info.nd;
    mLinkPid = info.pid;
    mLinkChid = info.chid;
    linkUp("QNX Message Passing");
    return true;
}

void CXRBClient::linkUp(const char* via)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    traceScope.sendFormattedMessage("Connected service %s %d.%d via %s", mFullName, mMajor, mMinor, via);
    mNotificationHandle = CXRBServicebroker::setServerDisconnectNotification(
        getServerParty(), mpConnection->getMainLoopChannel(), static_cast<unsigned int>(mId));
    mNotificationGeneration = CXRBServicebroker::usedGeneration();
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        // Set after the channel or socket and the parties are in place, so a thread that sees the
        // link up through a Link finds the rest of it complete.
        mConnected = true;
    }
    // Called after the lock is released, because the derived class may subscribe or send from here
    // and those calls take the lock themselves.
    componentConnected();
}

void CXRBClient::waitForServerLoss(const SPartyID& server)
{
    // Asking for the server at once would be answered at once by the same
    // server that just failed: wait until it goes, then wait for the next one.
    if (mpConnection == nullptr) {
        return;
    }
    // The server is passed in because the client's own parties have been cleared by now.
    mNotificationHandle = CXRBServicebroker::setServerDisconnectNotification(server, mpConnection->getMainLoopChannel(),
                                                                             static_cast<unsigned int>(mId));
    mNotificationGeneration = CXRBServicebroker::usedGeneration();
}

bool CXRBClient::sendConnectRequest(int nd, int coid, const SPartyID& server, const SPartyID& client,
                                    CXRBChannel& channel)
{
    if (mpConnection == nullptr) {
        return false;
    }
    // The request tells the server where this side receives: the two channels that all clients and
    // servers of the connection share.
    const CXRBChannel& receivePair = mpConnection->getReceivePair();
    XRB::MessageHeader header = XRB::makeHeader(XRB::ConnectRequest, server, client);
    header.bodyLength = XRB::CONNECT_INFO_SIZE;
    XRB::ConnectRequestInfo info;
    info.chid0 = receivePair.getFirst();
    info.chid1 = receivePair.getSecond();
    info.pid = ::getpid();
    // A node descriptor is relative to the node that uses it, so the local node is translated into
    // the server's view before it is sent.
    info.nd = qnx::netmgr_remote_nd(nd, static_cast<int>(qnx::ND_LOCAL_NODE));
    recordControl(header, &info, sizeof(info));
    const iovec parts[2] = {{&header, sizeof(header)}, {&info, sizeof(info)}};
    // The reply overwrites info. Before the send it describes our channels; after a good send it
    // describes the server's, which attach() below then uses.
    const iovec reply = {&info, sizeof(info)};
    // A server that takes the request but never answers must not hold the main loop.
    if (!VQOperatingSystem::setKernelTimeout(VQOperatingSystem::calculateKernelTimeout(linkTimeoutMs()),
                                             static_cast<int>(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY)) ||
        VQChannelAccess::sendv(coid, parts, 2, &reply, 1) == -1) {
        return false;
    }
    // An answer alone does not make a link: both of the server's channels must be attachable, or
    // the handshake counts as failed.
    return channel.attach(info.nd, info.pid, info.chid0, info.chid1);
}

bool CXRBClient::sendConnectRequestTCP(CXRBTCPSocket socket)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    if (mpConnection == nullptr) {
        return false;
    }
    char peer[32] = {0};
    unsigned short peerPort = 0;
    if (socket.getPeerName(peer, sizeof(peer), &peerPort)) {
        traceScope.sendFormattedMessage("TCPConnectRequest to %s:%u", peer, peerPort);
    }
    XRB::TCPConnectRequestInfo body;
    // Opens the connection's listen socket if it is not open yet. The result is -1 when that
    // cannot be done, and the check below then ends the handshake.
    const int port = mpConnection->getIPPort();
    // Sends our end of the handshake socket as the address, together with the listen port, since
    // the listen socket is a different one.
    if (!socket.getLocalName(body.address) || port < 1) {
        return false;
    }
    body.port = static_cast<unsigned int>(port);
    XRB::MessageHeader header = XRB::makeHeader(XRB::ConnectRequest, getServerParty(), getClientParty());
    header.bodyLength = XRB::TCP_CONNECT_INFO_SIZE;
    recordControl(header, &body, sizeof(body));
    const iovec parts[2] = {{&header, sizeof(header)}, {&body, sizeof(body)}};
    XRB::TCPConnectRequestInfo reply;
    // A short count fails like an error does: the whole header and body must go out and a whole
    // reply must come in.
    if (socket.send(parts, 2) != static_cast<int>(sizeof(header) + sizeof(body)) ||
        socket.recv(&reply, sizeof(reply)) != static_cast<int>(sizeof(reply))) {
        return false;
    }
    // The reply names where requests go. This second socket becomes the link, not the one the
    // handshake came over.
    CXRBTCPSocket requests;
    if (!requests.connect(reply.address, static_cast<int>(reply.port))) {
        traceScope.sendFormattedError("CXRBClient: Error connecting TCP %d.%d.%d.%d:%d",
                                      XRB_ADDRESS_ARGS(reply.address), static_cast<int>(reply.port));
        return false;
    }
    XRB::clientSettings().applyTo(requests);
    // The socket is connected and configured before it is published, so another thread cannot pick
    // up a half-ready one.
    TVQAutoLock<CVQMutex> lock(mLinkLock);
    mSocket = requests;
    return true;
}

int CXRBClient::sendDisconnectRequest()
{
    CXRBChannel channel;
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        // Taken out of the object under the lock and used outside it. A second call finds the ids
        // at -1 and sends nothing, and requesting threads are not held up by the wait for the
        // server.
        channel = mChannel;
        mChannel = CXRBChannel();
    }
    // The message names the parties of the link, so this must run before they are cleared, as
    // detach() does.
    sendDisconnectRequest(channel, getServerParty(), getClientParty());
    return 0;
}

void CXRBClient::sendDisconnectRequest(CXRBChannel channel, const SPartyID& server, const SPartyID& client)
{
    // A TCP link and an unlinked client have no channel pair, so nothing is sent for them.
    if (channel.getFirst() >= 1 && channel.getSecond() >= 1) {
        XRB::MessageHeader header = XRB::makeHeader(XRB::DisconnectRequest, server, client);
        recordControl(header, nullptr, 0);
        // The result is of no interest, but a server that stopped answering
        // must not hold the main loop.
        if (VQOperatingSystem::setKernelTimeout(VQOperatingSystem::calculateKernelTimeout(linkTimeoutMs()),
                                                static_cast<int>(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY))) {
            (void)VQChannelAccess::send(channel.getFirst(), &header, sizeof(header), nullptr, 0);
        }
        channel.detach();
    }
}

void CXRBClient::detachInterface(bool rearm)
{
    detach(rearm, true);
}

// Also works on a client that was never linked or is already detached: each step checks whether it
// has something to undo. The order matters, since the disconnect request and the broker call still
// need the parties that are cleared further down.
void CXRBClient::detach(bool rearm, bool notify)
{
    CXRBTCPSocket socket;
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        // Goes false first, so that sendRequest() turns new requests down before the channel and
        // the socket are gone. Taking the lock also waits for a send that is under way.
        mConnected = false;
        socket = mSocket;
        mSocket = CXRBTCPSocket();
    }
    removeNotification();
    (void)sendDisconnectRequest();
    socket.close();
    mRelinkDue = false;
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        // The list serves relinkQnx() only. After a detach the derived class has to subscribe
        // again on its next link.
        mSubscriptions.clear();
        mRetiredClientParty = SPartyID();
    }
    const SPartyID client = getClientParty();
    if (!client.isNone()) {
        XRBServiceRegistry::remove(client);
        // An attachment of a broker that is gone went with it.
        if (mLinkGeneration == CXRBServicebroker::generation()) {
            (void)CXRBServicebroker::detachInterface(client);
        }
        // The server party is left in place for a moment as the mark of a link that has to be
        // reported. Once it is cleared too, a second detach() calls nothing.
        setParties(SPartyID(), getServerParty());
    }
    if (!getServerParty().isNone()) {
        if (notify) {
            componentDisconnected();
        }
        setParties(SPartyID(), SPartyID());
    }
    // The flag is false when the client leaves its connection or the connection stops, so no new
    // pulse is asked for then.
    if (rearm && mpConnection != nullptr) {
        setServerAvailableNotification(mpConnection->getMainLoopChannel());
    }
}

void CXRBClient::handleDataResponse(CXRBIStream& stream)
{
    XRB_TRACE_SCOPE(CXRBClient, handleDataResponse);
    mCurrentSequenceNumber = stream.getSequenceNumber();
    traceScope.sendFormattedMessage("%s %d.%d %s %s (0x%08X) seq %d", mFullName, mMajor, mMinor,
                                    XRB::toString(stream.getResultType()), getUpdateIDString(stream.getUpdateId()),
                                    stream.getUpdateId(), mCurrentSequenceNumber);
    processResponse(stream);
    mCurrentSequenceNumber = 0;
}

bool CXRBClient::answersTo(const SPartyID& party) const
{
    TVQAutoLock<CVQMutex> lock(mLinkLock);
    return mClientParty == party || (!mRetiredClientParty.isNone() && mRetiredClientParty == party);
}

void CXRBClient::brokerReturned(int chid, unsigned int generation)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    if (!isConnected()) {
        // Waiting for the server (or for a failed one to go): asked of this broker.
        if (mNotificationGeneration != generation) {
            // A handle from broker 2 is dropped without a call when broker 3 serves, and a new one
            // is asked for. A client that already asked broker 3 is left alone.
            mNotificationHandle = 0;
            setServerAvailableNotification(chid);
        }
        return;
    }
    if (mLinkGeneration != generation && !mRelinkDue) {
        traceScope.sendFormattedMessage("%s %d.%d: linked under a broker that is gone", mFullName, mMajor, mMinor);
        mRelinkDue = true;
    }
    // Also true when an earlier return left the matter open, for instance because no broker
    // answered.
    if (mRelinkDue) {
        relink();
    }
}

void CXRBClient::relink()
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    if (mpConnection == nullptr) {
        return;
    }
    const int chid = mpConnection->getMainLoopChannel();
    // An earlier pass may have left a server-available notification armed; it goes before a new
    // one is set.
    removeNotification();
    SConnectionInfo info;
    const int status = CXRBServicebroker::attachInterface(getDescription(), info);
    const unsigned int generation = CXRBServicebroker::usedGeneration();
    if (status == 0) {
        // All three values must agree. A server that comes back with pid 200 instead of 100 is
        // another server, even on the same node and channel number.
        const bool sameServer = !mLinkTCP && info.nd == mLinkNd && info.pid == mLinkPid && info.chid == mLinkChid;
        // On failure relinkQnx() has not touched the stored link, so the old parties are still
        // there for the detach() below.
        if (sameServer && relinkQnx(info, generation)) {
            return;
        }
        // Another server, a TCP link, or a server that takes no new link: the
        // link is made anew, the answer is given back.
        (void)CXRBServicebroker::detachInterface(info.client);
    } else if (status == -1) {
        // No broker answered (one that died as it took the handle looks like
        // a return): a failed question tells nothing of the server. The link
        // stays due and is looked at again when a broker serves.
        traceScope.sendFormattedMessage("%s %d.%d: no broker answered, link kept", mFullName, mMajor, mMinor);
        return;
    } else if (mLinkTCP ? XRB::socketOpen(getSocket())
                        : XRB::channelReachable(static_cast<int>(mLinkNd), static_cast<int>(mLinkPid),
                                                static_cast<int>(mLinkChid))) {
        // The server lives and has not registered with this broker yet: the
        // link is kept until it has.
        setServerAvailableNotification(chid);
        // The pulse just asked for leads to attachInterface(), which finds mRelinkDue set and
        // calls relink() again.
        return;
    }
    traceScope.sendFormattedMessage("%s %d.%d: server gone with the broker, link taken down", mFullName, mMajor,
                                    mMinor);
    // mLinkGeneration still names the old broker here, so detach() does not hand the old client
    // party to the new one.
    detach(true, true);
}

bool CXRBClient::relinkQnx(const SConnectionInfo& info, unsigned int generation)
{
    XRB_TRACE_SCOPE(CXRBClient, global);
    int coid = -1;
    if (!VQChannelAccess::attach(coid, static_cast<int>(info.chid), static_cast<int>(info.pid), info.nd)) {
        return false;
    }
    XRBServiceRegistry::add(info.client, mFullName, mMajor, mMinor);
    // A local, so that requests keep using the old link while the handshake runs.
    CXRBChannel channel;
    const bool linked = sendConnectRequest(static_cast<int>(info.nd), coid, info.server, info.client, channel);
    (void)qnx::ConnectDetach(coid);
    if (!linked) {
        XRBServiceRegistry::remove(info.client);
        return false;
    }
    // The new link takes the old one's place at once; responses still on their
    // way to the old client party are taken as well.
    CXRBChannel old;
    SPartyID oldClient;
    SPartyID oldServer;
    std::vector<unsigned int> subscriptions;
    {
        TVQAutoLock<CVQMutex> lock(mLinkLock);
        // Channel and parties are exchanged in one locked step: a request is built either wholly
        // for the old link or wholly for the new one.
        old = mChannel;
        oldClient = mClientParty;
        oldServer = mServerParty;
        mChannel = channel;
        mClientParty = info.client;
        mServerParty = info.server;
        mRetiredClientParty = oldClient;
        subscriptions = mSubscriptions;
    }
    mLinkGeneration = generation;
    mRelinkDue = false;
    // Walks the copy, because setNotification() takes the lock itself and searches the member
    // list. The ids are asked for on the new link before the old one is given up below.
    for (unsigned int id : subscriptions) {
        setNotification(id);
    }
    // The server lets the old link and its subscriptions go.
    sendDisconnectRequest(old, oldServer, oldClient);
    XRBServiceRegistry::remove(oldClient);
    mNotificationHandle = CXRBServicebroker::setServerDisconnectNotification(
        info.server, mpConnection->getMainLoopChannel(), static_cast<unsigned int>(mId));
    mNotificationGeneration = CXRBServicebroker::usedGeneration();
    traceScope.sendFormattedMessage("Linked service %s %d.%d again after the broker's return", mFullName, mMajor,
                                    mMinor);
    return true;
}
