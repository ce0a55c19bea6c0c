/*
 * Wraps one IPv4 stream socket for listening, connecting and whole-buffer transfer. A server goes
 * through create(), select() and accept(), a client through connect(); both then use recv() and
 * the send functions, which loop until everything is moved or the transfer fails. The descriptor
 * in mSocket is the state the methods share, with -1 meaning none. Addresses and ports cross the
 * interface in host byte order and are converted here. Failure details stay in errno.
 */
#include "xrb/CXRBTCPSocket.h"

#include "framework/VQOperatingSystem.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

sockaddr_in makeAddress(unsigned int address, int port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Splits ms into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of 0 means no
// time-out to the socket layer, so calls then block without limit.
void setTimeout(int fd, int option, unsigned int ms)
{
    if (fd == -1) {
        return;
    }
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Waits until fd takes more bytes; false once the deadline has passed.
bool waitWritable(int fd, unsigned long long deadlineNs)
{
    // Each pass recomputes the time left, so interrupted or early-ending polls do not extend the
    // deadline.
    for (;;) {
        const unsigned long long now = VQOperatingSystem::getMonotonicTime();
        if (now >= deadlineNs) {
            errno = ETIMEDOUT;
            return false;
        }
        // Rounded up to whole milliseconds: 400000 ns left gives 1, where rounding down would give
        // 0 and make the loop spin until the deadline.
        const unsigned long long leftMs = (deadlineNs - now + 999999ULL) / 1000000ULL;
        pollfd p = {fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(leftMs < 0x7FFFFFFFULL ? leftMs : 0x7FFFFFFFULL));
        // An error or hang-up on the descriptor also counts as ready; the caller's next send then
        // reports it.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool localAddress(int fd, sockaddr_in& sa)
{
    socklen_t len = sizeof(sa);
    return fd != -1 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET;
}

bool peerAddress(int fd, sockaddr_in& sa)
{
    socklen_t len = sizeof(sa);
    return fd != -1 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET;
}

} // namespace

bool CXRBTCPSocket::create(int port, unsigned int address)
{
    // A descriptor held before belongs to its copies too: never closed implicitly.
    mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket == -1) {
        return false;
    }
    // Only a fixed port needs address reuse, so that a restarted server can bind while old
    // connections linger in TIME_WAIT. Any port below 1 is bound as 0, which lets the system
    // choose a free one; getLocalPort() tells which.
    if (port >= 1) {
        const int on = 1;
        (void)::setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    const sockaddr_in sa = makeAddress(address, port >= 1 ? port : 0);
    if (::bind(mSocket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(mSocket, 1024) != 0) {
        close();
    }
    return isValid();
}

bool CXRBTCPSocket::connect(unsigned int address, int port)
{
    mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket == -1) {
        return false;
    }
    const sockaddr_in sa = makeAddress(address, port);
    int rc;
    do {
        rc = ::connect(mSocket, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close();
    }
    return isValid();
}

bool CXRBTCPSocket::accept(CXRBTCPSocket& out)
{
    int fd;
    do {
        fd = ::accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    // Overwrites whatever descriptor out held, without closing it; after a failed accept out holds
    // -1.
    out.mSocket = fd;
    return out.isValid();
}

// Returns the lowest index that is ready, -2 when the time ran out or a signal interrupted the
// wait, and -1 on error. A negative timeoutMs waits without limit. Entries whose descriptor is -1
// are ignored by poll and are never reported.
int CXRBTCPSocket::select(const CXRBTCPSocket* list, unsigned int count, int timeoutMs)
{
    if (count > MAX_SELECT_SOCKETS || (count > 0 && list == nullptr)) {
        return -1;
    }
    // poll rather than a 256-bit descriptor set: descriptors of 256 and more work too.
    std::vector<pollfd> fds(count);
    for (unsigned int i = 0; i < count; ++i) {
        fds[i].fd = list[i].mSocket;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    const int rc = ::poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    if (rc == 0) {
        return -2;
    }
    if (rc < 0) {
        return errno == EINTR ? -2 : -1;
    }
    // Checked over the whole list first, so one invalid descriptor fails the call even if an
    // earlier socket is readable.
    for (unsigned int i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLNVAL) != 0) {
            return -1; // a closed descriptor in the list, as the descriptor-set wait reports it
        }
    }
    for (unsigned int i = 0; i < count; ++i) {
        // End of stream and errors read as readable, so the reader sees them.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Returns n only once all n bytes have arrived: for n = 10, a read of 4 is followed by a request
// for the other 6. An end of stream gives -3 even after part of the data, and other failures, an
// expired receive time-out included, give -1.
int CXRBTCPSocket::recv(void* buffer, int n)
{
    if (buffer == nullptr || n < 1) {
        return 0;
    }
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        const ssize_t r = ::recv(mSocket, p + got, static_cast<size_t>(n - got), 0);
        if (r == 0) {
            return -3;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        got += static_cast<int>(r);
    }
    return n;
}

int CXRBTCPSocket::send(const void* buffer, int n)
{
    if (buffer == nullptr || n < 1) {
        return 0;
    }
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL: a vanished peer is a failed send, not a SIGPIPE for the process.
        const ssize_t r = ::send(mSocket, p + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes already sent are not reported, so after -1 the caller cannot tell where the
            // stream stopped.
            return -1;
        }
        sent += static_cast<int>(r);
    }
    return n;
}

// Drops the written bytes from the front of the list and returns how many parts remain. With
// lengths 8, 20, 100 and written = 30, the first two are skipped, the third starts 2 bytes later
// with length 98, and 1 is returned. The entries are modified in place, so the array must be the
// caller's own copy.
int xrbAdvanceParts(iovec*& parts, int count, std::size_t written)
{
    while (count > 0 && written >= parts->iov_len) {
        written -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0 && written > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + written;
        parts->iov_len -= written;
    }
    // Parts of length 0 left at the front carry nothing to write.
    while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
    }
    return count;
}

int CXRBTCPSocket::send(const iovec* parts, int count)
{
    // The largest value stands for no deadline, which makes sendUntil() use blocking sends.
    return sendUntil(parts, count, ~0ULL);
}

// Returns the bytes written; unlike the plain buffer send(), a failure shows as a count below the
// total, not as -1. The deadline is consulted only when the socket takes no more bytes.
int CXRBTCPSocket::sendUntil(const iovec* parts, int count, unsigned long long deadlineNs)
{
    if (parts == nullptr || count < 1) {
        return 0;
    }
    const bool bounded = deadlineNs != ~0ULL;
    // Small part lists (every fragment has at most three) stay on the stack.
    iovec small[4];
    std::vector<iovec> large;
    // Points at a private copy, because xrbAdvanceParts() edits the entries and the caller's list
    // is const.
    iovec* rest = small;
    if (count > 4) {
        large.assign(parts, parts + count);
        rest = large.data();
    } else {
        std::copy(parts, parts + count, small);
    }
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += rest[i].iov_len;
    }
    int left = count;
    std::size_t written = 0;
    // The comparison with total ends the loop at once when all parts are empty.
    while (left > 0 && written < total) {
        msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = rest;
        msg.msg_iovlen = static_cast<size_t>(left);
        // With a deadline the call must not block by itself; a full socket gives EAGAIN and
        // waitWritable() does the waiting.
        const ssize_t r = ::sendmsg(mSocket, &msg, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(mSocket, deadlineNs)) {
                continue;
            }
            return static_cast<int>(written);
        }
        written += static_cast<std::size_t>(r);
        left = xrbAdvanceParts(rest, left, static_cast<std::size_t>(r));
    }
    return static_cast<int>(written);
}

bool CXRBTCPSocket::getPeerName(char* text, int size, unsigned short* port)
{
    sockaddr_in sa;
    if (!peerAddress(mSocket, sa)) {
        return false;
    }
    if (text != nullptr && size > 0) {
        char dotted[INET_ADDRSTRLEN] = {0};
        (void)::inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof(dotted));
        // Always terminated within the caller's size.
        std::strncpy(text, dotted, static_cast<size_t>(size) - 1);
        text[size - 1] = '\0';
    }
    if (port != nullptr) {
        *port = ntohs(sa.sin_port);
    }
    return true;
}

bool CXRBTCPSocket::getPeerAddress(unsigned int& address) const
{
    sockaddr_in sa;
    if (!peerAddress(mSocket, sa)) {
        return false;
    }
    address = ntohl(sa.sin_addr.s_addr);
    return true;
}

// Gives the local IPv4 address the socket is bound to; address is left untouched on failure.
bool CXRBTCPSocket::getLocalName(unsigned int& address) const
{
    sockaddr_in sa;
    if (!localAddress(mSocket, sa)) {
        return false;
    }
    address = ntohl(sa.sin_addr.s_addr);
    return true;
}

int CXRBTCPSocket::getLocalPort()
{
    sockaddr_in sa;
    if (!localAddress(mSocket, sa)) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

void CXRBTCPSocket::setSendTimeout(unsigned int ms)
{
    setTimeout(mSocket, SO_SNDTIMEO, ms);
}

void CXRBTCPSocket::setRecvTimeout(unsigned int ms)
{
    setTimeout(mSocket, SO_RCVTIMEO, ms);
}

void CXRBTCPSocket::setNoDelay(bool on)
{
    if (mSocket == -1) {
        return;
    }
    // Switching this on disables Nagle's algorithm, so small messages go out without waiting for
    // earlier data to be acknowledged.
    const int value = on ? 1 : 0;
    (void)::setsockopt(mSocket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
}

void CXRBTCPSocket::close()
{
    if (mSocket != -1) {
        (void)::close(mSocket);
        // Makes a second close() on this object do nothing; copies keep the old number and must
        // not use it afterwards.
        mSocket = -1;
    }
}

// Ends both directions but keeps the descriptor, so a thread blocked in recv() wakes with an end
// of stream while the number cannot be reused yet. close() is still needed afterwards.
void CXRBTCPSocket::shutdown()
{
    if (mSocket != -1) {
        (void)::shutdown(mSocket, SHUT_RDWR);
    }
}

int CXRBTCPSocket::getLastError()
{
    // errno belongs to the calling thread and later calls may change it, so read it right after
    // the failure.
    return errno;
}
