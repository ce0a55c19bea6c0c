// Resource managers over Unix stream sockets. Both directions carry frames
// (ResourceManagerFrame.h), so that device controls, written data and data
// for the client's reads never mix on the one socket.
#include "platform/ResourceManager.h"
#include "platform/QnxIoWait.h"
#include "platform/QnxMsg.h"
#include "platform/ResourceManagerFrame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace qnx {

namespace {

// A client calls open() on a path, and if a socket lies there the connection is recorded in a
// process-wide table under its descriptor; read, write and devctl look that record up and fall
// back to plain system calls, or ENOTTY for devctl, when there is none. On the other side, a
// server calls listen() and then run(), which polls its descriptors from one loop, accepts
// clients, cuts their bytes into frames and passes these to the handler. Writes get no answer,
// each devctl gets one, and sendData pushes bytes that the client's read later collects. Client
// calls honour the thread's one-shot kernel time-out as an absolute deadline.
constexpr size_t READ_CHUNK = 64 * 1024;
// A peer that takes no data for this long is treated as gone.
constexpr uint64_t STALLED_PEER_NS = 5000000000ull;

bool socketAddress(const std::string& path, sockaddr_un& addr, socklen_t& len)
{
    // A path that exactly fills sun_path is refused too, because the terminating zero must still
    // fit.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Counts the bytes before sun_path, the path and its zero. With a two-byte family field, a
    // 10-character path gives 2 + 10 + 1 = 13.
    len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Writes all parts; 0, or an errno value.
int writeAll(int fd, iovec* iov, int parts, const Deadline& deadline)
{
    while (parts > 0) {
        // Rebuilt every round, since iov and parts move forward after a partial send. The caller's
        // iovec array is modified on the way.
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(parts);
        // MSG_DONTWAIT leaves all waiting to waitFd, which knows the deadline, and MSG_NOSIGNAL
        // turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
        const ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return (errno == EPIPE || errno == ECONNRESET) ? ESRCH : errno;
            if (!waitFd(fd, POLLOUT, deadline))
                return ETIMEDOUT;
            continue;
        }
        size_t done = size_t(n);
        // Skips the parts that went out whole and then trims the one cut in the middle. With parts
        // of 16 and 100 bytes and 40 sent, the first is dropped, 24 bytes of the second are done
        // and 76 remain.
        while (parts > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --parts;
        }
        if (parts > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

int writeFrame(int fd, rm::FrameHeader header, const void* data, const Deadline& deadline)
{
    // The header is a by-value parameter, so its address stays good for the whole call. The
    // const_cast is needed only because iovec has no const form; sendmsg just reads the data. An
    // empty payload sends the header alone, so data may then be null.
    iovec iov[2] = {{&header, sizeof(header)}, {const_cast<void*>(data), header.size}};
    return writeAll(fd, iov, header.size > 0 ? 2 : 1, deadline);
}

// ---------------------------------------------------------------- client side

// What a client keeps for each resource-manager socket it opened.
struct ClientSocket {
    // Device and inode of the connected socket itself, which findClient compares to notice that
    // the descriptor number now stands for something else.
    dev_t dev = 0;
    ino_t ino = 0;
    std::mutex readMutex;  // one reader of the socket at a time (reads, devctl answers)
    std::mutex writeMutex; // whole frames, never interleaved
    rm::FrameReader reader{rm::KIND_DEVCTL_ANSWER, rm::KIND_DATA, RM_MAX_PAYLOAD};
    std::vector<uint8_t> data; // sent by the server, not yet read
    // Start of the unread part of data, never beyond its end; equal to data.size() when nothing is
    // left to read.
    size_t dataPos = 0;
};

// Guards the table only. The state behind an entry has its own two mutexes, so a slow transfer on
// one socket does not hold up calls on others.
std::mutex gClientsMutex;
std::map<int, std::shared_ptr<ClientSocket>> gClients;

// The state of fd, when fd is still the socket that open() made.
std::shared_ptr<ClientSocket> findClient(int fd)
{
    std::shared_ptr<ClientSocket> c;
    {
        std::lock_guard<std::mutex> lock(gClientsMutex);
        auto it = gClients.find(fd);
        if (it == gClients.end())
            return nullptr;
        // The shared pointer keeps the state alive for this call even if another thread closes the
        // descriptor and erases the entry meanwhile.
        c = it->second;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != c->dev || st.st_ino != c->ino)
        return nullptr;
    return c;
}

// Reads the next frame from the server; 0, or an errno value (ESRCH when the
// server closed, EIO when it sent no frame).
int readFrame(int fd, ClientSocket& c, const Deadline& deadline, rm::FrameHeader& header, std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> chunk(READ_CHUNK);
    for (;;) {
        // Asks the reader before the socket, because one earlier recv may have brought several
        // frames; waiting first could block although a complete frame is already here.
        switch (c.reader.next(header, payload)) {
        case rm::FrameReader::Result::Frame:
            return 0;
        case rm::FrameReader::Result::Bad:
            return EIO;
        case rm::FrameReader::Result::NeedMore:
            break;
        }
        if (deadline && !waitFd(fd, POLLIN, deadline))
            return ETIMEDOUT;
        // Without a deadline the recv itself blocks. With one, waitFd has done the waiting and
        // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline.
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), deadline ? MSG_DONTWAIT : 0);
        if (n == 0)
            return ESRCH;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno == ECONNRESET ? ESRCH : errno;
        }
        c.reader.append(chunk.data(), size_t(n));
    }
}

void keepData(ClientSocket& c, std::vector<uint8_t>& payload)
{
    // When all was read, the new payload simply replaces the buffer; otherwise it goes behind the
    // unread bytes. With 100 bytes held, 40 of them read, and 10 arriving, data grows to 110 and
    // 70 are unread.
    if (c.dataPos == c.data.size()) {
        c.data = std::move(payload);
        c.dataPos = 0;
    } else {
        c.data.insert(c.data.end(), payload.begin(), payload.end());
    }
}

ssize_t failWith(int error)
{
    errno = error;
    return -1;
}

// Connects to a listening socket; 0 or an errno value. With a deadline the
// wait for room in the server's queue ends then (ETIMEDOUT): the socket's send
// time-out bounds a connect, and is lifted again once connected.
int connectWithin(int fd, const sockaddr_un& addr, socklen_t len, const Deadline& deadline)
{
    for (;;) {
        if (deadline) {
            const uint64_t now = clockNs();
            // Worked out afresh in each round, so a connect restarted after a signal gets only the
            // time still left.
            const uint64_t left = *deadline > now ? *deadline - now : 0;
            // 2500000700 ns left become 2 s and 500000 us. With only 700 ns left both fields come
            // out as 0, the case raised to 1 us below.
            timeval tv{time_t(left / 1000000000ull), suseconds_t(left % 1000000000ull / 1000)};
            if (tv.tv_sec == 0 && tv.tv_usec == 0)
                tv.tv_usec = 1; // zero would mean no bound
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
                return errno;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0)
            break;
        if (errno == EINTR)
            continue;
        // An expired send time-out shows up as one of these errors rather than as ETIMEDOUT, hence
        // the translation.
        if (deadline && (errno == EAGAIN || errno == EINPROGRESS))
            return ETIMEDOUT;
        return errno;
    }
    if (deadline) {
        const timeval none{};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none)) != 0)
            return errno;
    }
    return 0;
}

} // namespace

int open(const char* path, int flags, mode_t mode)
{
    // Taken before any check, so that an open which fails early does not leave the one-shot
    // time-out armed for some later call.
    const Deadline deadline = takeDeadline(TIMEOUT_SEND | TIMEOUT_REPLY);
    if (path == nullptr)
        return int(failWith(EFAULT));
    struct stat st {};
    // A caller that refuses links gets no socket behind one either.
    const int found = (flags & O_NOFOLLOW) != 0 ? ::lstat(path, &st) : ::stat(path, &st);
    // A failed stat is no error yet: the path goes on to the ordinary open, which may create the
    // file or set the fitting errno. With O_NOFOLLOW a link is seen as a link, not as a socket,
    // and ends up there as well.
    if (found == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un addr{};
        socklen_t len = 0;
        if (!socketAddress(path, addr, len))
            return int(failWith(ENAMETOOLONG));
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            return -1;
        const int error = connectWithin(fd.get(), addr, len, deadline);
        if (error != 0)
            return int(failWith(error));
        // Overwrites the result for the path. The socket file and the connected descriptor have
        // different inodes, and findClient will compare with the descriptor's.
        if (::fstat(fd.get(), &st) != 0)
            return -1;
        auto c = std::make_shared<ClientSocket>();
        c->dev = st.st_dev;
        c->ino = st.st_ino;
        std::lock_guard<std::mutex> lock(gClientsMutex);
        const int result = fd.release();
        // Assignment replaces any stale entry left under this number by a descriptor that was
        // closed without going through close() here.
        gClients[result] = std::move(c);
        return result;
    }
    // The open itself never waits (a FIFO without its other end would hold the
    // caller for ever: a write-only open then fails with ENXIO); the descriptor
    // blocks afterwards as the caller asked.
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    // Only the O_NONBLOCK added above is taken off again; a caller that asked for it keeps it.
    if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            const int error = errno;
            ::close(fd);
            return int(failWith(error));
        }
    }
    return fd;
}

int close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(gClientsMutex);
        // Erased before the descriptor is closed. Once closed, the number can be handed out to
        // another thread's open(), whose new entry a later erase would remove.
        gClients.erase(fd);
    }
    // Linux releases the descriptor even when close is interrupted.
    if (::close(fd) < 0 && errno != EINTR)
        return -1;
    return 0;
}

ssize_t read(int fd, void* buf, size_t n)
{
    const Deadline deadline = takeDeadline(TIMEOUT_SEND | TIMEOUT_REPLY);
    auto c = findClient(fd);
    if (!c) {
        for (;;) {
            if (deadline && !waitFd(fd, POLLIN, deadline))
                return failWith(ETIMEDOUT);
            const ssize_t got = ::read(fd, buf, n);
            if (got >= 0 || errno != EINTR)
                return got;
        }
    }
    // Also held by devctl until its answer arrives, so a read waits for a running devctl and
    // cannot swallow that answer.
    std::lock_guard<std::mutex> lock(c->readMutex);
    // The socket is touched only when no data is held, so bytes received before the server closed
    // are delivered before end of file is reported.
    while (c->dataPos == c->data.size()) {
        rm::FrameHeader header{};
        std::vector<uint8_t> payload;
        const int error = readFrame(fd, *c, deadline, header, payload);
        if (error == ESRCH)
            return 0; // the server closed: end of file
        if (error != 0)
            return failWith(error);
        if (header.kind == rm::KIND_DATA)
            keepData(*c, payload);
        // A devctl answer nobody waits for (its caller timed out) is dropped.
    }
    // Returns what is there instead of waiting to fill the buffer: with 70 unread bytes and n =
    // 100 the result is 70.
    const size_t count = std::min(n, c->data.size() - c->dataPos);
    if (count > 0)
        std::memcpy(buf, c->data.data() + c->dataPos, count);
    c->dataPos += count;
    return ssize_t(count);
}

ssize_t write(int fd, const void* buf, size_t n)
{
    const Deadline deadline = takeDeadline(TIMEOUT_SEND | TIMEOUT_REPLY);
    auto c = findClient(fd);
    if (!c) {
        for (;;) {
            if (deadline && !waitFd(fd, POLLOUT, deadline))
                return failWith(ETIMEDOUT);
            const ssize_t put = ::write(fd, buf, n);
            if (put >= 0 || errno != EINTR)
                return put;
        }
    }
    std::lock_guard<std::mutex> lock(c->writeMutex);
    size_t done = 0;
    // The body runs at least once, so a zero-length write still sends one empty frame. The lock
    // covers all pieces, which keeps a long write from being mixed with another thread's.
    do {
        const size_t piece = std::min(n - done, RM_MAX_PAYLOAD);
        const rm::FrameHeader header{rm::FRAME_MAGIC, rm::KIND_WRITE, 0, 0, 0, uint32_t(piece)};
        const int error = writeFrame(fd, header, static_cast<const uint8_t*>(buf) + done, deadline);
        // Once earlier pieces have gone out, their byte count is returned and the error is not
        // reported by this call.
        if (error != 0)
            return done > 0 ? ssize_t(done) : failWith(error);
        done += piece;
    } while (done < n);
    return ssize_t(n);
}

int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info)
{
    const Deadline deadline = takeDeadline(TIMEOUT_SEND | TIMEOUT_REPLY);
    auto c = findClient(fd);
    // Errors are returned as the function's value here, not through errno as in read and write.
    if (!c)
        return ENOTTY;
    if (nbytes > RM_MAX_PAYLOAD || (nbytes > 0 && data == nullptr))
        return EINVAL;
    // Taken before the request is sent and kept until the answer is in, so requests and answers
    // pair up in order. The read mutex always comes before the write mutex; the reverse order
    // elsewhere could deadlock. The write mutex is let go before waiting, so other threads can
    // still write.
    std::lock_guard<std::mutex> readLock(c->readMutex);
    {
        std::lock_guard<std::mutex> writeLock(c->writeMutex);
        const rm::FrameHeader header{rm::FRAME_MAGIC, rm::KIND_DEVCTL, uint32_t(dcmd), 0, 0, uint32_t(nbytes)};
        const int error = writeFrame(fd, header, data, deadline);
        if (error != 0)
            return error;
    }
    for (;;) {
        rm::FrameHeader header{};
        std::vector<uint8_t> payload;
        const int error = readFrame(fd, *c, deadline, header, payload);
        if (error != 0)
            return error;
        // Data the server sent ahead of the answer is stored for the next read instead of being
        // lost.
        if (header.kind == rm::KIND_DATA) {
            keepData(*c, payload);
            continue;
        }
        // nbytes is the size of the request and also the room for the answer; a longer answer is
        // cut to it.
        if (nbytes > 0 && !payload.empty())
            std::memcpy(data, payload.data(), std::min(nbytes, payload.size()));
        if (info != nullptr)
            *info = header.info;
        return header.status;
    }
}

// ---------------------------------------------------------------- server side

struct ResourceManagerServer::Client {
    int id = 0;
    Fd fd;
    pid_t pid = -1;
    rm::FrameReader reader{rm::KIND_DEVCTL, rm::KIND_WRITE, RM_MAX_PAYLOAD};
};

ResourceManagerServer::ResourceManagerServer(IHandler& handler) : mHandler(handler)
{
    // Non-blocking, so that draining it in serveOnce cannot hang. A failure is not reported here
    // but by listen(), as EMFILE.
    mWakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ResourceManagerServer::~ResourceManagerServer()
{
    // Clients are dropped without onDisconnect calls; the handler hears nothing during
    // destruction.
    mClients.clear();
    // The file is unlinked only if this object did listen, so a server whose listen() failed
    // removes nobody else's socket.
    if (mListenFd.get() >= 0) {
        mListenFd.reset();
        ::unlink(mPath.c_str());
    }
}

bool ResourceManagerServer::listen(const std::string& path)
{
    sockaddr_un addr{};
    socklen_t len = 0;
    if (mListenFd.get() >= 0 || mWakeFd.get() < 0) {
        errno = mWakeFd.get() < 0 ? EMFILE : EBUSY;
        return false;
    }
    if (!socketAddress(path, addr, len)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Only a socket left behind by an earlier server is removed; a symbolic
    // link or any other file at the path is never followed nor replaced.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        if (::unlink(path.c_str()) != 0)
            return false;
    }
    // Non-blocking because acceptClients accepts until nothing is pending, and the last attempt
    // must fail rather than wait.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    // The socket file is created owner- and group-accessible from the start.
    const mode_t oldMask = ::umask(0117);
    // bind creates the file with 0777 less the mask bits, here 0660. The old mask is put back
    // whether or not bind worked.
    const int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::umask(oldMask);
    if (bound != 0 || ::listen(fd.get(), 64) != 0)
        return false;
    mListenFd.reset(fd.release());
    mPath = path;
    return true;
}

void ResourceManagerServer::stop()
{
    // The flag is set before the wake-up. The other way round, the loop could drain the event,
    // still see the flag clear and go back to sleep in poll.
    mStop = true;
    const uint64_t one = 1;
    (void)!::write(mWakeFd.get(), &one, sizeof(one));
}

bool ResourceManagerServer::run(int timeoutMs)
{
    bool ok = true;
    while (!mStop) {
        const int served = serveOnce(timeoutMs);
        if (served < 0) {
            ok = false;
            break;
        }
        // With a time-out, the first round that serves nothing ends the run successfully. With a
        // negative one, such a round comes from the wake-up and the loop just checks mStop again.
        if (served == 0 && timeoutMs >= 0)
            break;
    }
    // Cleared on leaving, so that run() can be called again after a stop().
    mStop = false;
    return ok;
}

int ResourceManagerServer::serveOnce(int timeoutMs)
{
    std::vector<pollfd> fds;
    // Client ids in the order of their poll entries: ids[i] belongs to fds[i + 2], behind the wake
    // and listening descriptors. Handlers may change mClients during the round, so ids are kept
    // rather than iterators.
    std::vector<int> ids;
    fds.push_back({mWakeFd.get(), POLLIN, 0});
    fds.push_back({mListenFd.get(), POLLIN, 0});
    for (auto& [id, c] : mClients) {
        fds.push_back({c->fd.get(), POLLIN, 0});
        ids.push_back(id);
    }
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    int served = 0;
    if (fds[0].revents != 0) {
        uint64_t count;
        (void)!::read(mWakeFd.get(), &count, sizeof(count));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // Any event counts, including hang-up and error, because the recv in readClient is what
        // finds out that a peer has gone. An id dropped earlier in the round is simply not found
        // there.
        if (fds[i + 2].revents != 0) {
            readClient(ids[i]);
            ++served;
        }
    }
    if (fds[1].revents != 0) {
        acceptClients();
        ++served;
    }
    // Two ready clients and a pending connection give 3; a wake-up alone gives 0, like a time-out.
    return served;
}

void ResourceManagerServer::acceptClients()
{
    int pid = -1;
    for (int fd; (fd = acceptPeer(mListenFd.get(), pid)) >= 0;) {
        auto c = std::make_unique<Client>();
        c->fd.reset(fd);
        c->pid = pid;
        c->id = mNextClient++;
        const int id = c->id;
        mClients[id] = std::move(c);
        // Called after the client is in the map, so the handler can already send to it or
        // disconnect it.
        mHandler.onConnect(id);
    }
}

void ResourceManagerServer::readClient(int client)
{
    auto it = mClients.find(client);
    if (it == mClients.end())
        return;
    Client& c = *it->second;
    std::vector<uint8_t> chunk(READ_CHUNK);
    ssize_t n;
    do {
        // One chunk per round, so a busy client cannot keep the others waiting; poll reports the
        // rest again next time.
        n = ::recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n <= 0) {
        disconnect(client);
        return;
    }
    c.reader.append(chunk.data(), size_t(n));
    for (;;) {
        // The handler may drop this client (or others) from inside a call.
        auto again = mClients.find(client);
        if (again == mClients.end())
            return;
        Client& cc = *again->second;
        rm::FrameHeader header{};
        std::vector<uint8_t> payload;
        const auto result = cc.reader.next(header, payload);
        if (result == rm::FrameReader::Result::NeedMore)
            return;
        if (result == rm::FrameReader::Result::Bad) {
            disconnect(client);
            return;
        }
        if (header.kind == rm::KIND_WRITE) {
            mHandler.onWrite(client, payload.data(), payload.size());
            continue;
        }
        int info = 0;
        // The payload goes in as the request, and whatever the handler leaves in it is sent back
        // as the answer.
        const int status = mHandler.onDevctl(client, header.command, payload, info);
        // Looked up again because the handler may have disconnected this client, which would leave
        // cc dangling.
        auto still = mClients.find(client);
        if (still == mClients.end())
            return;
        const size_t size = std::min(payload.size(), RM_MAX_PAYLOAD);
        // After a failed send the loop goes round once more, no longer finds the client and
        // returns.
        if (!sendFrame(*still->second, rm::KIND_DEVCTL_ANSWER, status, info, payload.data(), size))
            disconnect(client);
    }
}

bool ResourceManagerServer::sendFrame(Client& c, uint32_t kind, int32_t status, int32_t info, const void* data,
                                      size_t size)
{
    const rm::FrameHeader header{rm::FRAME_MAGIC, kind, 0, status, info, uint32_t(size)};
    // Each frame gets its own 5 s, and the caller is held meanwhile: three frames to a slow peer
    // can take up to 15 s.
    return writeFrame(c.fd.get(), header, data, Deadline(clockNs() + STALLED_PEER_NS)) == 0;
}

bool ResourceManagerServer::sendData(int client, const void* data, size_t size)
{
    auto it = mClients.find(client);
    if (it == mClients.end())
        return false;
    size_t done = 0;
    do {
        const size_t piece = std::min(size - done, RM_MAX_PAYLOAD);
        // The iterator stays valid across pieces because sendFrame calls no handler. On failure
        // onDisconnect runs before false is returned, so a handler calling sendData must expect
        // that nested call.
        if (!sendFrame(*it->second, rm::KIND_DATA, 0, 0, static_cast<const uint8_t*>(data) + done, piece)) {
            disconnect(client);
            return false;
        }
        done += piece;
    } while (done < size);
    return true;
}

void ResourceManagerServer::disconnect(int client)
{
    auto it = mClients.find(client);
    if (it == mClients.end())
        return;
    // Erased before the handler is told, so a disconnect from inside onDisconnect finds nothing
    // and returns, and the handler hears of each client once.
    mClients.erase(it);
    mHandler.onDisconnect(client);
}

pid_t ResourceManagerServer::clientPid(int client) const
{
    auto it = mClients.find(client);
    return it == mClients.end() ? -1 : it->second->pid;
}

size_t ResourceManagerServer::clientCount() const
{
    return mClients.size();
}

} // namespace qnx
