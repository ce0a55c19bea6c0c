/*
 * Serves a local socket on which each line is a JSON command and gets one JSON line back. open()
 * prepares the socket and a wake pipe and then starts the thread; run() polls, gathers bytes per
 * client and passes complete lines to handle(), which drives the tuner, its recorder and its
 * faults. One thread does all of this, so commands of all clients run one after another, and a
 * waiting "await" delays the rest. close() wakes the thread, joins it and then releases the
 * descriptors.
 */
#include "tools/dabsim/DabsimControl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace dabsim {

namespace {

// A line longer than this is refused and its connection closed.
const size_t MAX_LINE = 1u << 20;
// The longest an "await" may hold the control thread.
const unsigned int MAX_AWAIT_MS = 60000;

// Built through the stream because reasons contain quotes, as in no "cmd", which plain
// concatenation would leave unescaped.
std::string failure(const std::string& reason)
{
    CJSONOStream o;
    o << JSONToken::BEGIN_OBJECT << "ok" << JSONToken::COLON << false << JSONToken::COMMA << "error" << JSONToken::COLON
      << CVQString(reason.c_str()) << JSONToken::END_OBJECT;
    return text(o);
}

const std::string OK = "{\"ok\":true}";

// Reads a string member; false when it is missing or no string.
bool stringMember(const std::vector<Member>& members, const char* name, std::string& out)
{
    const std::string* value = findMember(members, name);
    CVQString s;
    if (value == nullptr || !parseAll(*value, s)) {
        return false;
    }
    out = s.c_str();
    return true;
}

bool numberMember(const std::vector<Member>& members, const char* name, unsigned int& out)
{
    const std::string* value = findMember(members, name);
    return value != nullptr && parseAll(*value, out);
}

// The optional "timeoutMs" of an await, left as given when absent; false when out of bounds.
bool awaitTimeout(const std::vector<Member>& members, unsigned int& timeoutMs)
{
    // An absent member passes without touching the default. A value over the limit has already
    // been stored when the result is false, so callers must not use it then.
    return findMember(members, "timeoutMs") == nullptr ||
           (numberMember(members, "timeoutMs", timeoutMs) && timeoutMs <= MAX_AWAIT_MS);
}

} // namespace

ControlServer::~ControlServer()
{
    close();
}

bool ControlServer::open(const std::string& path)
{
    sockaddr_un address{};
    // The size must stay below that of sun_path, since the copy brings no terminator and relies on
    // a zero byte left from the initialisation. With the 108 bytes of Linux the longest path is
    // 107.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) {
        return false;
    }
    // The socket is created private: only its owner may drive the device.
    const mode_t old = ::umask(0077);
    // The file gets its mode during bind: 0777 less 0077 leaves 0700. The mask belongs to the
    // whole process, so it is put back straight afterwards.
    const int bound = ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    (void)::umask(old);
    if (bound != 0 || ::listen(mListen, 8) != 0 || ::pipe2(mWake, O_CLOEXEC) != 0) {
        // Saved because unlink and close may overwrite the errno that the caller is to see.
        const int saved = errno;
        // The path is removed only if this call bound it; after a failed bind an existing file
        // there is not ours.
        if (bound == 0) {
            (void)::unlink(path.c_str());
        }
        ::close(mListen);
        mListen = -1;
        errno = saved;
        return false;
    }
    mPath = path;
    // Started last, since run() reads mListen and mWake without a lock and needs both complete.
    mThread = std::thread([this] { run(); });
    return true;
}

void ControlServer::close()
{
    // The byte ends the poll in run(). The join must come before the descriptors are closed,
    // because the thread still uses them, and it also waits for commands in progress, including an
    // "await" that has not timed out.
    if (mThread.joinable()) {
        const char stop = 1;
        (void)::write(mWake[1], &stop, 1);
        mThread.join();
    }
    // Resetting to -1, like clearing mPath below, makes a second close() harmless; the destructor
    // relies on that after an explicit one.
    for (int& fd : {std::ref(mListen), std::ref(mWake[0]), std::ref(mWake[1])}) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (!mPath.empty()) {
        (void)::unlink(mPath.c_str());
        mPath.clear();
    }
}

void ControlServer::run()
{
    std::map<int, std::string> clients; // fd -> bytes of the line not yet complete
    for (;;) {
        // Rebuilt each round, with the wake pipe at 0, the listener at 1 and the clients from 2
        // on. A client accepted in this round is therefore first polled in the next.
        std::vector<pollfd> fds = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}};
        for (const auto& c : clients) {
            fds.push_back({c.first, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Tested before any other work, so a stop request wins over waiting clients and new
        // connections.
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients[fd] = std::string();
            }
        }
        // Walks fds and not the map, so erasing a client inside the loop is allowed.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const int fd = fds[i].fd;
            char buf[4096];
            // A hang-up or socket error also sets revents; the read then returns 0 or less and the
            // client is dropped.
            const ssize_t n = ::read(fd, buf, sizeof buf);
            std::string& pending = clients[fd];
            bool drop = n <= 0;
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t end;
                // A read may end in mid-line or bring several lines. {"cmd":"pi followed by ng"}
                // and a newline is handled as one command, while two complete lines are answered
                // in order.
                while ((end = pending.find('\n')) != std::string::npos) {
                    const std::string answer = handle(pending.substr(0, end)) + "\n";
                    pending.erase(0, end + 1);
                    size_t sent = 0;
                    while (sent < answer.size()) {
                        // send may take only part of the answer, hence the loop. MSG_NOSIGNAL
                        // turns a client that has gone into an error return, where SIGPIPE would
                        // by default end the process.
                        const ssize_t w = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                        if (w <= 0) {
                            drop = true;
                            break;
                        }
                        sent += static_cast<size_t>(w);
                    }
                }
                // Measured after the complete lines were removed, so what counts is the unfinished
                // rest, which could otherwise grow without limit.
                drop = drop || pending.size() > MAX_LINE;
            }
            if (drop) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    // Client descriptors are known only to this function; the listener and the pipe are left to
    // close().
    for (const auto& c : clients) {
        ::close(c.first);
    }
}

// Checks run from general to specific: commands without an interface first, then the interface,
// then its id. As a result, an unknown command that names no interface is answered with the
// interface error, not with the one for "cmd".
std::string ControlServer::handle(const std::string& line)
{
    std::vector<Member> members;
    if (!readMembers(line, members)) {
        return failure("the line is no JSON object");
    }
    std::string cmd;
    if (!stringMember(members, "cmd", cmd)) {
        return failure("no \"cmd\"");
    }
    if (cmd == "ping") {
        return OK;
    }
    if (cmd == "received") {
        // The recorder's text is inserted as raw JSON, not as a quoted string.
        return "{\"ok\":true,\"received\":" + mTuner.recorder().take() + "}";
    }
    if (cmd == "stations") {
        const std::string* band = findMember(members, "band");
        Band parsed;
        std::string error;
        if (band == nullptr || !parseBand(*band, parsed, error)) {
            return failure("bad \"band\": " + error);
        }
        // The table is parsed completely before the tuner sees it. An empty result means success
        // here and for the other tuner calls that return a text; otherwise the text is the reason.
        const std::string result = mTuner.loadBand(parsed);
        return result.empty() ? OK : failure(result);
    }
    if (cmd == "quality") {
        unsigned int sid = 0;
        const std::string* quality = findMember(members, "quality");
        TVQVector<unsigned int> values;
        if (!numberMember(members, "sid", sid) || quality == nullptr || !parseAll(*quality, values)) {
            return failure("\"quality\" takes \"sid\" and \"quality\" (array of numbers)");
        }
        std::vector<unsigned int> list;
        for (int i = 0; i < values.getSize(); ++i) {
            list.push_back(*values.get(i));
        }
        const std::string result = mTuner.setQuality(sid, list);
        return result.empty() ? OK : failure(result);
    }
    // Must stand before the interface lookup, which would refuse it. An "await" with just one of
    // the two names goes on to the lookups below and fails there.
    if (cmd == "await" && findMember(members, "interface") == nullptr && findMember(members, "id") == nullptr) {
        // Any message at all: a reader whose condition names no id waits here instead of asking again.
        unsigned int timeoutMs = 5000;
        if (!awaitTimeout(members, timeoutMs)) {
            return failure("\"timeoutMs\" takes 0 to " + std::to_string(MAX_AWAIT_MS));
        }
        std::string received;
        uint64_t atNs = 0;
        if (!mTuner.recorder().awaitAny(timeoutMs, received, atNs)) {
            return failure("nothing received within " + std::to_string(timeoutMs) + " ms");
        }
        return "{\"ok\":true,\"atNs\":" + std::to_string(atNs) + ",\"received\":" + received + "}";
    }
    if (cmd == "config") {
        unsigned int delay = 0;
        if (!numberMember(members, "tuneDelayMs", delay)) {
            return failure("\"config\" takes \"tuneDelayMs\"");
        }
        mTuner.setTuneDelay(delay);
        return OK;
    }
    // The remaining commands name an interface.
    std::string key;
    const InterfaceInfo* info = nullptr;
    // The lookup runs only when the member was read, and from here on info is not null. The id
    // below is handled in the same way.
    if (!stringMember(members, "interface", key) || (info = findInterface(key)) == nullptr) {
        return failure("unknown \"interface\"");
    }
    if (cmd == "unregister" || cmd == "register") {
        const std::string result =
            cmd == "unregister" ? mTuner.unregisterInterface(*info) : mTuner.registerInterface(*info);
        return result.empty() ? OK : failure(result);
    }
    std::string idName;
    const IdInfo* id = nullptr;
    if (!stringMember(members, "id", idName) || (id = info->find(idName)) == nullptr) {
        return failure("unknown \"id\" of " + key);
    }
    if (cmd == "await") {
        // Bounded, since every other command waits behind it on this thread.
        unsigned int timeoutMs = 5000;
        if (!awaitTimeout(members, timeoutMs)) {
            return failure("\"timeoutMs\" takes 0 to " + std::to_string(MAX_AWAIT_MS));
        }
        std::string received;
        uint64_t atNs = 0;
        if (!mTuner.recorder().awaitEntry(info->key, id->id, timeoutMs, received, atNs)) {
            return failure("no " + idName + " of " + key + " within " + std::to_string(timeoutMs) + " ms");
        }
        return "{\"ok\":true,\"atNs\":" + std::to_string(atNs) + ",\"received\":" + received + "}";
    }
    if (cmd == "fault") {
        std::string kindName;
        const FaultKindInfo* kind = nullptr;
        if (!stringMember(members, "kind", kindName) || (kind = findFaultKind(kindName)) == nullptr) {
            return failure("unknown fault \"kind\"");
        }
        Fault fault;
        fault.kind = kind->kind;
        // delayMs and result are demanded only for the kinds that use them; other kinds ignore
        // these members.
        if (fault.kind == FaultKind::Late && !numberMember(members, "delayMs", fault.delayMs)) {
            return failure("\"late\" takes \"delayMs\"");
        }
        // A range with RESULT_DATA_OK taken out, because a fault must not report success. The
        // numbers in the message are literals and have to follow the constants.
        if (fault.kind == FaultKind::Result &&
            (!numberMember(members, "result", fault.result) || fault.result < XRB::RESULT_INVALID ||
             fault.result > XRB::RESULT_REQUEST_BUSY || fault.result == XRB::RESULT_DATA_OK)) {
            return failure("\"result\" takes \"result\" 513, 515, 516 or 517");
        }
        if (fault.kind == FaultKind::Result && id->kind == IdKind::Attribute) {
            return failure("attributes take no error result");
        }
        mTuner.faults().set(info->which, id->id, fault);
        return OK;
    }
    if (cmd == "push" || cmd == "send") {
        // Attributes carry their content in "value", everything else in "args"; the error text
        // below uses the same choice.
        const bool attribute = id->kind == IdKind::Attribute;
        const std::string* value = findMember(members, attribute ? "value" : "args");
        const std::string* hex = findMember(members, "hex");
        Bytes payload;
        // "hex" takes precedence and bypasses encode(), so its bytes need not fit the type of the
        // id.
        if (hex != nullptr) {
            std::string hexText;
            if (!stringMember(members, "hex", hexText) || !fromHex(hexText, payload)) {
                return failure("bad \"hex\"");
            }
        } else if (value == nullptr || !id->encode(*value, payload)) {
            return failure(std::string("\"") + (attribute ? "value" : "args") + "\" does not fit " + idName);
        }
        if (cmd == "push") {
            const std::string result = mTuner.push(*info, *id, payload);
            return result.empty() ? OK : failure(result);
        }
        // "send" goes the other way from "push": it issues a request on an interface that is not
        // served here, so served interfaces and other kinds of id are refused.
        if (info->served || id->kind != IdKind::Request) {
            return failure("\"send\" takes a request of followingSlave or audioControl");
        }
        const int sequence = mTuner.send(*info, id->id, payload);
        // A negative sequence means that nothing was linked to send to; any other value goes back
        // to the client.
        if (sequence < 0) {
            return failure("the interface is not linked");
        }
        return "{\"ok\":true,\"sequence\":" + std::to_string(sequence) + "}";
    }
    return failure("unknown \"cmd\"");
}

} // namespace dabsim
