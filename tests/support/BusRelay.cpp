/*
 * Forwards traffic on one thread that polls the wake pipe, the listening socket and both sockets
 * of each pair, so the pairs and their buffers need no lock. Client bytes go from unread through
 * take() into toDaemon; daemon bytes go straight into toClient, and both are sent as the sockets
 * accept them. Other threads reach the relay thread through the watch settings under mLock, two
 * atomics and the wake pipe, where a 1 releases held calls and a 0 ends the loop.
 */
#include "tests/support/BusRelay.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// Twelve bytes of fixed values, then the 32-bit length of the header field array at offset 12.
constexpr std::size_t kFixedHeader = 16;
constexpr unsigned char kMethodCall = 1;
constexpr unsigned char kFieldMember = 3;
constexpr unsigned char kFieldSignature = 8;

bool fillAddress(sockaddr_un& address, std::string const& path)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that a zero from the memset is left to end it.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Rounds at up to a multiple of to: align(77, 8) is 80, and align(80, 8) stays 80.
std::size_t align(std::size_t at, std::size_t to)
{
    return (at + to - 1) / to * to;
}

// One message of a client's stream, read as far as a watched call needs: its type, member
// and, when its body begins with a string, that string.
class MessageView {
public:
    // Keeps a reference, so the string must outlive the view. Callers pass at least kFixedHeader
    // bytes, which the reads at fixed offsets need.
    explicit MessageView(std::string const& bytes) : mBytes(bytes), mLittle(bytes[0] == 'l') {}

    // The whole message's length, 0 when the header is not one.
    std::size_t length() const
    {
        if (mBytes[0] != 'l' && mBytes[0] != 'B') {
            return 0;
        }
        // The field array is padded to 8 before the body, whose length is at offset 4. With 61
        // bytes of fields and a body of 10, that is 16 + 61 = 77, padded to 80, and 90 in all.
        return align(kFixedHeader + u32(12), 8) + u32(4);
    }

    bool isCall(std::string const& member, std::string const& firstArgument) const
    {
        if (static_cast<unsigned char>(mBytes[1]) != kMethodCall) {
            return false;
        }
        std::string name;
        std::string signature;
        // The end of the fields without their padding; the body starts at the next multiple of 8.
        std::size_t const end = kFixedHeader + u32(12);
        std::size_t at = kFixedHeader;
        while (at < end && end <= mBytes.size()) {
            // Each field starts on a multiple of 8 with its code, then a type signature: a length
            // byte, the letters and a zero. A member field "Hello" at 16 has its value at 20: the
            // length 5 there, the text from 24, the zero at 29. The next field then starts at 32.
            at = align(at, 8);
            if (at + 3 > end) {
                return false;
            }
            unsigned char const code = static_cast<unsigned char>(mBytes[at]);
            std::size_t const typeLength = static_cast<unsigned char>(mBytes[at + 1]);
            char const type = mBytes[at + 2];
            at += 2 + typeLength + 1;
            std::string value;
            if (at >= end) {
                return false;
            }
            if (type == 's' || type == 'o') {
                at = align(at, 4);
                value = mBytes.substr(at + 4, u32(at));
                at += 4 + value.size() + 1;
            } else if (type == 'g') {
                // A signature value has a single length byte and needs no alignment, unlike the
                // 4-byte length of a string.
                value = mBytes.substr(at + 1, static_cast<unsigned char>(mBytes[at]));
                at += 1 + value.size() + 1;
            } else {
                at = align(at, 4) + 4; // the serial and fd-count fields
            }
            if (code == kFieldMember) {
                name = value;
            } else if (code == kFieldSignature) {
                signature = value;
            }
        }
        if (name != member) {
            return false;
        }
        if (firstArgument.empty()) {
            return true;
        }
        // Only the first letter counts: a call with signature "su" can match, while one without a
        // body or with another first type cannot.
        if (signature.empty() || signature[0] != 's') {
            return false;
        }
        std::size_t const body = align(end, 8);
        if (body + 4 > mBytes.size()) {
            return false;
        }
        return mBytes.substr(body + 4, u32(body)) == firstArgument;
    }

private:
    std::size_t u32(std::size_t at) const
    {
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over
        // the higher ones. The bytes 10 01 00 00 (hex) give 272 in little-endian order.
        auto const b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(mBytes[at + i])); };
        return mLittle ? (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) : (b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24);
    }

    std::string const& mBytes;
    bool const mLittle;
};

} // namespace

// One client and its connection to the daemon.
struct RelayPair {
    int client = -1;
    int daemon = -1;
    std::string toDaemon;
    std::string toClient;
    // What the client sent and the relay has not looked at yet (part of a line or message).
    std::string unread;
    // The client has ended its authentication: messages follow.
    bool begun = false;
    // The first unread message is a watched call held back (counted already).
    bool held = false;
    // The stream is not read as messages (it held something else): it is passed on as it is.
    bool raw = false;

    ~RelayPair()
    {
        ::close(client);
        ::close(daemon);
    }

    // Passes on what is whole of the client's stream, telling the relay of each watched call
    // before the call is passed on.
    void take(BusRelay& relay)
    {
        // Authentication is made of text lines, each passed on once its line end has come. Bytes
        // that arrived in the same read after BEGIN stay in unread for the message loop below.
        while (!begun) {
            std::size_t const end = unread.find("\r\n");
            if (end == std::string::npos) {
                return;
            }
            std::string const line = unread.substr(0, end);
            toDaemon += unread.substr(0, end + 2);
            unread.erase(0, end + 2);
            begun = line == "BEGIN";
        }
        // The length can be worked out only from a full fixed header, so fewer bytes wait for the
        // next read. While a call is held the client's bytes still pile up in unread.
        while (!held && !unread.empty() && (raw || unread.size() >= kFixedHeader)) {
            std::size_t const length = raw ? 0 : MessageView(unread).length();
            if (length == 0) {
                // Not a message: passed on as it is, and so is everything after it.
                raw = true;
                toDaemon += unread;
                unread.clear();
                return;
            }
            if (unread.size() < length) {
                return;
            }
            std::string const message = unread.substr(0, length);
            // A call that was held has been counted and its action has run; looking at it again
            // would count it twice.
            if (!released) {
                bool watched = false;
                {
                    // The guard ends before sawWatched(), which takes mLock itself: the mutex is
                    // not recursive.
                    std::lock_guard<std::mutex> guard(relay.mLock);
                    watched =
                        !relay.mMember.empty() && MessageView(message).isCall(relay.mMember, relay.mFirstArgument);
                }
                if (watched) {
                    relay.sawWatched();
                    // Read after the action has run, so an action that calls holdNextWatched()
                    // holds this very call. The exchange uses the request up, and the message
                    // stays at the front of unread.
                    if (relay.mHoldNext.exchange(false)) {
                        held = true;
                        return;
                    }
                }
            }
            released = false;
            toDaemon += message;
            unread.erase(0, length);
        }
    }

    // Passes on the held call and what came after it.
    void release(BusRelay& relay)
    {
        if (held) {
            held = false;
            released = true;
            take(relay);
        }
    }

private:
    // The first unread message was held and is passed on without being looked at again.
    bool released = false;
};

// Any early return leaves mAddress empty, which is how ok() reports failure; the destructor cleans
// up whatever was made until then.
BusRelay::BusRelay(std::string const& daemonAddress)
{
    std::string const key = "unix:path=";
    if (daemonAddress.compare(0, key.size(), key) != 0) {
        return;
    }
    // For "unix:path=/tmp/x,guid=ab" the comma is at 16 and the key has 10 characters, so 6 are
    // taken: "/tmp/x". Without a comma the count is larger than the rest, and substr takes all of
    // it.
    mDaemonPath = daemonAddress.substr(key.size(), daemonAddress.find(',') - key.size());
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/radiomux-relay-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return;
    }
    mDirectory = pattern;
    std::string const path = mDirectory + "/bus";
    sockaddr_un address;
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListen < 0 || !fillAddress(address, path) ||
        ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(mListen, 8) != 0 ||
        ::pipe2(mWake, O_CLOEXEC) != 0) {
        return;
    }
    // Started last, since run() uses mDaemonPath, mListen and mWake without a lock. It does not
    // read mAddress, which is set afterwards.
    mThread = std::thread([this] { run(); });
    mAddress = "unix:path=" + path;
}

BusRelay::~BusRelay()
{
    // The thread must have ended before the descriptors it polls are closed.
    if (mThread.joinable()) {
        char const stop = 0;
        (void)!::write(mWake[1], &stop, 1);
        mThread.join();
    }
    for (int fd : {mListen, mWake[0], mWake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!mDirectory.empty()) {
        ::unlink((mDirectory + "/bus").c_str());
        ::rmdir(mDirectory.c_str());
    }
}

// Replaces the earlier watch, but the count in mWatched goes on from where it was.
void BusRelay::watchCall(std::string const& member, std::string const& firstArgument, std::function<void(int)> action)
{
    std::lock_guard<std::mutex> guard(mLock);
    mMember = member;
    mFirstArgument = firstArgument;
    mAction = std::move(action);
}

// Only wakes the relay thread, which then releases the held calls of all clients; the call may not
// have been passed on yet when this returns.
void BusRelay::release()
{
    char const release = 1;
    (void)!::write(mWake[1], &release, 1);
}

void BusRelay::sawWatched()
{
    int const count = ++mWatched;
    std::function<void(int)> action;
    {
        // The action is copied and run without the lock, so it may call watchCall() itself. No
        // client's traffic moves until it returns.
        std::lock_guard<std::mutex> guard(mLock);
        action = mAction;
    }
    if (action) {
        action(count);
    }
}

void BusRelay::run()
{
    // A list builds each pair in place and never copies it. The destructor closes both sockets, so
    // a copy that went away would close them under the remaining pair.
    std::list<RelayPair> pairs;
    for (;;) {
        std::vector<pollfd> fds = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}};
        for (RelayPair const& pair : pairs) {
            // POLLOUT is asked for only while bytes are waiting: an idle socket is nearly always
            // writable, and poll would return at once each time.
            fds.push_back({pair.client, static_cast<short>(POLLIN | (pair.toClient.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({pair.daemon, static_cast<short>(POLLIN | (pair.toDaemon.empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            char wake = 0;
            // One byte is taken per pass, so further ones wake the next poll. Returning destroys
            // the pairs and so closes their connections.
            if (::read(mWake[0], &wake, 1) != 1 || wake == 0) {
                return;
            }
            for (RelayPair& pair : pairs) {
                pair.release(*this);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            int const client = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            int const daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address;
            if (client >= 0 && daemon >= 0 && fillAddress(address, mDaemonPath) &&
                ::connect(daemon, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                // Set only after connecting: a non-blocking connect on a Unix socket fails with
                // EAGAIN when the daemon's backlog is full, instead of waiting.
                setNonBlocking(daemon);
                pairs.emplace_back();
                pairs.back().client = client;
                pairs.back().daemon = daemon;
            } else {
                for (int fd : {client, daemon}) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            }
        }
        // Entries 0 and 1 are the pipe and the listener, then come two for each pair in list
        // order. New pairs go to the end, so the earlier positions still fit.
        std::size_t index = 2;
        for (auto pair = pairs.begin(); pair != pairs.end();) {
            // A pair accepted in this pass was not polled yet.
            bool const polled = index < fds.size();
            pollfd const client = polled ? fds[index] : pollfd{};
            pollfd const daemon = polled ? fds[index + 1] : pollfd{};
            index += 2;
            bool open = true;
            char buffer[65536];
            if (polled && (client.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t const n = ::recv(pair->client, buffer, sizeof(buffer), 0);
                // A result of 0 means that the peer has closed, which ends the pair; EAGAIN only
                // means that nothing was there.
                open = n > 0 || (n < 0 && errno == EAGAIN);
                if (n > 0) {
                    pair->unread.append(buffer, static_cast<std::size_t>(n));
                    pair->take(*this);
                }
            }
            if (open && polled && (daemon.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t const n = ::recv(pair->daemon, buffer, sizeof(buffer), 0);
                open = n > 0 || (n < 0 && errno == EAGAIN);
                if (n > 0) {
                    pair->toClient.append(buffer, static_cast<std::size_t>(n));
                }
            }
            for (auto const& out :
                 {std::make_pair(pair->daemon, &pair->toDaemon), std::make_pair(pair->client, &pair->toClient)}) {
                if (open && !out.second->empty()) {
                    // Tried at once, without waiting for POLLOUT. What the socket does not take
                    // stays in the buffer for a later pass, and MSG_NOSIGNAL turns a closed peer
                    // into an error instead of SIGPIPE.
                    ssize_t const n = ::send(out.first, out.second->data(), out.second->size(), MSG_NOSIGNAL);
                    open = n >= 0 || errno == EAGAIN;
                    if (n > 0) {
                        out.second->erase(0, static_cast<std::size_t>(n));
                    }
                }
            }
            pair = open ? std::next(pair) : pairs.erase(pair);
        }
    }
}

} // namespace testsupport
