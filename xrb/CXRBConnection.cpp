/*
 * Runs the threads that carry messages for a set of clients and servers. The thread that calls
 * start() becomes the main loop; a receiver thread serves the message-passing channels, and a
 * second one serves TCP once a port is first needed. The receivers answer connect requests
 * themselves and hand other messages to the main loop as a pointer in a pulse, so responses,
 * requests and broker events are handled on one thread. Each list and the listen socket have their
 * own lock. teardown() runs on the main-loop thread and stops things in the reverse order of their
 * dependence.
 */
#include "xrb/CXRBConnection.h"

#include "framework/TVQAutoLock.h"
#include "framework/VQChannelAccess.h"
#include "xrb/CXRBClient.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBServer.h"
#include "xrb/XRBSettings.h"
#include "xrb/XRBTrace.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <unistd.h>

XRB_TRACE_SCOPE_DEF(CXRBConnection, global);
XRB_TRACE_SCOPE_DEF(CXRBConnection, senderLoop);
XRB_TRACE_SCOPE_DEF(CXRBConnection, receiverLoop);
XRB_TRACE_SCOPE_DEF(CXRBConnection, receiverLoopTCP);
XRB_TRACE_SCOPE_DEF(CXRBConnection, handleMessage);
XRB_TRACE_SCOPE_DEF(CXRBConnection, handlePulse);

namespace {

typedef TVQAutoLock<CVQMutex> Lock;

const int kJoinLimitMs = 5000;
const int kReceiverPriority = 10;
const int kReceiverStack = 32768;
const char kBadVersion[] = "CXRBIStream::receive: bad protocol version (expected: %d.%d, received: %d.%d)";

// Stop values, client ids and addresses all travel in this one field; a caller that expects a
// number casts the result to int.
intptr_t valueOf(const qnx::_pulse& pulse)
{
    return reinterpret_cast<intptr_t>(pulse.value.sival_ptr);
}

// A pulse through a connection made for it alone.
void pulseChannel(int chid, int code)
{
    int coid = -1;
    if (VQChannelAccess::attach(coid, chid, ::getpid(), qnx::ND_LOCAL_NODE)) {
        (void)qnx::MsgSendPulse(coid, -1, code, 0);
        (void)qnx::ConnectDetach(coid);
    }
}

// T is named by the callers, because a lambda converts to the function pointer but cannot be used
// to deduce T. Without captures the lambda reaches the key only through the pointer. The lock ends
// with the return, so the caller must know that the item stays in the list while it is used.
template <typename T>
T* findIn(CVQMutex& mutex, TVQPtrVector<T>& list, bool (*match)(const T&, const void*), const void* key)
{
    Lock lock(mutex);
    for (int i = 0; i < list.getSize(); ++i) {
        T* item = *list.get(i);
        if (match(*item, key)) {
            return item;
        }
    }
    return nullptr;
}

} // namespace

CXRBConnection::CXRBConnection() = default;

CXRBConnection::~CXRBConnection()
{
    {
        // Clearing the back pointers lets a client or server outlive the connection: ~CXRBClient()
        // then finds null and does not call into it.
        Lock lock(mServerLock);
        for (int i = 0; i < mServers.getSize(); ++i) {
            (*mServers.get(i))->mpConnection = nullptr;
        }
        mServers = TVQPtrVector<CXRBServer>();
    }
    Lock lock(mClientLock);
    for (int i = 0; i < mClients.getSize(); ++i) {
        (*mClients.get(i))->mpConnection = nullptr;
    }
    mClients = TVQPtrVector<CXRBClient>();
}

// The TCP twin first: a client woken by the plain registration finds it.
void CXRBConnection::registerServer(CXRBServer& server)
{
    if (server.isTCPEnabled()) {
        // getIPPort() opens the listen socket at first use, so registering a TCP-enabled server is
        // one of the things that start the TCP receiver.
        server.registerInterfaceTCP(XRB::getLocalIpAddress(), getIPPort());
    }
    // The broker is told the first channel only; handleConnectRequest() is given the whole pair
    // for its answer to a client.
    server.registerInterface(mReceivePair.getFirst());
}

bool CXRBConnection::add(CXRBServer& server)
{
    Lock lock(mServerLock);
    // A server belongs to one connection at a time, so adding it again, here or to another
    // connection, returns false.
    if (server.mpConnection != nullptr) {
        return false;
    }
    (void)mServers.push_back(&server);
    server.mpConnection = this;
    // Before start() the server is only listed, and start() registers it when it walks the list.
    if (mServersRunning) {
        registerServer(server);
    }
    return true;
}

bool CXRBConnection::add(CXRBClient& client)
{
    Lock lock(mClientLock);
    if (client.mpConnection != nullptr) {
        return false;
    }
    (void)mClients.push_back(&client);
    client.mpConnection = this;
    if (mClientsRunning) {
        client.setServerAvailableNotification(getMainLoopChannel());
    }
    return true;
}

bool CXRBConnection::remove(CXRBClient& client)
{
    return removeClient(client, true);
}

bool CXRBConnection::removeClient(CXRBClient& client, bool notify)
{
    Lock lock(mClientLock);
    // Also turns down a client that was never added or was removed before, so its destructor may
    // call this in any state.
    if (client.mpConnection != this) {
        return false;
    }
    // Out of the list first, so a pulse that still carries its id finds no client and is dropped.
    mClients.remove(&client);
    // Before start() nothing is armed or linked, and teardown() clears this flag because it undoes
    // the notifications and links itself.
    if (mClientsRunning) {
        client.removeNotification();
        client.detach(false, notify);
    }
    // Cleared after detach(), so that componentDisconnected() can still ask for its connection.
    client.mpConnection = nullptr;
    return true;
}

bool CXRBConnection::remove(CXRBServer& server)
{
    Lock lock(mServerLock);
    if (server.mpConnection != this) {
        return false;
    }
    mServers.remove(&server);
    if (mServersRunning) {
        server.unregisterInterface();
    }
    server.mpConnection = nullptr;
    return true;
}

CXRBClient* CXRBConnection::findClient(int id)
{
    return findIn<CXRBClient>(
        mClientLock, mClients,
        [](const CXRBClient& c, const void* key) { return c.getId() == *static_cast<const int*>(key); }, &id);
}

// answersTo() also accepts the party a client had before it linked again, so late responses find
// it. It takes the client's link lock while mClientLock is held; code that holds a link lock must
// therefore not call back into the client list.
CXRBClient* CXRBConnection::findClient(const SPartyID& party)
{
    return findIn<CXRBClient>(
        mClientLock, mClients,
        [](const CXRBClient& c, const void* key) { return c.answersTo(*static_cast<const SPartyID*>(key)); }, &party);
}

CXRBServer* CXRBConnection::findServer(int id)
{
    return findIn<CXRBServer>(
        mServerLock, mServers,
        [](const CXRBServer& s, const void* key) { return s.getId() == *static_cast<const int*>(key); }, &id);
}

CXRBServer* CXRBConnection::findServer(const SPartyID& party)
{
    return findIn<CXRBServer>(
        mServerLock, mServers,
        [](const CXRBServer& s, const void* key) { return s.answersTo(*static_cast<const SPartyID*>(key)); }, &party);
}

// Blocks until stop() and returns the value given there. A start that fails, or a second one
// during a run, returns -1, so that value is ambiguous as a stop value.
int CXRBConnection::start()
{
    XRB_TRACE_SCOPE(CXRBConnection, global);
    bool expected = false;
    // The exchange lets one caller through. The flag goes back to false on each failure path and
    // in releaseChannels(), after which the connection can be started again.
    if (!mStarted.compare_exchange_strong(expected, true)) {
        return -1;
    }
    if (!mReceivePair.create()) {
        traceScope.sendFormattedError("Error creating XRB Connection");
        mStarted = false;
        return -1;
    }
    // The main loop has a channel of its own, separate from the pair that peers send to, so a long
    // handler does not keep the receiver from taking messages.
    const int chid = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
    int coid = -1;
    if (chid == -1 || !VQChannelAccess::attach(coid, chid, ::getpid(), qnx::ND_LOCAL_NODE)) {
        traceScope.sendFormattedError("Error creating Sender Channel");
        if (chid != -1) {
            (void)qnx::ChannelDestroy(chid);
        }
        mReceivePair.destroy();
        mStarted = false;
        return -1;
    }
    // Stored before the receiver starts, because that thread sends its pulses through
    // mMainLoopConnection.
    mMainLoopChannel = chid;
    mMainLoopConnection = coid;
    mStopping = false;
    // Must be false before the first thread starts: run() chooses its loop by this flag.
    mTCPReceiverRequested = false;
    mRunning = true;
    mReceiverThreadId = CVQThreadCtrl::startThread(*this, false, kReceiverPriority, kReceiverStack);
    if (mReceiverThreadId.load() == 0) {
        traceScope.sendFormattedError("Error creating XRB Connection");
        mRunning = false;
        releaseChannels();
        return -1;
    }
    // From here a broker that serves again is heard of; one that serves for
    // the first time only after this start asked in vain is heard of too.
    CXRBServicebroker::addListener(*this);
    // Each list goes live under its own lock, so that an addition meanwhile
    // is registered or armed exactly once.
    {
        Lock lock(mServerLock);
        mServersRunning = true;
        for (int i = 0; i < mServers.getSize(); ++i) {
            registerServer(**mServers.get(i));
        }
    }
    {
        Lock lock(mClientLock);
        mClientsRunning = true;
        mClientsLive = true;
        for (int i = 0; i < mClients.getSize(); ++i) {
            (*mClients.get(i))->setServerAvailableNotification(chid);
        }
    }
    const int value = mainLoop();
    // Runs on this same thread after the loop has ended, so no handler of a client or server is
    // active in the main loop any more.
    teardown();
    return value;
}

bool CXRBConnection::stop(int value)
{
    // The id is -1 outside a run, and the call then returns false. True means that the pulse was
    // sent, not that the connection has stopped; that is known when start() returns.
    const int coid = mMainLoopConnection.load();
    return coid >= 1 && qnx::MsgSendPulse(coid, -1, XRB::PULSE_STOP, value) == 0;
}

void CXRBConnection::teardown()
{
    // Taken off first, so that a broker's return does not set off new registrations while the old
    // ones are being undone.
    CXRBServicebroker::removeListener(*this);
    mRunning = false;
    {
        Lock lock(mClientLock);
        // From here on add() only lists a client, and removeClient() leaves its notification and
        // link to this method.
        mClientsRunning = false;
        mClientsLive = false;
        for (int i = 0; i < mClients.getSize(); ++i) {
            (*mClients.get(i))->removeNotification();
        }
    }
    {
        Lock lock(mServerLock);
        mServersRunning = false;
        for (int i = 0; i < mServers.getSize(); ++i) {
            (*mServers.get(i))->unregisterInterface();
        }
    }
    {
        Lock lock(mClientLock);
        // Done while the receiver still runs. A client linked to a server of this same connection
        // waits for the reply to its disconnect request, and receiverLoop() is what gives it.
        for (int i = 0; i < mClients.getSize(); ++i) {
            (*mClients.get(i))->detachInterface(false);
        }
    }
    // Both receivers are woken and joined before anything they use goes away.
    pulseChannel(mReceivePair.getFirst(), XRB::PULSE_STOP);
    (void)CVQThreadCtrl::join(mReceiverThreadId.load(), kJoinLimitMs);
    {
        Lock lock(mTCPLock);
        // startTCP() tests this flag under the same lock, so it opens no new listen socket
        // afterwards.
        mStopping = true;
        // Wakes the select() in receiverLoopTCP(). The socket is closed only after the join,
        // because closing it here would free the descriptor while the thread still uses it.
        mListenSocket.shutdown();
    }
    // Read after the first join, because the first receiver is the thread that starts the second
    // one and stores its id.
    if (mTCPReceiverThreadId.load() != 0) {
        (void)CVQThreadCtrl::join(mTCPReceiverThreadId.load(), kJoinLimitMs);
    }
    {
        Lock lock(mTCPLock);
        mListenSocket.close();
    }
    // Comes after the joins, so that streams the receivers queued at the last moment are released
    // too.
    drainMainLoop();
    releaseChannels();
}

// What was handed to the main loop after its stop is released unhandled.
void CXRBConnection::drainMainLoop()
{
    const int chid = mMainLoopChannel.load();
    for (;;) {
        qnx::_pulse pulse;
        qnx::_msg_info info;
        const int rcvid = VQChannelAccess::receiveMessageOrPulse(chid, &pulse, sizeof(pulse), 0, &info);
        // An empty channel and a failed receive both end the draining.
        if (rcvid < 0) {
            return;
        }
        if (rcvid > 0) {
            (void)VQChannelAccess::errorReply(rcvid, ENOSYS);
            continue;
        }
        // An address counts only when this process sent it, so other pulses are passed over.
        if (info.pid != ::getpid() || pulse.value.sival_ptr == nullptr) {
            continue;
        }
        // The code tells which type the address has. Other codes carry plain numbers: a second
        // PULSE_STOP with value 5 is simply dropped and nothing is deleted for it.
        if (pulse.code == XRB::PULSE_MESSAGE) {
            delete static_cast<CXRBIStream*>(pulse.value.sival_ptr);
        } else if (pulse.code == XRB::PULSE_INTERNAL_EVENT_CLIENT || pulse.code == XRB::PULSE_INTERNAL_EVENT_SERVER) {
            delete static_cast<SInternalEvent*>(pulse.value.sival_ptr);
        }
    }
}

// Each id is swapped for -1 before it is released, so a later stop() or brokerReturned() sees no
// connection instead of an id that may have been given out again.
void CXRBConnection::releaseChannels()
{
    (void)qnx::ConnectDetach(mMainLoopConnection.exchange(-1));
    (void)qnx::ChannelDestroy(mMainLoopChannel.exchange(-1));
    mReceiverThreadId = 0;
    mTCPReceiverThreadId = 0;
    mReceivePair.destroy();
    // Reset last: a new start() must not get in before the old channels and thread ids are gone.
    mStarted = false;
}

int CXRBConnection::getIPPort()
{
    // startTCP() takes the lock for itself, so it is called before the lock below. A port is
    // therefore given only for a socket that exists.
    if (!startTCP()) {
        return -1;
    }
    Lock lock(mTCPLock);
    return mListenSocket.getLocalPort();
}

bool CXRBConnection::startTCP()
{
    Lock lock(mTCPLock);
    // Later callers share the open socket and send no second start pulse.
    if (mListenSocket.isValid()) {
        return true;
    }
    // During teardown no socket is opened, since no receiver would be started and joined for it.
    if (mStopping.load() || !mListenSocket.create(0, 0)) {
        return false;
    }
    // Only a socket that exists gets a receiver.
    pulseChannel(mReceivePair.getFirst(), XRB::PULSE_START_TCPIP);
    return true;
}

void CXRBConnection::startTCPReceiver()
{
    {
        Lock lock(mTCPLock);
        // Two start pulses must not make two threads: a stored thread id means that one has been
        // started.
        if (!mListenSocket.isValid() || mTCPReceiverThreadId.load() != 0) {
            return;
        }
    }
    // Set before the thread starts, because run() uses it to tell the two receivers apart. The
    // first receiver is not affected: it is the thread that executes this, so it made its choice
    // long ago.
    mTCPReceiverRequested = true;
    mTCPReceiverThreadId =
        CVQThreadCtrl::startThread(*this, false, CVQThreadCtrl::DEFAULTPRIORITY, CVQThreadCtrl::DEFAULTSTACKSIZE);
}

void CXRBConnection::run()
{
    const int self = CVQThreadCtrl::getCurrentThreadId();
    if (mTCPReceiverRequested.load()) {
        (void)CVQThreadCtrl::setThreadName(self, "XRBTCP_receiverThread");
        receiverLoopTCP();
    } else {
        (void)CVQThreadCtrl::setThreadName(self, "XRB_receiverThread");
        receiverLoop();
    }
}

void CXRBConnection::receiverLoop()
{
    XRB_TRACE_SCOPE(CXRBConnection, receiverLoop);
    // A loop never outlives its process (fork copies no thread): asked once.
    const pid_t self = ::getpid();
    // One stream is the buffer for the next receive. It is reused until a message is handed over,
    // and then a new one takes its place.
    CXRBIStream* stream = new (std::nothrow) CXRBIStream(mReceivePair);
    while (stream != nullptr) {
        const int rcvid = stream->receive(-1);
        if (rcvid < 0) {
            if (errno == EBADF) {
                break; // the channel is gone
            }
            traceScope.sendFormattedError("CXRBConnection::reveiver: MsgReceive failed: errno = %d", errno);
            continue;
        }
        if (rcvid == 0) {
            const qnx::_pulse pulse = stream->getPulse();
            // Stop and TCP-start pulses are obeyed only from this process; the same codes from
            // elsewhere are ignored.
            const bool own = stream->getMsgInfo().pid == self;
            if (pulse.code == XRB::PULSE_STOP && own) {
                traceScope.sendFormattedMessage("CXRBConnection::receiverLoop() stopped");
                break;
            }
            if (pulse.code == XRB::PULSE_START_TCPIP && own) {
                startTCPReceiver();
            }
            continue;
        }
        if (stream->getCommand() == XRB::ConnectRequest) {
            CXRBServer* server = findServer(stream->getServerParty());
            if (server != nullptr) {
                // Answered on this thread, because the client is blocked in its send and waits for
                // the channel ids in the reply.
                server->handleConnectRequest(*stream, rcvid, mReceivePair);
            } else {
                traceScope.sendFormattedError("CXRBConnection: ConnectRequest to unknown server " XRB_PARTY_FMT,
                                              XRB_PARTY_ARGS(stream->getServerParty()));
                (void)VQChannelAccess::errorReply(rcvid, ENOENT);
            }
            continue; // the stream is reused
        }
        // The successor is allocated before the hand-over, so the loop keeps a stream to receive
        // into. Once the pulse is out, the main loop may already have deleted the old stream, and
        // it must not be touched here. The reply below tells the sender that the message was
        // queued, not that it was handled.
        CXRBIStream* next = new (std::nothrow) CXRBIStream(mReceivePair);
        if (next == nullptr || qnx::MsgSendPulsePtr(mMainLoopConnection.load(), -1, XRB::PULSE_MESSAGE, stream) == -1) {
            // Not queued: the sender hears it and the stream is kept for the next message.
            (void)VQChannelAccess::errorReply(rcvid, next == nullptr ? ENOMEM : EAGAIN);
            delete next;
            continue;
        }
        (void)qnx::MsgReply(rcvid, 0, nullptr, 0);
        stream = next; // the main loop owns the old one
    }
    // Frees the stream left in hand when the loop ends; it is null if the first allocation failed,
    // which delete accepts.
    delete stream;
}

void CXRBConnection::receiverLoopTCP()
{
    XRB_TRACE_SCOPE(CXRBConnection, receiverLoopTCP);
    // Index 0 is the listen socket and the rest are accepted peers, so the index that select()
    // returns tells a new peer from a message.
    TVQVector<CXRBTCPSocket> sockets;
    {
        Lock lock(mTCPLock);
        unsigned int address = 0;
        (void)mListenSocket.getLocalName(address);
        traceScope.sendFormattedMessage("listening on %u.%u.%u.%u:%d", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                                        (address >> 8) & 0xFF, address & 0xFF, mListenSocket.getLocalPort());
        (void)sockets.push_back(mListenSocket);
    }
    // A setting of zero or less falls back to 10000 ms: -1 gives 10000, while 500 stays 500.
    const int recvTimeoutMs = XRB::serverSettings().recvTimeoutMs > 0 ? XRB::serverSettings().recvTimeoutMs : 10000;
    for (;;) {
        const int index = CXRBTCPSocket::select(sockets, -1);
        // After the shutdown in teardown() the flag ends the loop, whatever index select()
        // returned.
        if (index == -1 || mStopping.load()) {
            break;
        }
        if (index == -2) {
            continue;
        }
        if (index == 0) {
            CXRBTCPSocket accepted;
            if (sockets.get(0)->accept(accepted)) {
                // The size includes the listen socket, so a limit of N leaves room for N - 1
                // peers. The peer is accepted before it is refused, since otherwise it would stay
                // pending and select() would report it again at once.
                if (sockets.getSize() >= static_cast<int>(CXRBTCPSocket::MAX_SELECT_SOCKETS)) {
                    accepted.close(); // full: this peer is refused, the others are served on
                } else {
                    // A peer that stops in the middle of a message cannot hold this thread.
                    accepted.setRecvTimeout(static_cast<unsigned int>(recvTimeoutMs));
                    (void)sockets.push_back(accepted);
                }
            }
            continue;
        }
        // A copy, because the entry in the list is erased before the socket is closed further
        // down.
        CXRBTCPSocket socket = *sockets.get(index);
        XRB::MessageHeader header;
        const int got = socket.recv(&header, XRB::HEADER_SIZE);
        // Anything but a full header, be it an error, a closed peer or a part of one, ends this
        // peer's connection.
        bool drop = got != static_cast<int>(XRB::HEADER_SIZE);
        if (drop && got != -3) {
            traceScope.sendFormattedError("Received invalid message");
        }
        if (!drop) {
            const XRB::HeaderFault fault = XRB::checkStreamHeader(header, true);
            if (fault == XRB::HeaderFault::Version) {
                traceScope.sendFormattedError(kBadVersion, XRB::PROTOCOL_MAJOR, XRB::PROTOCOL_MINOR,
                                              header.majorVersion, header.minorVersion);
            } else if (fault != XRB::HeaderFault::None) {
                traceScope.sendFormattedError("Received invalid message");
            }
            // The rest of a refused message is unread: the stream is out of step.
            drop = fault != XRB::HeaderFault::None;
        }
        if (!drop && header.command == XRB::ConnectRequest) {
            CXRBServer* server = findServer(header.server);
            if (server != nullptr) {
                server->handleConnectRequestTCP(header, socket);
            }
        } else if (!drop) {
            // The header has been read already, so the stream gets it and reads only the rest of
            // the message from the socket.
            CXRBTCPIStream* stream = new (std::nothrow) CXRBTCPIStream(header, socket);
            if (stream != nullptr) {
                stream->receive();
            }
            if (stream == nullptr || stream->getError() != 0) {
                traceScope.sendFormattedError("Received invalid message");
                drop = true;
                delete stream;
            } else if (qnx::MsgSendPulsePtr(mMainLoopConnection.load(), -1, XRB::PULSE_MESSAGE, stream) == -1) {
                // Only this message is lost. It was read to its end, so the socket is still in
                // step and the peer is kept.
                delete stream;
            }
        }
        if (drop) {
            (void)sockets.erase(index);
            // Closed after it has left the list, so that select() is not given a closed
            // descriptor.
            socket.close();
        }
    }
    // The listen socket (index 0) belongs to the connection, which closes it.
    for (int i = sockets.getSize() - 1; i >= 1; --i) {
        sockets.get(i)->close();
    }
    traceScope.sendFormattedMessage("CXRBConnection::receiverLoopTCP() stopped");
}

int CXRBConnection::mainLoop()
{
    XRB_TRACE_SCOPE(CXRBConnection, senderLoop);
    const int chid = mMainLoopChannel.load();
    const pid_t self = ::getpid(); // asked once, as in the receiver
    for (;;) {
        union {
            qnx::_pulse pulse;
            unsigned char bytes[sizeof(qnx::_pulse)];
        } buffer;
        qnx::_msg_info info;
        const int rcvid = qnx::MsgReceive(chid, &buffer, sizeof(buffer), &info);
        if (rcvid < 0) {
            traceScope.sendFormattedError("CXRBConnection::sender: MsgReceive failed: errno = %d", errno);
            continue;
        }
        const bool own = info.pid == self;
        if (rcvid > 0) {
            // A pulse structure that arrives as a blocking message from this process is handled
            // like a pulse. The reply follows the handling, so the sender goes on only when the
            // work is done. Other blocking messages are refused with an error.
            if (own && info.msglen == static_cast<int>(sizeof(buffer))) {
                handlePulse(buffer.pulse);
                (void)qnx::MsgReply(rcvid, 0, nullptr, 0);
            } else {
                (void)VQChannelAccess::errorReply(rcvid, ENOSYS);
            }
            continue;
        }
        switch (buffer.pulse.code) {
        case XRB::PULSE_MESSAGE: {
            // Addresses are meaningful only when they come from this process.
            CXRBIStream* stream = own ? static_cast<CXRBIStream*>(buffer.pulse.value.sival_ptr) : nullptr;
            if (stream != nullptr) {
                handleMessage(*stream);
                delete stream;
            }
            break;
        }
        case XRB::PULSE_STOP:
            if (own) {
                // Ends the loop at once. What is still queued on the channel is left to
                // drainMainLoop().
                return static_cast<int>(valueOf(buffer.pulse));
            }
            break;
        case PULSE_BROKER_RETURNED:
            if (own) {
                handleBrokerReturned();
            }
            break;
        case XRB::PULSE_IONOTIFY:
        case XRB::PULSE_IONOTIFY_ARM:
            break;
        case XRB::PULSE_INTERNAL_EVENT_CLIENT:
        case XRB::PULSE_INTERNAL_EVENT_SERVER:
            if (own) {
                handlePulse(buffer.pulse);
            }
            break;
        default:
            // These pulses may come from another process, such as the broker. The ones
            // handlePulse() acts on here carry an id and not an address, so the sender is not
            // checked.
            handlePulse(buffer.pulse);
            break;
        }
    }
}

void CXRBConnection::handlePulse(const qnx::_pulse& pulse)
{
    XRB_TRACE_SCOPE(CXRBConnection, handlePulse);
    traceScope.sendFormattedMessage("%s", XRB::toString(static_cast<XRB::PulseCode>(pulse.code)));
    const intptr_t value = valueOf(pulse);
    switch (pulse.code) {
    case XRB::PULSE_SERVER_AVAILABLE:
    case XRB::PULSE_SERVER_DISCONNECT: {
        // A client removed since the pulse was sent is not found, and the pulse has no effect.
        CXRBClient* client = findClient(static_cast<int>(value));
        if (client != nullptr && pulse.code == XRB::PULSE_SERVER_AVAILABLE) {
            client->attachInterface();
        } else if (client != nullptr) {
            client->detachInterface(true);
        }
        break;
    }
    case XRB::PULSE_CLIENT_DETACHED: {
        Lock lock(mServerLock);
        for (int i = 0; i < mServers.getSize(); ++i) {
            // The value names a client's attachment and not a server, so the servers are asked in
            // turn until one of them returns true.
            if ((*mServers.get(i))->handleClientDetached(static_cast<unsigned int>(value))) {
                break;
            }
        }
        break;
    }
    case XRB::PULSE_INTERNAL_EVENT_CLIENT:
    case XRB::PULSE_INTERNAL_EVENT_SERVER: {
        SInternalEvent* event = reinterpret_cast<SInternalEvent*>(value);
        if (event == nullptr) {
            break;
        }
        if (pulse.code == XRB::PULSE_INTERNAL_EVENT_CLIENT) {
            CXRBClient* client = findClient(event->id);
            if (client != nullptr) {
                client->processInternalEvent(event->event, event->data);
            }
        } else {
            CXRBServer* server = findServer(event->id);
            if (server != nullptr) {
                server->processInternalEvent(event->event, event->data);
            }
        }
        // The event belongs to this method once the pulse has arrived, and it is freed even when
        // its client or server is no longer there.
        delete event;
        break;
    }
    default:
        break;
    }
}

void CXRBConnection::handleMessage(CXRBIStream& stream)
{
    XRB_TRACE_SCOPE(CXRBConnection, handleMessage);
    // References into the stream, which stays alive for the whole call: mainLoop() deletes it
    // after the return.
    const SPartyID& server = stream.getServerParty();
    const SPartyID& client = stream.getClientParty();
    traceScope.sendFormattedMessage("%s s:" XRB_PARTY_FMT " c:" XRB_PARTY_FMT, XRB::toString(stream.getCommand()),
                                    XRB_PARTY_ARGS(server), XRB_PARTY_ARGS(client));
    switch (stream.getCommand()) {
    case XRB::DataResponse: {
        // Each message names both parties. A response is matched by its client party, requests by
        // their server party.
        CXRBClient* target = findClient(client);
        if (target != nullptr) {
            target->handleDataResponse(stream);
        } else {
            traceScope.sendFormattedError("CXRBConnection: Unknown Client: c:" XRB_PARTY_FMT " (s:" XRB_PARTY_FMT ")",
                                          XRB_PARTY_ARGS(client), XRB_PARTY_ARGS(server));
        }
        break;
    }
    case XRB::DisconnectRequest: {
        CXRBServer* target = findServer(server);
        if (target != nullptr) {
            target->handleDisconnectRequest(client);
        }
        break;
    }
    case XRB::DataRequest: {
        CXRBServer* target = findServer(server);
        if (target != nullptr) {
            target->handleDataRequest(stream);
        } else {
            traceScope.sendFormattedError("CXRBConnection: Unknown Server: s:" XRB_PARTY_FMT " (c:" XRB_PARTY_FMT ")",
                                          XRB_PARTY_ARGS(server), XRB_PARTY_ARGS(client));
        }
        break;
    }
    // A ConnectRequest does not get here, since both receivers handle it themselves.
    default:
        break;
    }
}

void CXRBConnection::brokerReturned()
{
    // Does no more than send a pulse, because the work belongs on the main-loop thread, which owns
    // the clients' generation and relink fields. Outside a run the id is -1 and nothing is sent.
    const int coid = mMainLoopConnection.load();
    if (coid >= 1) {
        (void)qnx::MsgSendPulse(coid, -1, PULSE_BROKER_RETURNED, 0);
    }
}

void CXRBConnection::handleBrokerReturned()
{
    XRB_TRACE_SCOPE(CXRBConnection, handlePulse);
    // Read once, so that the servers and the clients are compared with the same broker, even if it
    // changes again meanwhile.
    const unsigned int generation = CXRBServicebroker::generation();
    traceScope.sendFormattedMessage("PULSE_BROKER_RETURNED (broker %u)", generation);
    {
        // Under the server lock: the receivers find a server by its parties,
        // which change here.
        Lock lock(mServerLock);
        for (int i = 0; i < mServers.getSize(); ++i) {
            CXRBServer& server = **mServers.get(i);
            if (server.forgetBroker(generation)) {
                registerServer(server);
            }
        }
    }
    // The clients after the servers: a client of a server of this same
    // connection finds it registered.
    TVQPtrVector<CXRBClient> clients;
    {
        Lock lock(mClientLock);
        // The walk uses a copy, because brokerReturned() can wait for a server's answer. Holding
        // mClientLock for that long would block other threads that add a client.
        clients = mClients;
    }
    const int chid = getMainLoopChannel();
    for (int i = 0; i < clients.getSize(); ++i) {
        (*clients.get(i))->brokerReturned(chid, generation);
    }
}
