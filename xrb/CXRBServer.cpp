/*
 * Serves the clients of one interface: a connect request, by message passing or TCP, stores a link
 * back to the client, and later data requests run a request or change subscriptions. Answers and
 * attribute updates go out over the stored links, found by the client's party. Links,
 * subscriptions, pending responses and sessions live in lists that share mListLock. A link is
 * ended in two steps: takeClientConnection removes it with the client's entries under the lock,
 * then release closes it outside the lock. Broker generations tell whether a stored handle or
 * party still means something to the broker now serving.
 */
#include "xrb/CXRBServer.h"

#include "framework/VQChannelAccess.h"
#include "xrb/CXRBConnection.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBServicebroker.h"
#include "xrb/XRBPeerProbe.h"
#include "xrb/XRBServiceRegistry.h"
#include "xrb/XRBSettings.h"
#include "xrb/XRBTrace.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

XRB_TRACE_SCOPE_DEF(CXRBServer, global);
XRB_TRACE_SCOPE_DEF(CXRBServer, handleDataRequest);
XRB_TRACE_SCOPE_DEF(CXRBServer, sendNotification);
XRB_TRACE_SCOPE_DEF(CXRBServer, removeNotification);

namespace {

// Used nested: takeClientConnection, for one, locks again while its caller already holds mListLock
// and then calls removeNotification, which locks a third time. The mutex therefore has to let its
// owner re-enter.
typedef TVQAutoLock<CVQMutex> Lock;

// Payload writer for an attribute that is not valid: it writes nothing, unlike the error answer of
// sendErrorToClient, which carries one zero word.
void noPayload(CXRBOStream& /*stream*/) {}

} // namespace

CXRBServer::CXRBServer(const char* name, const char* package, int major, int minor, bool tcpEnabled, bool rejectBusy)
    : CXRBBase(name, package, major, minor), mTCPEnabled(tcpEnabled), mRejectBusy(rejectBusy)
{
    (void)XRB::serverSettings();
}

CXRBServer::~CXRBServer()
{
    // Read once, so that the test and the call use the same connection.
    CXRBConnection* connection = mpConnection;
    if (connection != nullptr) {
        (void)connection->remove(*this);
    }
}

void CXRBServer::processInternalEvent(int /*event*/, void* /*data*/) {}

void CXRBServer::cleanup() {}

int CXRBServer::linkTimeoutMs()
{
    return XRB::serverSettings().linkTimeoutMs();
}

// The result differs from DATA_STATE_VALID. Where it becomes the attribute's state,
// handleSubscription sends no first value and sendNotification reports RESULT_DATA_INVALID without
// payload.
XRB::DataStateType CXRBServer::unknownAttribute(unsigned int id) const
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    traceScope.sendFormattedWarning("%s: no attribute 0x%08X", mFullName, id);
    return XRB::DATA_STATE_NONE;
}

void CXRBServer::registerInterface(int chid)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    const bool registered = CXRBServicebroker::registerInterface(*this, chid, mGroupName);
    // Noted even when registering failed: forgetBroker and unregisterInterface compare it with a
    // broker's generation to decide whether this server's parties belong to that broker.
    mBrokerGeneration = CXRBServicebroker::usedGeneration();
    if (registered) {
        XRBServiceRegistry::add(mServerParty, mFullName, mMajor, mMinor);
    } else {
        traceScope.sendFormattedError("Error registering %s %d.%d", mFullName, mMajor, mMinor);
    }
}

void CXRBServer::registerInterfaceTCP(unsigned int address, int port)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    // With TCP disabled or a port below 1 nothing is registered, and that is not traced as an
    // error.
    if (mTCPEnabled && port >= 1 && !CXRBServicebroker::registerInterfaceTCP(*this, address, port)) {
        traceScope.sendFormattedError("Error registering %s %d.%d", mFullName, mMajor, mMinor);
    }
}

// Ends a link that was already taken out of the list, working on the caller's copy. Pass
// clearNotification as false when the broker has used up the handle or is gone. Call it without
// mListLock, as the callers here do, so that the broker call and the closing do not hold up other
// users of the lists.
void CXRBServer::release(ClientConnection& connection, bool clearNotification)
{
    // A handle of a broker that is gone means nothing to the one that serves now.
    if (clearNotification && connection.notificationHandle != 0 &&
        connection.brokerGeneration == CXRBServicebroker::generation()) {
        (void)CXRBServicebroker::clearNotification(connection.notificationHandle);
        // 0 means no handle, so releasing the same copy again does not clear it twice.
        connection.notificationHandle = 0;
    }
    connection.channel.detach();
    connection.socket.close();
}

// Removes the link at index together with the client's notifications and sessions, and hands it
// back for release. The caller must hold mListLock from finding the index until this returns, or
// another thread's erase could shift the list and the wrong link would go.
CXRBServer::ClientConnection CXRBServer::takeClientConnection(int index)
{
    Lock lock(mListLock);
    // Copied before the erase, after which the list element can no longer be used.
    ClientConnection connection = *mClientConnections.get(index);
    (void)mClientConnections.erase(index);
    removeNotification(connection.client, XRB::UPD_ID_NONE);
    // Runs from the end because an erase moves later entries down. With four sessions, erasing
    // index 2 moves entry 3 to 2, which was already checked, and the loop goes on at 1.
    for (int i = mSessions.getSize() - 1; i >= 0; --i) {
        if (mSessions.get(i)->client.sameParty(connection.client)) {
            (void)mSessions.erase(i);
        }
    }
    return connection;
}

// Ends the links one by one, then withdraws both parties. The parties are reset afterwards, so a
// second call finds nothing to withdraw.
void CXRBServer::unregisterInterface()
{
    for (;;) {
        ClientConnection connection;
        {
            // Held only while one link is taken; release runs after the block. The size is read
            // afresh each round, so a link added in between is ended too.
            Lock lock(mListLock);
            const int last = mClientConnections.getSize() - 1;
            if (last < 0) {
                break;
            }
            connection = takeClientConnection(last);
        }
        release(connection, true);
    }
    // Parties handed out by an earlier broker are not unregistered with the present one; they are
    // only dropped from the local registry and reset.
    const bool current = mBrokerGeneration == CXRBServicebroker::generation();
    if (!mServerParty.isNone()) {
        XRBServiceRegistry::remove(mServerParty);
        if (current) {
            (void)CXRBServicebroker::unregisterInterface(mServerParty);
        }
        mServerParty = SPartyID();
    }
    if (!mTCPParty.isNone()) {
        if (current) {
            (void)CXRBServicebroker::unregisterInterface(mTCPParty);
        }
        mTCPParty = SPartyID();
    }
}

// Drops what belonged to an earlier broker while keeping clients that can still be reached. False
// means the server is already registered with this generation. True means its parties were
// cleared; mBrokerGeneration stays as it was, so further calls return true until registerInterface
// notes a new generation.
bool CXRBServer::forgetBroker(unsigned int generation)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    if (mBrokerGeneration == generation) {
        return false;
    }
    TVQVector<ClientConnection> links;
    {
        Lock lock(mListLock);
        links = mClientConnections;
    }
    // Asked outside the lock: each question opens a connection.
    for (int i = 0; i < links.getSize(); ++i) {
        const ClientConnection& link = *links.get(i);
        // A TCP link is judged by its socket, the others by the node, process and first channel
        // stored when the client connected.
        const bool alive =
            link.socket.isValid() ? XRB::socketOpen(link.socket) : XRB::channelReachable(link.nd, link.pid, link.chid);
        // Dropped only when unreachable and set up under another generation. With generation 4, a
        // dead link from 3 goes, while a dead link from 4 stays, since its detach notification was
        // set with the present broker.
        if (alive || link.brokerGeneration == generation) {
            continue;
        }
        ClientConnection gone;
        bool found = false;
        {
            Lock lock(mListLock);
            // The list may have changed while the lock was free, so index i proves nothing here;
            // the link is searched again by its id. If another thread took it meanwhile, found
            // stays false and it is not released twice.
            for (int j = 0; j < mClientConnections.getSize() && !found; ++j) {
                if (mClientConnections.get(j)->id == link.id) {
                    gone = takeClientConnection(j);
                    found = true;
                }
            }
        }
        if (found) {
            traceScope.sendFormattedMessage("%s: client c:" XRB_PARTY_FMT " gone with the broker", mFullName,
                                            XRB_PARTY_ARGS(gone.client));
            // False, because the handle came from the broker that is gone.
            release(gone, false);
        }
    }
    if (!mServerParty.isNone()) {
        XRBServiceRegistry::remove(mServerParty);
    }
    // Reset without telling the broker, which does not know these parties.
    mServerParty = SPartyID();
    mTCPParty = SPartyID();
    return true;
}

// Also accepts the server party a client named when it connected. Links that survive forgetBroker
// go on using that old party after mServerParty has been reset or replaced.
bool CXRBServer::answersTo(const SPartyID& party) const
{
    if (mServerParty.sameParty(party) || mTCPParty.sameParty(party)) {
        return true;
    }
    Lock lock(mListLock);
    for (int i = 0; i < mClientConnections.getSize(); ++i) {
        if (mClientConnections.get(i)->server.sameParty(party)) {
            return true;
        }
    }
    return false;
}

// Attaches to the client's two channels, stores the link and replies with the two channels the
// client is to send to. Failures are answered with ENOENT, so the client is not left blocked on
// its send.
void CXRBServer::handleConnectRequest(CXRBIStream& stream, int rcvid, const CXRBChannel& receivePair)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    traceScope.sendFormattedMessage("ConnectRequest s:" XRB_PARTY_FMT " c:" XRB_PARTY_FMT,
                                    XRB_PARTY_ARGS(stream.getServerParty()), XRB_PARTY_ARGS(stream.getClientParty()));
    CXRBConnection* connection = mpConnection;
    if (connection == nullptr) {
        (void)VQChannelAccess::errorReply(rcvid, ENOENT);
        return;
    }
    // The connect body arrived where a data message has its event info.
    XRB::ConnectRequestInfo info;
    static_assert(sizeof(info) == sizeof(XRB::EventInfo), "connect body in the event info");
    std::memcpy(static_cast<void*>(&info), &stream.getEventInfo(), sizeof(info));
    ClientConnection client;
    if (!client.channel.attach(info.nd, info.pid, info.chid0, info.chid1)) {
        traceScope.sendFormattedError("Error connecting to Client Channel. nd:%d, pid%d, mchid:%d, schid:%d", info.nd,
                                      info.pid, info.chid0, info.chid1);
        (void)VQChannelAccess::errorReply(rcvid, ENOENT);
        return;
    }
    // This id ties the link to its detach notification: it is passed to the broker below, and
    // handleClientDetached looks the link up by it.
    client.id = XRB::createId();
    client.client = stream.getClientParty();
    client.server = stream.getServerParty();
    client.nd = info.nd;
    client.pid = info.pid;
    client.chid = info.chid0;
    client.notificationHandle = CXRBServicebroker::setClientDetachNotification(
        client.client, connection->getMainLoopChannel(), static_cast<unsigned int>(client.id));
    // Read right after the handle was obtained, so that release can tell which broker the handle
    // belongs to.
    client.brokerGeneration = CXRBServicebroker::usedGeneration();
    {
        // Stored before the reply goes out: once unblocked, the client may send a request at once,
        // and its answer needs this link.
        Lock lock(mListLock);
        (void)mClientConnections.push_back(client);
    }
    XRB::ConnectRequestInfo reply;
    reply.chid0 = receivePair.getFirst();
    reply.chid1 = receivePair.getSecond();
    reply.pid = ::getpid();
    // Node descriptors are relative to the node that uses them, so the client needs this node's
    // descriptor as seen from its own side, not the local one.
    reply.nd = qnx::netmgr_remote_nd(info.nd, static_cast<int>(qnx::ND_LOCAL_NODE));
    (void)qnx::MsgReply(rcvid, 0, &reply, sizeof(reply));
}

// The TCP counterpart: reads the rest of the request from the socket, connects back to the client
// for outgoing messages and answers on the incoming socket. Without a connection, or when the body
// does not arrive whole, it returns without an answer.
void CXRBServer::handleConnectRequestTCP(const XRB::MessageHeader& header, CXRBTCPSocket socket)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    traceScope.sendFormattedMessage("TCP ConnectRequest s:" XRB_PARTY_FMT " c:" XRB_PARTY_FMT,
                                    XRB_PARTY_ARGS(header.server), XRB_PARTY_ARGS(header.client));
    CXRBConnection* connection = mpConnection;
    if (connection == nullptr) {
        return;
    }
    char peer[32] = {0};
    unsigned short peerPort = 0;
    if (socket.getPeerName(peer, sizeof(peer), &peerPort)) {
        traceScope.sendFormattedMessage("from %s:%u", peer, peerPort);
    }
    XRB::TCPConnectRequestInfo body;
    if (socket.recv(&body, sizeof(body)) != static_cast<int>(sizeof(body))) {
        traceScope.sendFormattedError("CXRBServer::handleConnectRequest socket.recv() failed");
        return;
    }
    // Stays as constructed unless the link is made and the local address is found; it is sent in
    // either case, so a refused client gets an answer too.
    XRB::TCPConnectRequestInfo answer;
    unsigned int peerAddress = 0;
    ClientConnection client;
    if (!mTCPEnabled) {
        traceScope.sendFormattedError("TCP/IP not available");
    } else if (!socket.getPeerAddress(peerAddress) || peerAddress != body.address ||
               !client.socket.connect(body.address, static_cast<int>(body.port))) {
        // Only the peer itself is connected back to, never an address it names for someone else.
        traceScope.sendFormattedError("Error connecting to TCP/IP Client");
    } else {
        XRB::serverSettings().applyTo(client.socket);
        client.id = XRB::createId();
        client.client = header.client;
        client.server = header.server;
        client.notificationHandle = CXRBServicebroker::setClientDetachNotification(
            client.client, connection->getMainLoopChannel(), static_cast<unsigned int>(client.id));
        client.brokerGeneration = CXRBServicebroker::usedGeneration();
        {
            Lock lock(mListLock);
            (void)mClientConnections.push_back(client);
        }
        if (socket.getLocalName(answer.address)) {
            // The port comes from the connection, the address from the socket the client reached.
            answer.port = static_cast<unsigned int>(connection->getIPPort());
        } else {
            traceScope.sendFormattedError("Error retrieving local IP address");
            answer = XRB::TCPConnectRequestInfo();
        }
    }
    if (socket.send(&answer, sizeof(answer)) != static_cast<int>(sizeof(answer))) {
        traceScope.sendFormattedError("Error sending ConnectRequest reply back to client");
    }
}

// Index of the session with this client and sequence number, or -1. It takes no lock: the caller
// must hold mListLock, and the index is good only until the lock is released or the list changes.
int CXRBServer::findSession(const SPartyID& client, int seq) const
{
    for (int i = mSessions.getSize() - 1; i >= 0; --i) {
        const SessionData& s = *mSessions.get(i);
        if (s.client.sameParty(client) && s.sequence == seq) {
            return i;
        }
    }
    return -1;
}

// Sorts a data message by its request type. Types without a case are traced and otherwise ignored.
void CXRBServer::handleDataRequest(CXRBIStream& stream)
{
    XRB_TRACE_SCOPE(CXRBServer, handleDataRequest);
    const XRB::RequestType type = stream.getRequestType();
    const unsigned int id = stream.getUpdateId();
    const int seq = stream.getSequenceNumber();
    const SPartyID client = stream.getClientParty();
    traceScope.sendFormattedMessage("%s %d.%d %s %s (0x%08X) seq %d", mFullName, mMajor, mMinor, XRB::toString(type),
                                    getUpdateIDString(id), id, seq);
    switch (type) {
    case XRB::REQUEST:
        handleRequest(client, id, seq, stream);
        break;
    case XRB::REQUEST_NOTIFY:
    case XRB::REQUEST_REGISTER_NOTIFY:
        handleSubscription(type, client, id, seq);
        break;
    case XRB::REQUEST_STOP_NOTIFY:
    // Matches client and update id only; the sequence number plays no part, so entries of several
    // sessions for this id go together.
    case XRB::REQUEST_STOP_REGISTER_NOTIFY:
        removeNotification(client, id);
        break;
    case XRB::REQUEST_STOP_ALL_NOTIFY:
        removeNotification(client, XRB::UPD_ID_NONE);
        break;
    // Ends the subscriptions of one session, picked by client and sequence number. The session
    // entry stays until the client's link is taken, so registering again with the same number
    // reuses its id.
    case XRB::REQUEST_STOP_ALL_REGISTER_NOTIFY: {
        Lock lock(mListLock);
        const int session = findSession(client, seq);
        if (session >= 0) {
            const int sessionId = mSessions.get(session)->id;
            for (int i = mNotifications.getSize() - 1; i >= 0; --i) {
                if (mNotifications.get(i)->sessionId == sessionId) {
                    (void)mNotifications.erase(i);
                }
            }
        }
        break;
    }
    default:
        break;
    }
}

// Runs one request and tracks its response, if it has one. The current response, client and
// sequence number are single members without a lock, so two requests of one server must not
// overlap.
void CXRBServer::handleRequest(const SPartyID& client, unsigned int id, int seq, CXRBIStream& stream)
{
    // -1 stands for a request without a response; no entry is queued and no busy state is set for
    // it.
    mCurrentResponseId = getResponse(id);
    const unsigned int response = static_cast<unsigned int>(mCurrentResponseId);
    if (mCurrentResponseId != -1) {
        // In this mode a request whose response is still outstanding is refused before
        // processRequest sees it. Otherwise it is processed, and busy is reported only if it is
        // left unanswered.
        if (mRejectBusy && getResponseState(response)) {
            sendErrorToClient(client, id, XRB::RESULT_REQUEST_BUSY, static_cast<unsigned int>(seq));
            mCurrentResponseId = -1;
            return;
        }
        // The entry is queued and the response marked outstanding before processRequest runs, so
        // both are in place if the handler answers straight away.
        Notification pending;
        pending.client = client;
        pending.sequence = seq;
        pending.updateId = response;
        {
            Lock lock(mListLock);
            (void)mNotifications.push_back(pending);
        }
        setResponseState(response, true);
    }
    mClientParty = client;
    mCurrentSequenceNumber = seq;
    processRequest(stream);
    // If mCurrentResponseId is -1 when the handler returns, this step is skipped: the entry and
    // the response state are left alone.
    if (!mRejectBusy && mCurrentResponseId != -1 && getResponseState(response)) {
        // Not answered while it was handled: the client hears busy at once.
        Notification entry;
        bool found = false;
        {
            Lock lock(mListLock);
            // Newest first, so the entry queued above is met before an older one of the same
            // client for this response. The sessionId test keeps register subscriptions out.
            for (int i = mNotifications.getSize() - 1; i >= 0; --i) {
                const Notification& n = *mNotifications.get(i);
                if (n.updateId == response && n.sessionId == -1 && n.client.sameParty(client)) {
                    entry = n;
                    found = true;
                    (void)mNotifications.erase(i);
                    break;
                }
            }
        }
        // The entry can be gone already, for instance when the client's link was taken during
        // processing. Then nothing is sent, but the response state is still reset.
        if (found) {
            sendErrorToClient(entry.client, entry.updateId, XRB::RESULT_REQUEST_BUSY,
                              static_cast<unsigned int>(entry.sequence));
        }
        setResponseState(response, false);
    }
    mCurrentResponseId = -1;
    mClientParty = SPartyID();
    mCurrentSequenceNumber = 0;
}

// Adds the subscription unless it is known, then sends the present value if there is a valid one.
// A repeated subscription adds no entry but does get the value again.
void CXRBServer::handleSubscription(XRB::RequestType type, const SPartyID& client, unsigned int id, int seq)
{
    XRB_TRACE_SCOPE(CXRBServer, sendNotification);
    {
        Lock lock(mListLock);
        bool known = false;
        for (int i = 0; i < mNotifications.getSize() && !known; ++i) {
            const Notification& n = *mNotifications.get(i);
            // A plain notify is known by client and id alone, a register notify also by its
            // sequence number. Registering one id with numbers 5 and 7 gives two entries; a plain
            // notify for that id then adds none.
            known =
                n.client.sameParty(client) && n.updateId == id && (type == XRB::REQUEST_NOTIFY || n.sequence == seq);
        }
        if (!known) {
            Notification entry;
            entry.client = client;
            entry.updateId = id;
            if (type == XRB::REQUEST_REGISTER_NOTIFY) {
                // Registrations with the same client and sequence number share one session, so a
                // single stop request can end them together.
                int session = findSession(client, seq);
                if (session < 0) {
                    SessionData data;
                    data.id = XRB::createId();
                    data.client = client;
                    data.sequence = seq;
                    (void)mSessions.push_back(data);
                    session = mSessions.getSize() - 1;
                }
                entry.sessionId = mSessions.get(session)->id;
                entry.sequence = seq;
            }
            (void)mNotifications.push_back(entry);
        }
    }
    // Without a valid value nothing is sent now; the subscriber hears of the attribute from a
    // later sendNotification.
    if (!XRB::isAttributeId(id) || getAttributeState(id) != XRB::DATA_STATE_VALID) {
        return;
    }
    // Held over the send: another thread cannot take the link, and so cannot release it, while the
    // message goes out.
    Lock lock(mListLock);
    ClientConnection connection;
    if (findClientConnection(client, connection)) {
        traceScope.sendFormattedMessage("%s %s (0x%08X) to c:" XRB_PARTY_FMT, mFullName,
                                        XRB::toString(XRB::RESULT_DATA_OK), id, XRB_PARTY_ARGS(client));
        (void)sendToClient(connection, XRB::RESULT_DATA_OK, id, 0,
                           [this, id](CXRBOStream& s) { writeAttribute(id, s, 0, -1, -1); });
    }
}

// Removes the client's entries for one id, or for every id with UPD_ID_NONE. Pending responses
// share the list and go as well.
void CXRBServer::removeNotification(const SPartyID& client, unsigned int id)
{
    XRB_TRACE_SCOPE(CXRBServer, removeNotification);
    Lock lock(mListLock);
    for (int i = mNotifications.getSize() - 1; i >= 0; --i) {
        const Notification& n = *mNotifications.get(i);
        if (n.client.sameParty(client) && (id == XRB::UPD_ID_NONE || n.updateId == id)) {
            // Traced before the erase, because n refers to the list element.
            traceScope.sendFormattedMessage("c:" XRB_PARTY_FMT " 0x%08X seq %d", XRB_PARTY_ARGS(n.client), n.updateId,
                                            n.sequence);
            (void)mNotifications.erase(i);
        }
    }
}

// Copies the client's link to out. A miss has a side effect: all the client's notifications are
// dropped, so a caller must not be walking mNotifications itself at that moment.
bool CXRBServer::findClientConnection(const SPartyID& client, ClientConnection& out)
{
    Lock lock(mListLock);
    for (int i = 0; i < mClientConnections.getSize(); ++i) {
        if (mClientConnections.get(i)->client == client) {
            out = *mClientConnections.get(i);
            return true;
        }
    }
    removeNotification(client, XRB::UPD_ID_NONE);
    return false;
}

bool CXRBServer::isSessionActive(int sessionId) const
{
    Lock lock(mListLock);
    return mActiveSessions.find(sessionId) >= 0;
}

// The lock covers only the reading; the count may be out of date as soon as it is returned.
int CXRBServer::getClientConnectionCount() const
{
    Lock lock(mListLock);
    return mClientConnections.getSize();
}

int CXRBServer::getSessionCount() const
{
    Lock lock(mListLock);
    return mSessions.getSize();
}

// Sends a result with the request's sequence number, by which the client can match it, and one
// zero word as payload. For a client without a link nothing is sent, and the caller is not told.
void CXRBServer::sendErrorToClient(const SPartyID& client, unsigned int id, XRB::ResultType result, unsigned int seq)
{
    Lock lock(mListLock);
    ClientConnection connection;
    if (findClientConnection(client, connection)) {
        (void)sendToClient(connection, result, id, static_cast<int>(seq),
                           [](CXRBOStream& s) { s.write<unsigned int>(0); });
    }
}

// Sends an attribute's state to its subscribers, one message per entry: a client registered under
// two sequence numbers gets two. The lock is held throughout, so other users of the lists wait
// until the last send is done.
void CXRBServer::sendNotification(unsigned int id, XRB::UpdateType type, short x, short y)
{
    XRB_TRACE_SCOPE(CXRBServer, sendNotification);
    Lock lock(mListLock);
    // A snapshot: entries of a client without a connection are dropped on the way.
    const TVQVector<Notification> entries = mNotifications;
    for (int i = 0; i < entries.getSize(); ++i) {
        const Notification& n = *entries.get(i);
        ClientConnection connection;
        // The id is compared first, so the link search, which can drop a client's entries, runs
        // only for subscribers of this attribute.
        if (n.updateId != id || !findClientConnection(n.client, connection)) {
            continue;
        }
        const XRB::DataStateType state = getAttributeState(id);
        const XRB::ResultType result = state == XRB::DATA_STATE_VALID ? XRB::RESULT_DATA_OK : XRB::RESULT_DATA_INVALID;
        traceScope.sendFormattedMessage("%s %s (0x%08X) to c:" XRB_PARTY_FMT, mFullName, XRB::toString(result), id,
                                        XRB_PARTY_ARGS(n.client));
        if (state == XRB::DATA_STATE_VALID) {
            (void)sendToClient(connection, result, id, 0,
                               [this, id, type, x, y](CXRBOStream& s) { writeAttribute(id, s, type, x, y); });
        } else {
            (void)sendToClient(connection, result, id, 0, noPayload);
        }
    }
}

// The client ends its link itself. An unknown client is ignored, so a repeated request does no
// harm.
void CXRBServer::handleDisconnectRequest(const SPartyID& client)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    ClientConnection connection;
    {
        Lock lock(mListLock);
        int index = -1;
        for (int i = 0; i < mClientConnections.getSize() && index < 0; ++i) {
            index = mClientConnections.get(i)->client == client ? i : -1;
        }
        if (index < 0) {
            return;
        }
        connection = takeClientConnection(index);
    }
    traceScope.sendFormattedMessage("DisconnectRequest c:" XRB_PARTY_FMT, XRB_PARTY_ARGS(client));
    // True, since the broker still holds the detach notification of a client that left in good
    // order.
    release(connection, true);
}

// Ends the link whose id was given to the broker with the detach notification. False means this
// server has no such link, for example because a disconnect request removed it first.
bool CXRBServer::handleClientDetached(unsigned int connectionId)
{
    XRB_TRACE_SCOPE(CXRBServer, global);
    ClientConnection connection;
    {
        Lock lock(mListLock);
        int index = -1;
        for (int i = 0; i < mClientConnections.getSize() && index < 0; ++i) {
            // Cast the same way as when the id was handed to the broker, so both sides compare as
            // unsigned.
            index = static_cast<unsigned int>(mClientConnections.get(i)->id) == connectionId ? i : -1;
        }
        if (index < 0) {
            return false;
        }
        connection = takeClientConnection(index);
    }
    traceScope.sendFormattedMessage("client detached c:" XRB_PARTY_FMT, XRB_PARTY_ARGS(connection.client));
    // The broker spent the notification when it sent the pulse.
    release(connection, false);
    return true;
}
