// Message passing over AF_UNIX SOCK_SEQPACKET sockets in the abstract namespace.
//
// A channel is a listener named "<prefix>.<pid>.<chid>". A connection holds one
// or more sockets connected to it: a send takes an idle socket (or connects a
// new one), so concurrent senders on one connection never read each other's
// replies, and pulses go on the connection's first socket without waiting.
// The receiving side drains every readable socket into one queue ordered by
// the senders' monotonic time stamps, which keeps messages and pulses of all
// senders in the order they were sent.
#include "platform/QnxMsg.h"
#include "platform/QnxIoWait.h"
#include "platform/QnxMsgWire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace qnx {

namespace wire {
bool validSendRecord(const SendHeader& header, size_t recordLength)
{
    if (recordLength < sizeof(SendHeader) || header.magic != MAGIC)
        return false;
    if (header.kind == KIND_PULSE)
        return recordLength == sizeof(SendHeader) && header.code >= INT8_MIN && header.code <= INT8_MAX;
    return header.kind == KIND_MESSAGE && recordLength - sizeof(SendHeader) <= MAX_BODY;
}
} // namespace wire

namespace {

int failWith(int error)
{
    errno = error;
    return -1;
}

// The error a sender reports when its peer socket failed: the peer is gone.
int peerGone(int error)
{
    return (error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED || error == ENOENT)
               ? ESRCH
               : error;
}

// ---------------------------------------------------------------- time-out

// The calling thread's kernel id, asked once: it never changes for a thread, and
// a forked child's only thread forgets it with the parent's tables.
thread_local int tThreadId = 0;

int threadId()
{
    if (tThreadId == 0)
        tThreadId = int(::syscall(SYS_gettid));
    return tThreadId;
}

struct ArmedTimeout {
    bool armed = false;
    unsigned states = 0;
    uint64_t deadline = 0;
};
thread_local ArmedTimeout tTimeout;

// ---------------------------------------------------------------- addresses

bool channelAddress(pid_t pid, int chid, sockaddr_un& addr, socklen_t& len)
{
    const char* prefix = std::getenv("QNX_MP_NAMESPACE");
    if (prefix == nullptr || *prefix == '\0')
        prefix = "qnxmp";
    const std::string name = std::string(prefix) + "." + std::to_string(pid) + "." + std::to_string(chid);
    if (name.size() + 1 > sizeof(addr.sun_path))
        return false;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

void growSendBuffer(int fd)
{
    // Room for bursts of pulses; the kernel caps it at its own maximum.
    const int size = 1 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// ---------------------------------------------------------------- receiving side

struct Peer {
    Fd fd;
    pid_t pid = -1;
    int scoid = 0;
};

struct Item {
    wire::SendHeader header{};
    std::shared_ptr<Peer> peer;
    std::vector<uint8_t> body;
};

struct Channel {
    int chid = 0;
    Fd listenFd;
    Fd wakeFd;
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    bool polling = false;
    std::vector<std::shared_ptr<Peer>> peers;
    std::map<std::pair<uint64_t, uint64_t>, Item> queue; // (stamp, arrival)
    uint64_t arrivals = 0;
    // Used by the one polling thread only: the sockets of its wait, and room for
    // the bodies of one batch of records.
    std::vector<std::shared_ptr<Peer>> polled;
    std::vector<pollfd> fds;
    std::unique_ptr<uint8_t[]> scratch;
};

struct Pending {
    std::shared_ptr<Peer> peer;
    std::vector<uint8_t> body;
};

// ---------------------------------------------------------------- sending side

struct Sock {
    Fd fd;
    // The receive time-out last set on fd, in ns (0: none, wait for ever).
    // Used by the one send that holds the socket.
    uint64_t receiveTimeoutNs = 0;
};

// Bounds the next blocking read of s by the deadline: the socket's own
// time-out makes the wait and the read one call. It is set again only when
// the one in place could end more than a millisecond after the deadline or
// much before it; a read that ends before the deadline is simply repeated.
bool boundReceive(Sock& s, const Deadline& deadline)
{
    uint64_t wanted = 0;
    if (deadline) {
        const uint64_t now = clockNs();
        if (now >= *deadline)
            return false;
        wanted = *deadline - now;
        const uint64_t have = s.receiveTimeoutNs;
        if (have != 0 && have <= wanted + 1000000u && have >= wanted / 2)
            return true;
    } else if (s.receiveTimeoutNs == 0) {
        return true;
    }
    // Rounded up to whole microseconds: a time-out of 0 would mean none.
    const uint64_t us = (wanted + 999u) / 1000u;
    const timeval tv{time_t(us / 1000000u), suseconds_t(us % 1000000u)};
    if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        return false;
    s.receiveTimeoutNs = us * 1000u;
    return true;
}

struct Connection {
    int coid = 0;
    pid_t pid = 0;
    int chid = 0;
    std::mutex mutex;
    std::shared_ptr<Sock> first; // carries pulses, and messages when idle
    std::vector<std::shared_ptr<Sock>> idle;
};

std::shared_ptr<Sock> connectSock(pid_t pid, int chid)
{
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!channelAddress(pid, chid, addr, len)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto s = std::make_shared<Sock>();
    s->fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (s->fd.get() < 0)
        return nullptr;
    growSendBuffer(s->fd.get());
    int rc;
    do {
        rc = ::connect(s->fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        errno = peerGone(errno);
        return nullptr;
    }
    return s;
}

// ---------------------------------------------------------------- the process's tables

struct Registry {
    std::mutex mutex;
    std::map<int, std::shared_ptr<Channel>> channels;
    std::map<int, std::shared_ptr<Connection>> connections;
    int nextChid = 1;
    int nextCoid = 1;

    std::mutex pendingMutex;
    std::map<int, Pending> pending;
    int nextRcvid = 1;

    std::atomic<int> nextScoid{1};
};

std::atomic<Registry*> gRegistry{nullptr};
std::atomic<bool> gAtforkSet{false};

// A forked child starts with empty tables: the parent's sockets and locks are
// no business of the child (its copies of the locks may even be held).
void forgetParentTables()
{
    gRegistry.store(nullptr);
    tThreadId = 0;
}

Registry& registry()
{
    Registry* r = gRegistry.load(std::memory_order_acquire);
    if (r != nullptr)
        return *r;
    if (!gAtforkSet.exchange(true))
        pthread_atfork(nullptr, nullptr, forgetParentTables);
    auto* fresh = new Registry;
    if (gRegistry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel))
        return *fresh;
    delete fresh;
    return *r;
}

std::shared_ptr<Channel> findChannel(int chid)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.channels.find(chid);
    return it == reg.channels.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> findConnection(int coid)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.connections.find(coid);
    return it == reg.connections.end() ? nullptr : it->second;
}

size_t iovTotal(const iovec* iov, int parts)
{
    size_t total = 0;
    for (int i = 0; i < parts; ++i)
        total += iov[i].iov_len;
    return total;
}

// Copies bytes into the parts; returns the count copied.
size_t scatter(const uint8_t* data, size_t size, const iovec* iov, int parts)
{
    size_t done = 0;
    for (int i = 0; i < parts && done < size; ++i) {
        const size_t n = std::min(iov[i].iov_len, size - done);
        if (n > 0)
            std::memcpy(iov[i].iov_base, data + done, n);
        done += n;
    }
    return done;
}

// A list of socket parts that needs no allocation for the few parts of a
// usual message.
class IovList {
public:
    void push(const iovec& part)
    {
        if (mLarge.empty() && mCount < kSmall) {
            mSmall[mCount++] = part;
            return;
        }
        if (mLarge.empty())
            mLarge.assign(mSmall, mSmall + mCount);
        mLarge.push_back(part);
        ++mCount;
    }
    // Keeps the first count parts.
    void truncate(size_t count)
    {
        if (count >= mCount)
            return;
        mCount = count;
        if (!mLarge.empty())
            mLarge.resize(count);
    }
    iovec* data() { return mLarge.empty() ? mSmall : mLarge.data(); }
    size_t size() const { return mCount; }

private:
    static constexpr size_t kSmall = 8;
    iovec mSmall[kSmall];
    std::vector<iovec> mLarge;
    size_t mCount = 0;
};

// Builds the socket parts: a leading header followed by the caller's parts,
// gathered into one buffer when there are more than the kernel takes at once.
struct Parts {
    IovList iov;
    std::vector<uint8_t> joined;

    Parts(void* header, size_t headerSize, const iovec* parts, int count)
    {
        iov.push({header, headerSize});
        if (count + 1 <= IOV_MAX) {
            for (int i = 0; i < count; ++i)
                if (parts[i].iov_len > 0)
                    iov.push(parts[i]);
            return;
        }
        joined.resize(iovTotal(parts, count));
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            if (parts[i].iov_len > 0)
                std::memcpy(joined.data() + at, parts[i].iov_base, parts[i].iov_len);
            at += parts[i].iov_len;
        }
        iov.push({joined.data(), joined.size()});
    }
};

// Sends one record on a socket of this layer; false with errno.
bool sendRecord(int fd, Parts& parts, const Deadline& deadline, bool mayWait)
{
    msghdr mh{};
    mh.msg_iov = parts.iov.data();
    mh.msg_iovlen = parts.iov.size();
    for (;;) {
        if (::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && mayWait) {
            if (!waitFd(fd, POLLOUT, deadline)) {
                errno = ETIMEDOUT;
                return false;
            }
            continue;
        }
        errno = peerGone(errno);
        return false;
    }
}

// ---------------------------------------------------------------- receiving

// Records taken from a socket with one call: a call that brings fewer has
// found the socket empty, so a lone record costs a single call.
constexpr unsigned kBatch = 4;

// Reads every record waiting on a peer socket into the channel's queue. False
// when the peer is gone or sent something that is no record of this layer.
bool drainPeer(Channel& ch, const std::shared_ptr<Peer>& peer)
{
    const int fd = peer->fd.get();
    // One read per record: the largest body fits its room of the channel's
    // scratch, and MSG_TRUNC reports the real length of anything larger. The
    // room is left untouched until the kernel copies into it.
    if (!ch.scratch)
        ch.scratch.reset(new uint8_t[kBatch * wire::MAX_BODY]);
    wire::SendHeader headers[kBatch];
    iovec iov[kBatch][2];
    mmsghdr mm[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i][0] = {&headers[i], sizeof(headers[i])};
        iov[i][1] = {ch.scratch.get() + i * wire::MAX_BODY, wire::MAX_BODY};
        mm[i] = mmsghdr{};
        mm[i].msg_hdr.msg_iov = iov[i];
        mm[i].msg_hdr.msg_iovlen = 2;
    }
    for (;;) {
        const int got = ::recvmmsg(fd, mm, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN;
        }
        for (int i = 0; i < got; ++i) {
            const size_t length = mm[i].msg_len;
            // Closed (an empty record is no record either), or no record of ours.
            if (length == 0 || !wire::validSendRecord(headers[i], length))
                return false;
            Item item;
            item.header = headers[i];
            item.peer = peer;
            const uint8_t* body = static_cast<const uint8_t*>(iov[i][1].iov_base);
            item.body.assign(body, body + (length - sizeof(item.header)));
            ch.queue.emplace(std::make_pair(item.header.stamp, ch.arrivals++), std::move(item));
        }
        if (unsigned(got) < kBatch)
            return true;
    }
}

void dropPeer(Channel& ch, const std::shared_ptr<Peer>& peer)
{
    ::shutdown(peer->fd.get(), SHUT_RDWR);
    ch.peers.erase(std::remove(ch.peers.begin(), ch.peers.end(), peer), ch.peers.end());
}

// Takes every waiting record and new connections, as the last wait found the
// sockets; called by the one thread that polled, with the channel locked.
void collect(Channel& ch)
{
    const std::vector<pollfd>& fds = ch.fds;
    const size_t peers = ch.polled.size();
    for (size_t i = 0; i < peers; ++i)
        if (fds[i].revents != 0 && !drainPeer(ch, ch.polled[i]))
            dropPeer(ch, ch.polled[i]);
    if (fds[peers].revents & POLLIN) {
        int pid = -1;
        for (int fd; (fd = acceptPeer(ch.listenFd.get(), pid)) >= 0;) {
            auto peer = std::make_shared<Peer>();
            peer->fd.reset(fd);
            peer->pid = pid;
            peer->scoid = registry().nextScoid.fetch_add(1);
            growSendBuffer(fd);
            ch.peers.push_back(peer);
            if (!drainPeer(ch, peer))
                dropPeer(ch, peer);
        }
    }
    if (fds[peers + 1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(ch.wakeFd.get(), &count, sizeof(count));
    }
}

// True when a descriptor found idle comes before one found ready. poll looks
// at the descriptors one after the other in their order and reports what one
// such scan found; so a record sent before one it saw can only have been
// missed on a descriptor looked at earlier and found idle.
bool mayHaveMissedEarlier(const std::vector<pollfd>& fds)
{
    bool idleBefore = false;
    for (const pollfd& f : fds) {
        if (f.revents == 0)
            idleBefore = true;
        else if (idleBefore)
            return true;
    }
    return false;
}

// One wait on all sockets of the channel, with the channel unlocked; then,
// where the wait may have missed one, a second look without waiting, so that
// a record sent before one already seen on another socket is never left
// behind it. The peers come first and the listener after them: new
// connections are looked at after every record seen.
void pollChannel(Channel& ch, std::unique_lock<std::mutex>& lock, const Deadline& deadline)
{
    ch.polling = true;
    ch.polled = ch.peers;
    std::vector<pollfd>& fds = ch.fds;
    fds.clear();
    for (auto& p : ch.polled)
        fds.push_back({p->fd.get(), POLLIN, 0});
    fds.push_back({ch.listenFd.get(), POLLIN, 0});
    fds.push_back({ch.wakeFd.get(), POLLIN, 0});
    lock.unlock();

    timespec ts{};
    const int n = ::ppoll(fds.data(), fds.size(), timeLeft(deadline, ts), nullptr);
    if (n > 0 && mayHaveMissedEarlier(fds)) {
        const timespec zero{0, 0};
        std::vector<pollfd> again = fds;
        if (::ppoll(again.data(), again.size(), &zero, nullptr) > 0)
            for (size_t i = 0; i < fds.size(); ++i)
                fds[i].revents |= again[i].revents;
    }

    lock.lock();
    ch.polling = false;
    if (n > 0 && !ch.destroyed)
        collect(ch);
    ch.polled.clear();
    ch.changed.notify_all();
}

// Waits for the first queued record that the caller takes (any, or pulses
// only). 0 with the record, or an errno value.
int receiveItem(int chid, bool pulsesOnly, Item& out)
{
    auto ch = findChannel(chid);
    const Deadline deadline = takeDeadline(TIMEOUT_RECEIVE);
    if (!ch)
        return EBADF;
    std::unique_lock<std::mutex> lock(ch->mutex);
    bool looked = false;
    for (;;) {
        if (ch->destroyed)
            return EBADF;
        for (auto it = ch->queue.begin(); it != ch->queue.end(); ++it) {
            if (!pulsesOnly || it->second.header.kind == wire::KIND_PULSE) {
                out = std::move(it->second);
                ch->queue.erase(it);
                return 0;
            }
        }
        const bool passed = deadline && clockNs() >= *deadline;
        if (passed && (looked || ch->polling))
            return ETIMEDOUT;
        if (ch->polling) {
            if (deadline)
                ch->changed.wait_for(lock, std::chrono::nanoseconds(*deadline - std::min(*deadline, clockNs())));
            else
                ch->changed.wait(lock);
            continue;
        }
        pollChannel(*ch, lock, deadline);
        looked = true;
    }
}

void fillInfo(const Item& item, int chid, size_t copied, _msg_info* info)
{
    if (info == nullptr)
        return;
    std::memset(info, 0, sizeof(*info));
    info->pid = item.peer ? item.peer->pid : -1;
    info->tid = item.header.tid;
    info->chid = chid;
    info->scoid = item.peer ? item.peer->scoid : 0;
    info->coid = item.header.coid;
    info->msglen = int(copied);
    info->priority = item.header.priority;
    if (item.header.kind == wire::KIND_PULSE) {
        info->srcmsglen = int(sizeof(_pulse));
        info->flags = MI_PULSE;
    } else {
        info->srcmsglen = int(item.body.size());
        info->dstmsglen = int(std::min<uint32_t>(item.header.replyCapacity, INT_MAX));
    }
}

int deliver(int chid, Item& item, const iovec* riov, int rparts, _msg_info* info)
{
    if (item.header.kind == wire::KIND_PULSE) {
        _pulse p{};
        p.code = int8_t(item.header.code);
        p.value.sival_ptr = reinterpret_cast<void*>(intptr_t(item.header.value));
        const size_t copied = scatter(reinterpret_cast<const uint8_t*>(&p), sizeof(p), riov, rparts);
        fillInfo(item, chid, copied, info);
        return 0;
    }
    const size_t copied = scatter(item.body.data(), item.body.size(), riov, rparts);
    fillInfo(item, chid, copied, info);
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.pendingMutex);
    int rcvid = reg.nextRcvid;
    while (reg.pending.count(rcvid) != 0)
        rcvid = rcvid == INT_MAX ? 1 : rcvid + 1;
    reg.nextRcvid = rcvid == INT_MAX ? 1 : rcvid + 1;
    reg.pending[rcvid] = Pending{std::move(item.peer), std::move(item.body)};
    return rcvid;
}

int receive(int chid, bool pulsesOnly, const iovec* riov, int rparts, _msg_info* info)
{
    if (rparts < 0)
        return failWith(EINVAL);
    Item item;
    const int error = receiveItem(chid, pulsesOnly, item);
    if (error != 0)
        return failWith(error);
    return deliver(chid, item, riov, rparts, info);
}

// Sends the answer to a received message and forgets the message.
int answer(int rcvid, uint32_t kind, int status, const iovec* iov, int parts)
{
    if (parts < 0)
        return failWith(EINVAL);
    Pending p;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.pendingMutex);
        auto it = reg.pending.find(rcvid);
        if (it == reg.pending.end())
            return failWith(ESRCH);
        p = std::move(it->second);
        reg.pending.erase(it);
    }
    wire::ReplyHeader header{wire::MAGIC, kind, status, 0};
    Parts all(&header, sizeof(header), iov, parts);
    // The sender reads nothing but this answer, so its queue has room; waiting
    // is only a guard against a peer that stopped reading.
    if (!sendRecord(p.peer->fd.get(), all, Deadline(clockNs() + 5000000000ull), true))
        return failWith(errno == ETIMEDOUT ? ESRCH : errno);
    return 0;
}

int sendPulse(int coid, int priority, int code, intptr_t value)
{
    if (code < INT8_MIN || code > INT8_MAX)
        return failWith(EINVAL);
    auto conn = findConnection(coid);
    if (!conn)
        return failWith(EBADF);
    std::shared_ptr<Sock> s;
    {
        std::lock_guard<std::mutex> lock(conn->mutex);
        s = conn->first;
    }
    wire::SendHeader header{};
    header.magic = wire::MAGIC;
    header.kind = wire::KIND_PULSE;
    header.stamp = clockNs();
    header.value = int64_t(value);
    header.coid = coid;
    header.tid = threadId();
    header.priority = priority;
    header.code = code;
    Parts parts(&header, sizeof(header), nullptr, 0);
    if (!sendRecord(s->fd.get(), parts, std::nullopt, false))
        return -1;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- public calls

int ChannelCreate(unsigned /*flags*/)
{
    auto ch = std::make_shared<Channel>();
    ch->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ch->listenFd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (ch->wakeFd.get() < 0 || ch->listenFd.get() < 0)
        return -1;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.nextChid == INT_MAX)
        return failWith(EAGAIN);
    ch->chid = reg.nextChid;
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!channelAddress(::getpid(), ch->chid, addr, len))
        return failWith(ENAMETOOLONG);
    if (::bind(ch->listenFd.get(), reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
        ::listen(ch->listenFd.get(), SOMAXCONN) < 0)
        return -1;
    ++reg.nextChid;
    reg.channels[ch->chid] = ch;
    return ch->chid;
}

int ChannelDestroy(int chid)
{
    std::shared_ptr<Channel> ch;
    {
        Registry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.channels.find(chid);
        if (it == reg.channels.end())
            return failWith(EBADF);
        ch = std::move(it->second);
        reg.channels.erase(it);
    }
    std::unique_lock<std::mutex> lock(ch->mutex);
    ch->destroyed = true;
    const uint64_t one = 1;
    (void)!::write(ch->wakeFd.get(), &one, sizeof(one));
    ch->changed.wait(lock, [&] { return !ch->polling; });
    // Closing the listener refuses the connections not yet taken; shutting the
    // peers down ends every sender's wait, including those whose message was
    // received but not answered.
    ch->listenFd.reset();
    for (auto& p : ch->peers)
        ::shutdown(p->fd.get(), SHUT_RDWR);
    ch->peers.clear();
    ch->queue.clear();
    ch->changed.notify_all();
    return 0;
}

int ConnectAttach(unsigned nd, pid_t pid, int chid, unsigned /*index*/, int /*flags*/)
{
    if (nd != ND_LOCAL_NODE)
        return failWith(EHOSTUNREACH);
    if (chid <= 0 || pid <= 0)
        return failWith(ESRCH);
    auto conn = std::make_shared<Connection>();
    conn->pid = pid;
    conn->chid = chid;
    conn->first = connectSock(pid, chid);
    if (!conn->first)
        return -1;
    conn->idle.push_back(conn->first);
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.nextCoid == INT_MAX)
        return failWith(EAGAIN);
    conn->coid = reg.nextCoid++;
    reg.connections[conn->coid] = conn;
    return conn->coid;
}

int ConnectDetach(int coid)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.connections.find(coid);
    if (it == reg.connections.end())
        return failWith(EBADF);
    reg.connections.erase(it);
    return 0;
}

int netmgr_remote_nd(int /*remote_nd*/, int /*local_nd*/)
{
    return 0;
}

int MsgSend(int coid, const void* smsg, size_t sbytes, void* rmsg, size_t rbytes)
{
    const iovec s{const_cast<void*>(smsg), sbytes};
    const iovec r{rmsg, rbytes};
    return MsgSendv(coid, &s, 1, &r, 1);
}

int MsgSendv(int coid, const iovec* siov, int sparts, const iovec* riov, int rparts)
{
    const Deadline deadline = takeDeadline(TIMEOUT_SEND | TIMEOUT_REPLY);
    if (sparts < 0 || rparts < 0)
        return failWith(EINVAL);
    auto conn = findConnection(coid);
    if (!conn)
        return failWith(EBADF);
    if (iovTotal(siov, sparts) > wire::MAX_BODY)
        return failWith(EMSGSIZE);
    if (deadline && clockNs() >= *deadline)
        return failWith(ETIMEDOUT);

    std::shared_ptr<Sock> s;
    {
        std::lock_guard<std::mutex> lock(conn->mutex);
        if (!conn->idle.empty()) {
            s = std::move(conn->idle.back());
            conn->idle.pop_back();
        }
    }
    if (!s && !(s = connectSock(conn->pid, conn->chid)))
        return -1;
    auto giveBack = [&] {
        std::lock_guard<std::mutex> lock(conn->mutex);
        conn->idle.push_back(std::move(s));
    };

    wire::SendHeader header{};
    header.magic = wire::MAGIC;
    header.kind = wire::KIND_MESSAGE;
    header.stamp = clockNs();
    header.coid = coid;
    header.tid = threadId();
    header.priority = 10;
    header.replyCapacity = uint32_t(std::min<size_t>(iovTotal(riov, rparts), UINT32_MAX));
    Parts out(&header, sizeof(header), siov, sparts);
    if (!sendRecord(s->fd.get(), out, deadline, true)) {
        if (errno == ETIMEDOUT)
            giveBack(); // nothing was sent: the socket is as good as before
        return -1;
    }

    // From here on the socket carries this message's answer; a socket whose
    // answer was not read is never used for another send.
    wire::ReplyHeader reply{};
    IovList in;
    in.push({&reply, sizeof(reply)});
    for (int i = 0; i < rparts; ++i)
        if (riov[i].iov_len > 0)
            in.push(riov[i]);
    in.truncate(IOV_MAX);
    msghdr mh{};
    mh.msg_iov = in.data();
    mh.msg_iovlen = in.size();
    ssize_t got;
    for (;;) {
        if (!boundReceive(*s, deadline))
            return failWith(ETIMEDOUT);
        got = ::recvmsg(s->fd.get(), &mh, 0);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    if (got < 0)
        return failWith(peerGone(errno));
    if (got == 0)
        return failWith(ESRCH);
    if (size_t(got) < sizeof(reply) || reply.magic != wire::MAGIC ||
        (reply.kind != wire::KIND_REPLY && reply.kind != wire::KIND_ERROR))
        return failWith(EIO);
    giveBack();
    if (reply.kind == wire::KIND_ERROR)
        return failWith(reply.status);
    return reply.status;
}

int MsgReceive(int chid, void* msg, size_t bytes, _msg_info* info)
{
    const iovec r{msg, bytes};
    return receive(chid, false, &r, 1, info);
}

int MsgReceivev(int chid, const iovec* riov, int rparts, _msg_info* info)
{
    return receive(chid, false, riov, rparts, info);
}

int MsgReceivePulse(int chid, void* pulse, size_t bytes, _msg_info* info)
{
    const iovec r{pulse, bytes};
    return receive(chid, true, &r, 1, info);
}

int MsgReply(int rcvid, int status, const void* msg, size_t bytes)
{
    const iovec r{const_cast<void*>(msg), bytes};
    return answer(rcvid, wire::KIND_REPLY, status, &r, msg != nullptr ? 1 : 0);
}

int MsgReplyv(int rcvid, int status, const iovec* riov, int rparts)
{
    return answer(rcvid, wire::KIND_REPLY, status, riov, rparts);
}

int MsgError(int rcvid, int error)
{
    return answer(rcvid, wire::KIND_ERROR, error, nullptr, 0);
}

int MsgRead(int rcvid, void* msg, size_t bytes, size_t offset)
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.pendingMutex);
    auto it = reg.pending.find(rcvid);
    if (it == reg.pending.end())
        return failWith(ESRCH);
    const std::vector<uint8_t>& body = it->second.body;
    if (offset >= body.size())
        return 0;
    const size_t n = std::min({bytes, body.size() - offset, size_t(INT_MAX)});
    if (n > 0)
        std::memcpy(msg, body.data() + offset, n);
    return int(n);
}

int MsgSendPulse(int coid, int priority, int code, intptr_t value)
{
    return sendPulse(coid, priority, code, value);
}

int MsgSendPulsePtr(int coid, int priority, int code, void* value)
{
    return sendPulse(coid, priority, code, reinterpret_cast<intptr_t>(value));
}

int TimerTimeout(clockid_t id, unsigned flags, const struct sigevent* /*notify*/, const uint64_t* ntime,
                 uint64_t* otime)
{
    if (id != CLOCK_MONOTONIC && id != CLOCK_REALTIME)
        return failWith(EINVAL);
    const uint64_t now = clockNs();
    if (otime != nullptr)
        *otime = tTimeout.armed && tTimeout.deadline > now ? tTimeout.deadline - now : 0;
    const unsigned states = flags & ~TIMEOUT_ABSTIME;
    if (states == 0) {
        tTimeout = ArmedTimeout{};
        return 0;
    }
    uint64_t deadline = 0; // no time given: already passed
    if (ntime != nullptr) {
        if ((flags & TIMEOUT_ABSTIME) == 0) {
            deadline = now + *ntime;
        } else if (id == CLOCK_MONOTONIC) {
            deadline = *ntime;
        } else {
            const uint64_t real = clockNs(CLOCK_REALTIME);
            deadline = *ntime > real ? now + (*ntime - real) : 0;
        }
    }
    tTimeout = ArmedTimeout{true, states, deadline};
    return 0;
}

bool takeKernelTimeout(unsigned states, uint64_t* deadlineNs)
{
    const ArmedTimeout armed = tTimeout;
    tTimeout = ArmedTimeout{};
    if (!armed.armed || (armed.states & states) == 0)
        return false;
    if (deadlineNs != nullptr)
        *deadlineNs = armed.deadline;
    return true;
}

} // namespace qnx
