/*
 * Serves a registration device and one device per registered name, each on its own thread, and
 * translates between frames and text lines. A "mk:" request reaches registerName(), which adds a
 * Channel; the channel cuts what its clients write into frames and decode() prints one line for
 * each. In the other direction command() builds bytes, sendToAll() or sendByPrefix() queues them
 * in the channels, and each channel's thread sends them. The channel map, each channel's queue and
 * scope names, and the output have separate locks; print() is called with the channel lock held,
 * so it must not take that lock itself.
 */
#include "tools/traceserver/TraceServer.h"

#include "platform/PlatformPaths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr uint32_t kVersionCommand = 0x40060502;
// Besides limiting names, this sets how much unfinished request text RegisterHandler keeps per
// client.
constexpr size_t kMaxName = 124;

char const* levelTag(uint8_t level)
{
    switch (level) {
    case 0x02:
        return "ERR";
    case 0x04:
        return "-->";
    case 0x08:
        return "<--";
    case 0x20:
        return "WRN";
    case 0x40:
        return "MSG";
    default:
        return "???";
    }
}

// The name becomes the tail of a device path, and a ".." component would lead out of the device
// directory. Whole components are compared: "a/../b" is refused, "a..b" is accepted.
bool validName(std::string const& name)
{
    if (name.empty() || name.size() > kMaxName) {
        return false;
    }
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

void makeParents(std::string const& path)
{
    // Starting at 1 steps over the leading slash. For "/a/b/c" this makes "/a" and "/a/b" and
    // leaves "c" to the caller. The result of mkdir is ignored because it also fails for a
    // directory that exists already.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        (void)::mkdir(path.substr(0, pos).c_str(), 0750);
    }
}

void putLE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

void putLE16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Five bytes: the command, then the data in little-endian order. Command 9 with data 15 gives 09
// 0f 00 00 00; a payload, if there is one, is appended behind them.
std::vector<uint8_t> commandBytes(uint8_t command, uint32_t data)
{
    std::vector<uint8_t> bytes{command};
    putLE32(bytes, data);
    return bytes;
}

// Appends to out without clearing it, which lets "raw" put a payload behind its header. After a
// failure out may hold the bytes converted so far, so callers drop it. An empty text is valid and
// adds nothing.
bool fromHex(std::string const& hex, std::vector<uint8_t>& out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        std::string const byte = hex.substr(i, 2);
        long const v = std::strtol(byte.c_str(), &end, 16);
        // strtol stops at the first character that is no hex digit: for "4g" it has used only one
        // of the two, and the text is refused.
        if (end != byte.c_str() + 2) {
            return false;
        }
        out.push_back(uint8_t(v));
    }
    return true;
}

bool parseNumber(std::string const& text, long long& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// A device served on its own thread; woken by wake() to run afterWake().
class ServedDevice : public qnx::ResourceManagerServer::IHandler {
public:
    ServedDevice() : mServer(*this) {}

    // The thread starts only once the device listens; after a failure there is none, and
    // shutdown() skips the join.
    bool listen(std::string const& path)
    {
        makeParents(path);
        if (!mServer.listen(path)) {
            return false;
        }
        // wake() and shutdown() both end run() through stop(), and mQuit tells them apart. After a
        // wake the loop calls afterWake() and goes back to serving.
        mThread = std::thread([this] {
            while (!mQuit) {
                mServer.run();
                afterWake();
            }
        });
        return true;
    }

protected:
    // Every derived destructor calls this first: the thread uses derived members.
    void shutdown()
    {
        // Set before stop(): otherwise the thread could leave run(), still find mQuit false and
        // start serving again, and the join would not end.
        mQuit = true;
        mServer.stop();
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    void wake() { mServer.stop(); }
    virtual void afterWake() {}

    qnx::ResourceManagerServer mServer;

private:
    std::thread mThread;
    // Atomic because the destroying thread writes it while the serving thread reads it.
    std::atomic<bool> mQuit{false};
};

} // namespace

// The device of one traced process: its frames in, commands out.
class TraceServer::Channel : public ServedDevice {
public:
    Channel(TraceServer& owner, std::string name) : mOwner(owner), mName(std::move(name)) {}

    ~Channel() override { shutdown(); }

    // Queues bytes for every client of the device; sent on the serving thread.
    void send(std::vector<uint8_t> const& bytes)
    {
        {
            // The lock ends before wake(), so the woken thread does not run straight into it.
            std::lock_guard<std::mutex> lock(mQueueLock);
            mQueue.push_back(bytes);
        }
        wake();
    }

    // Scope ids whose names start with the prefix ("*" or empty: all known).
    std::vector<uint16_t> scopesByPrefix(std::string const& prefix)
    {
        // Commands call this from their own thread while decode() may be adding names on the
        // serving thread.
        std::lock_guard<std::mutex> lock(mScopeLock);
        std::vector<uint16_t> ids;
        for (auto const& [id, name] : mScopes) {
            if (prefix.empty() || prefix[0] == '*' || name.compare(0, prefix.size(), prefix) == 0) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    void onConnect(int client) override
    {
        // A fresh reader for each connection: half a frame left under the same client number must
        // not be joined to the new stream.
        mReaders[client] = TraceFrameReader();
        mClients.push_back(client);
        mOwner.print("connected " + mName + " " + std::to_string(mServer.clientPid(client)));
    }

    void onDisconnect(int client) override
    {
        mReaders.erase(client);
        mClients.erase(std::remove(mClients.begin(), mClients.end(), client), mClients.end());
        mOwner.print("disconnected " + mName);
    }

    int onDevctl(int, uint32_t command, std::vector<uint8_t>& data, int&) override
    {
        return mOwner.versionAnswer(command, data);
    }

    void onWrite(int client, uint8_t const* data, size_t size) override
    {
        TraceFrameReader& reader = mReaders[client];
        reader.append(data, size);
        TraceFrame frame;
        // One write may carry several frames or only part of one; the remainder waits in the
        // reader for the next write.
        while (reader.next(frame)) {
            decode(frame);
        }
        // Checked after the loop, so the whole frames in front of the bad one are still printed.
        if (reader.bad()) {
            mOwner.print("bad-frame " + mName);
            // Stays the last step: onDisconnect() erases the map entry that the local reference
            // points into.
            mServer.disconnect(client);
        }
    }

private:
    // Sends the queued commands on the serving thread, which owns the clients.
    void afterWake() override
    {
        std::vector<std::vector<uint8_t>> queue;
        {
            // Swapping keeps the lock short: send() does not have to wait while clients are being
            // served. Commands taken while no client is connected are dropped, since the loop
            // below then has nobody to send to.
            std::lock_guard<std::mutex> lock(mQueueLock);
            queue.swap(mQueue);
        }
        for (auto const& bytes : queue) {
            // Works on a copy so that a change to mClients during a send cannot upset the
            // iteration.
            std::vector<int> const clients = mClients;
            for (int client : clients) {
                (void)mServer.sendData(client, bytes.data(), bytes.size());
            }
        }
    }

    std::string scopeName(uint16_t id)
    {
        std::lock_guard<std::mutex> lock(mScopeLock);
        auto it = mScopes.find(id);
        // An id without a known name is still printed, 7 as "#7".
        return it == mScopes.end() ? "#" + std::to_string(id) : it->second;
    }

    // Each case reads the fields in the order of the body; reads whose result is dropped step over
    // bytes that are not printed. A read past the end gives 0 or an empty text, so a short frame
    // still yields a line.
    void decode(TraceFrame const& frame)
    {
        if (mOwner.mOptions.printFrames) {
            mOwner.print("frame " + std::to_string(frame.type) + " " + std::to_string(frame.subtype) + " " +
                         std::to_string(frame.lengthField) + " " + toHex(frame.body.data(), frame.body.size()));
        }
        TraceBodyReader body(frame.body);
        std::ostringstream out;
        switch (frame.type) {
        case 17:
        case 40: {
            uint32_t const time = body.u32();
            uint32_t const pid = body.u32();
            uint32_t const tid = body.u32();
            body.u16();
            uint16_t const id = body.u16();
            // Type 40 has four more bytes in front of the text than type 17.
            if (frame.type == 40) {
                body.u32();
            }
            std::string const text = body.text();
            out << "trace " << time << ' ' << pid << ' ' << tid << ' ' << levelTag(frame.subtype) << ' '
                << scopeName(id) << ' ' << text;
            break;
        }
        case 18: {
            uint32_t const pid = body.u32();
            uint32_t const value = body.u32();
            out << "progress " << pid << ' ' << int(frame.subtype) << ' ' << value;
            break;
        }
        case 20: {
            uint32_t const count = body.u32();
            uint32_t const pid = body.u32();
            out << "count " << pid << ' ' << (frame.subtype == 5 ? "callbacks " : "scopes ") << count;
            break;
        }
        case 23: {
            uint32_t const pid = body.u32();
            uint16_t const scopes = body.u16();
            uint8_t const silent = body.u8();
            std::string const name = body.text();
            out << "process " << pid << ' ' << name << " scopes=" << scopes << " silent=" << int(silent)
                << " persisted=" << int(frame.subtype);
            break;
        }
        case 24:
        case 41: {
            uint32_t const pid = body.u32();
            uint16_t const id = body.u16();
            uint8_t const eventClass = body.u8();
            uint8_t const media = body.u8();
            uint8_t const filter = body.u8();
            std::string name;
            // Type 41 has a 32-bit number in place of the name. It is stored as text, 42 as
            // "@0000002a", and prefixes are then matched against that form.
            if (frame.type == 24) {
                name = body.text();
            } else {
                char id32[16];
                std::snprintf(id32, sizeof id32, "@%08x", body.u32());
                name = id32;
            }
            // In a short frame the id may be the 0 of a failed read, which must not overwrite the
            // name of a real scope 0.
            if (body.ok()) {
                std::lock_guard<std::mutex> lock(mScopeLock);
                mScopes[id] = name;
            }
            char masks[32];
            // Printed in another order than read: filter and media in hex first, then the event
            // class in decimal.
            std::snprintf(masks, sizeof masks, "%02x %02x %u", filter, media, eventClass);
            out << "scope " << pid << ' ' << id << ' ' << masks << ' ' << name;
            break;
        }
        case 26: {
            uint32_t const pid = body.u32();
            uint16_t const index = body.u16();
            uint8_t const params = body.u8();
            uint8_t const retvals = body.u8();
            body.u16();
            std::string const name = body.text();
            // The name sits in a field of 40 bytes. text() has used the name and its NUL, so for
            // "open" 5 bytes are gone and 35 are skipped; a name of 39 characters leaves nothing
            // to skip.
            if (name.size() + 1 < 40) {
                body.skip(40 - name.size() - 1);
            }
            std::string const description = body.text();
            out << "callback " << pid << ' ' << index << ' ' << name << " params=" << int(params)
                << " retvals=" << int(retvals) << (frame.subtype == 255 ? " last" : "") << " : " << description;
            break;
        }
        case 27:
        case 28: {
            uint32_t const pid = body.u32();
            uint16_t const index = body.u16();
            std::string const name = body.text();
            out << (frame.type == 27 ? "param " : "retval ") << pid << ' ' << index << ' ' << int(frame.subtype) << ' '
                << name;
            break;
        }
        case 30: {
            uint32_t const pid = body.u32();
            uint32_t const index = body.u32();
            uint16_t const token = body.u16();
            body.u16();
            // The cast makes negative results readable: 0xffffffff prints as -1.
            auto const result = int32_t(body.u32());
            out << "result " << pid << ' ' << index << ' ' << token << ' ' << result;
            break;
        }
        case 31: {
            body.u16();
            uint16_t const token = body.u16();
            size_t const n = body.left();
            // Finds the unread tail by counting back from the end: with 10 bytes in the body and 4
            // read, n is 6 and the dump starts at offset 4.
            out << "return " << int(frame.subtype) << ' ' << token << ' '
                << toHex(frame.body.data() + frame.body.size() - n, n);
            break;
        }
        case 38: {
            uint32_t const time = body.u32();
            uint32_t const pid = body.u32();
            uint16_t const code = body.u16();
            body.u8();
            body.u8();
            std::string const text = body.text();
            out << "log " << time << ' ' << pid << ' ' << levelTag(frame.subtype) << ' ' << code << ' ' << text;
            break;
        }
        case 45: {
            uint32_t const pid = body.u32();
            out << "media " << pid;
            // Each round uses up at least the bit's byte, so the loop ends at the end of the body.
            while (body.ok() && body.left() > 0) {
                uint8_t const bit = body.u8();
                std::string const name = body.text();
                out << ' ' << int(bit) << '=' << name;
            }
            break;
        }
        default:
            out << "unknown-frame " << int(frame.type) << ' ' << int(frame.subtype);
            break;
        }
        // The failure flag is sticky, so this single check covers all reads above. A text without
        // its NUL does not count as short.
        if (!body.ok()) {
            out << " (short frame)";
        }
        mOwner.print(out.str());
    }

    TraceServer& mOwner;
    std::string mName;
    // Touched on the serving thread only.
    std::map<int, TraceFrameReader> mReaders;
    std::vector<int> mClients;
    // Guards mQueue, which send() fills on the caller's thread and afterWake() empties on the
    // serving thread.
    std::mutex mQueueLock;
    std::vector<std::vector<uint8_t>> mQueue;
    std::mutex mScopeLock;
    // Kept when a client disconnects; a later scope frame with the same id replaces the name.
    std::map<uint16_t, std::string> mScopes;
};

// The registration device: "mk:<name>\0" creates the device of a process.
class TraceServer::RegisterHandler : public ServedDevice {
public:
    explicit RegisterHandler(TraceServer& owner) : mOwner(owner) {}

    ~RegisterHandler() override { shutdown(); }

    int onDevctl(int, uint32_t command, std::vector<uint8_t>& data, int&) override
    {
        return mOwner.versionAnswer(command, data);
    }

    void onWrite(int client, uint8_t const* data, size_t size) override
    {
        // Kept per client because a request may arrive split over several writes; only text up to
        // a NUL is acted on.
        std::string& text = mText[client];
        text.append(reinterpret_cast<char const*>(data), size);
        size_t nul;
        while ((nul = text.find('\0')) != std::string::npos) {
            std::string const request = text.substr(0, nul);
            text.erase(0, nul + 1);
            if (request.compare(0, 3, "mk:") == 0) {
                mOwner.registerName(request.substr(3));
            } else {
                mOwner.print("bad-request " + request);
            }
        }
        if (text.size() > 4 * kMaxName) {
            text.clear(); // no name is that long
        }
    }

    void onDisconnect(int client) override { mText.erase(client); }

private:
    TraceServer& mOwner;
    std::map<int, std::string> mText;
};

TraceServer::TraceServer(TraceServerOptions const& options) : mOptions(options) {}

TraceServer::~TraceServer()
{
    stop();
}

bool TraceServer::start()
{
    mRegister = std::make_unique<RegisterHandler>(*this);
    if (!mRegister->listen(qnx::platformPath("/dev/kt7trace/register"))) {
        print(std::string("error cannot listen: ") + std::strerror(errno));
        return false;
    }
    print("ready");
    return true;
}

// Can be called twice, as happens when stop() is followed by the destructor: the second call finds
// nothing left to end.
void TraceServer::stop()
{
    // Done first and outside the lock. The registration thread may be waiting for that lock in
    // registerName(), so joining it while holding the lock would deadlock; once it is gone no new
    // channel can appear. Channel threads do not take this lock and can be joined under it.
    mRegister.reset();
    std::lock_guard<std::mutex> lock(mChannelsLock);
    mChannels.clear();
}

void TraceServer::print(std::string const& line)
{
    std::lock_guard<std::mutex> lock(mOutputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so a program reading through a pipe sees each line at once.
    std::fflush(stdout);
}

// data is both question and answer. Version 1.8.0 is returned as 01 00 08 00 00 00; in the error
// cases it is left empty and the errno value is returned.
int TraceServer::versionAnswer(uint32_t command, std::vector<uint8_t>& data)
{
    if (command != kVersionCommand) {
        data.clear();
        return ENOSYS;
    }
    if (mOptions.failVersion) {
        data.clear();
        return EIO;
    }
    data.clear();
    for (uint16_t part : mOptions.version) {
        putLE16(data, part);
    }
    return 0;
}

void TraceServer::registerName(std::string const& name)
{
    if (!validName(name)) {
        print("refused " + name);
        return;
    }
    std::lock_guard<std::mutex> lock(mChannelsLock);
    // A repeated request is confirmed like the first one, and the running channel with its clients
    // stays in place.
    if (mChannels.count(name) != 0) {
        print("registered " + name);
        return;
    }
    auto channel = std::make_unique<Channel>(*this, name);
    if (!channel->listen(qnx::platformPath(("/dev/kt7trace/" + name).c_str()))) {
        print("error cannot listen for " + name + ": " + std::strerror(errno));
        return;
    }
    // Stored only once it listens; a channel that failed above is destroyed on return and never
    // gets commands.
    mChannels[name] = std::move(channel);
    print("registered " + name);
}

// Only queues the bytes; holding the lock keeps the channels alive meanwhile.
void TraceServer::sendToAll(std::vector<uint8_t> const& bytes)
{
    std::lock_guard<std::mutex> lock(mChannelsLock);
    for (auto& [name, channel] : mChannels) {
        channel->send(bytes);
    }
}

void TraceServer::sendByPrefix(std::string const& prefix, uint8_t command, uint8_t value)
{
    std::lock_guard<std::mutex> lock(mChannelsLock);
    size_t count = 0;
    for (auto& [name, channel] : mChannels) {
        for (uint16_t id : channel->scopesByPrefix(prefix)) {
            // The id fills the low 16 bits and the value the bits above: id 5 with value 0x46
            // gives 0x00460005, sent as 05 00 46 00. Ids belong to one process, so each channel is
            // asked for its own.
            channel->send(commandBytes(command, uint32_t(id) | uint32_t(value) << 16));
            ++count;
        }
    }
    print("selected " + std::to_string(count));
}

// Every branch checks its word count, so "scopes x" matches none and ends in the false at the
// bottom. True means the line was understood, not that a process received anything.
bool TraceServer::command(std::string const& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        return true;
    }
    std::string const& verb = words[0];
    auto simple = [&](uint8_t command, uint32_t data) {
        sendToAll(commandBytes(command, data));
        return true;
    };
    long long a = 0;
    long long b = 0;
    if (verb == "process" && words.size() == 1) {
        return simple(1, 0);
    }
    if (verb == "scopes" && words.size() == 1) {
        return simple(2, 0);
    }
    if (verb == "silent" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
        return simple(4, words[1] == "on" ? 1 : 0);
    }
    if (verb == "callbacks" && words.size() == 1) {
        return simple(8, 0);
    }
    if (verb == "medialist" && words.size() == 1) {
        return simple(16, 0);
    }
    if (verb == "reload" && words.size() == 1) {
        return simple(17, 0);
    }
    if (verb == "resend" && words.size() == 1) {
        return simple(18, 0);
    }
    if ((verb == "filter" || verb == "media") && words.size() == 3) {
        char* end = nullptr;
        unsigned long const value = std::strtoul(words[2].c_str(), &end, 16);
        // The mask has to fit the one byte that sendByPrefix() packs: "ff" passes, "100" is
        // refused.
        if (*end != '\0' || value > 0xFF) {
            return false;
        }
        sendByPrefix(words[1], verb == "filter" ? 3 : 14, uint8_t(value));
        return true;
    }
    if (verb == "bytes" && words.size() == 2) {
        std::vector<uint8_t> bytes;
        if (!fromHex(words[1], bytes)) {
            return false;
        }
        sendToAll(bytes);
        return true;
    }
    if (verb == "raw" && (words.size() == 3 || words.size() == 4) && parseNumber(words[1], a) &&
        parseNumber(words[2], b)) {
        // The data word is sent as typed and is not derived from the payload's length.
        std::vector<uint8_t> bytes = commandBytes(uint8_t(a), uint32_t(b));
        if (words.size() == 4 && !fromHex(words[3], bytes)) {
            return false;
        }
        sendToAll(bytes);
        return true;
    }
    if (verb == "call" && words.size() >= 3 && parseNumber(words[1], a) && parseNumber(words[2], b)) {
        // call <index> <arg> [<param>.<row>=i:<n>|s:<text>|x:<hex>]...
        std::vector<uint8_t> payload;
        // Taken before the arguments are checked, so a malformed call uses up a number too. After
        // 65535 the count goes on with 0.
        uint16_t const token = mNextToken++;
        putLE16(payload, uint16_t(a));
        putLE16(payload, token);
        putLE32(payload, uint32_t(b));
        for (size_t i = 3; i < words.size(); ++i) {
            std::string const& w = words[i];
            size_t const dot = w.find('.');
            size_t const eq = w.find('=');
            long long param = 0;
            long long row = 0;
            // For "2.0=i:5" dot is 1 and eq is 3, the kind stands at 4, the colon at 5 and the
            // value starts at 6. Requiring the dot in front of the equals sign keeps a dot inside
            // the value from being taken for the separator.
            if (dot == std::string::npos || eq == std::string::npos || eq < dot || eq + 2 >= w.size() ||
                w[eq + 2] != ':' || !parseNumber(w.substr(0, dot), param) ||
                !parseNumber(w.substr(dot + 1, eq - dot - 1), row)) {
                return false;
            }
            payload.push_back(uint8_t(param));
            putLE16(payload, uint16_t(row));
            std::string const value = w.substr(eq + 3);
            char const kind = w[eq + 1];
            long long number = 0;
            std::vector<uint8_t> bytes;
            // A number goes out as four bytes without a length. If it does not parse, the kind 'i'
            // reaches the last test below and the line is refused.
            if (kind == 'i' && parseNumber(value, number)) {
                putLE32(payload, uint32_t(number));
                continue;
            }
            if (kind == 's') {
                bytes.assign(value.begin(), value.end());
                // The NUL is counted in the length: "ab" is sent as 03 00 61 62 00.
                bytes.push_back(0);
            } else if (kind != 'x' || !fromHex(value, bytes)) {
                return false;
            }
            putLE16(payload, uint16_t(bytes.size()));
            payload.insert(payload.end(), bytes.begin(), bytes.end());
        }
        // The header carries the payload size: 8 fixed bytes and one number argument of 3 + 4
        // bytes make 15.
        std::vector<uint8_t> bytes = commandBytes(9, uint32_t(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        sendToAll(bytes);
        print("token " + std::to_string(token));
        return true;
    }
    return false;
}
