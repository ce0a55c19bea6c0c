/*
 * Plays a set of bus services under the control of text commands. Incoming calls enter through
 * onRequest(), are logged, and are then either parked or answered, from a script if one is set for
 * that role and method and otherwise by built-in behaviour. Commands enter through execute(),
 * which starts and stops roles, emits signals, edits scripts and the key/value store, and waits
 * for calls. Both sides share the log, scripts, parked calls, store and shutdown registration, all
 * guarded by mLock, which is released before the call interface is used. connect() has to succeed
 * before a role can be started.
 */
#include "tools/dabpeers/DabPeers.h"

#include "tools/dabpeers/PeerJson.h"
#include "vivizu/classes/VIVIZUServiceNames.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace dabpeers {

namespace {

// The callbacks of the call interface carry no object: the one instance of the process.
DabPeers* sInstance = nullptr;

// The bus name and object path are derived by makeServiceNames() instead of being spelled out like
// those of the other roles. The spec has to hold its own copies, since bus and path end with this
// function.
RoleSpec amfmRole()
{
    CVQString bus;
    CVQString path;
    VIVIZU::makeServiceNames("TKPTunerFollowingSlave", "AMFMTunerXRBDevice", bus, path);
    return RoleSpec{"amfm", bus.c_str(), path.c_str(),
                    "AM/FM tuner: requestStartTune; signals occupationState, currentStation, alternatives"};
}

// Goes out as an ordinary result, not as a bus error: ownAnswer() returns it without setting
// errorName, so the caller has to look at the code inside.
char const* const kInvalidMethod = "{\"code\":8,\"description\":\"invalid method\"}";
char const* const kErrorName = "com.kestro.service.Error";

// Pads to eight digits, so 26 becomes 0x0000001A; with the terminating zero that takes 11 of the
// 16 bytes.
std::string hex(VIVIZU_tStatus status)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", status);
    return buf;
}

// Splits off the first word of text; text keeps the rest without the separating blank.
std::string takeWord(std::string& text)
{
    size_t const start = text.find_first_not_of(' ');
    if (start == std::string::npos) {
        text.clear();
        return std::string();
    }
    size_t const end = text.find(' ', start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops just one blank, so further ones stay part of the remaining text: "kv  read" with two
    // blanks leaves " read". Commands whose last argument is free text rely on this.
    text = end == std::string::npos ? std::string() : text.substr(end + 1);
    return word;
}

bool parseUnsigned(std::string const& text, unsigned long& value)
{
    // Digits only, because strtoul() would also take signs and leading blanks. The limit of nine
    // digits caps the value at 999999999, which fits an unsigned long of 32 bits. On failure value
    // keeps what the caller put there.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        return false;
    }
    value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

std::vector<RoleSpec> const& roleSpecs()
{
    // Built on the first call and never changed afterwards. mRoles and the registered callbacks
    // keep pointers to these elements, so the vector must not grow or be rebuilt.
    static std::vector<RoleSpec> const specs = {
        {"kv", "com.kestro.service.PersistentKeyValue", "/com/kestro/service/PersistentKeyValue",
         "key/value store: write {key:value,...}, read KEY or {\"key\":KEY} answers {\"res\":value}"},
        {"audiomanager", "com.kestro.service.AudioManager", "/com/kestro/service/AudioManager",
         "audio manager: cancelUserMute; signal userMuteState"},
        {"driverab", "com.kestro.service.DriverAB", "/com/kestro/service/DriverAB",
         "driver profiles: signal driverSettingsAB"},
        {"ics", "com.kestro.service.ICS", "/com/kestro/service/ICS", "controls: signal knob"},
        {"mixer", "com.kestro.service.AudioMixerManager", "/com/kestro/service/AudioMixerManager",
         "audio mixer: registerMuteClient answers {\"id\":n}, setDABSource, setEntertainmentSrcMute"},
        {"onoff", "com.kestro.service.onOff", "/com/kestro/service/onOff",
         "on/off service: registerShutdown; the shutdown command calls the registered method"},
        amfmRole(),
    };
    return specs;
}

DabPeers::~DabPeers()
{
    close();
}

bool DabPeers::connect(std::string& error)
{
    // Set before any service can be registered, so onRequest() finds the instance from the first
    // call on.
    sInstance = this;
    VIVIZU_tStatus status = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(status)) {
        error = "cannot initialise the call interface: " + hex(status);
        return false;
    }
    // Noted apart from the connection, so that close() still shuts the interface down when getting
    // the connection fails below.
    mInitialized = true;
    status = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConnection);
    if (VIVIZU_IS_ERROR(status) || mConnection == nullptr) {
        error = "cannot connect to the session bus: " + hex(status);
        mConnection = nullptr;
        return false;
    }
    // The roles are entered only once the connection stands; until then findRole() returns null
    // and the role commands answer with an error.
    for (RoleSpec const& spec : roleSpecs()) {
        mRoles[spec.name].spec = &spec;
    }
    return true;
}

// Goes backwards through the set-up: registrations first, while the connection they need is still
// open, then the connection, then the interface. Each step resets the state it tests, so a second
// call, such as the one from the destructor, skips them.
void DabPeers::close()
{
    for (auto& r : mRoles) {
        // cmdStop() clears the registration but leaves the entry in mRoles, so the iteration stays
        // valid.
        if (r.second.registration != nullptr) {
            (void)cmdStop(r.first);
        }
    }
    if (mConnection != nullptr) {
        (void)VIVIZU_closeConnection(mConnection);
        mConnection = nullptr;
    }
    if (mInitialized) {
        (void)VIVIZU_shutdown();
        mInitialized = false;
    }
    sInstance = nullptr;
}

DabPeers::Role* DabPeers::findRole(std::string const& name)
{
    auto const it = mRoles.find(name);
    return it == mRoles.end() ? nullptr : &it->second;
}

// userData is the RoleSpec that cmdStart() registered, which tells which role was called. Each
// context must be freed once: here if nobody can answer, otherwise in reply().
void DabPeers::onRequest(VIVIZU_tRequestContext context, char const* method, char const* parameters,
                         int noReplyExpected, void* userData)
{
    RoleSpec const* spec = static_cast<RoleSpec const*>(userData);
    if (sInstance == nullptr || spec == nullptr) {
        VIVIZU_freeReqContext(context);
        return;
    }
    sInstance->handle(*spec, context, method, parameters, noReplyExpected);
}

// Logs the call before looking at the script, so a parked call already counts for calls and await.
// noReplyExpected is only recorded and does not change the path taken.
void DabPeers::handle(RoleSpec const& spec, VIVIZU_tRequestContext context, char const* method, char const* parameters,
                      int noReplyExpected)
{
    // A null method or parameter text becomes an empty string, as std::string cannot be built from
    // null.
    std::string const m = method != nullptr ? method : "";
    std::string const p = parameters != nullptr ? parameters : "";
    std::string answer;
    std::string errorName;
    {
        // One lock spans logging, the hold test and the making of the answer, so cmdRelease()
        // cannot come in between and miss a call about to be parked. It ends before reply() runs.
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(CallRecord{spec.name, m, noReplyExpected != 0, p});
        mCallAdded.notify_all();
        auto const script = mScripts.find(std::string(spec.name) + " " + m);
        if (script != mScripts.end() && script->second.hold) {
            // The context stays open and passes to mParked; cmdRelease() or cmdStop() later
            // answers and frees it.
            mParked.push_back(Parked{spec.name, m, p, context});
            return;
        }
        answer = answerFor(spec.name, m, p, errorName);
    }
    reply(context, answer, errorName);
}

// An empty errorName selects the result form; otherwise answer is sent as the message of that
// error. The context is freed here and must not be used again, so this runs once per call.
void DabPeers::reply(VIVIZU_tRequestContext context, std::string const& answer, std::string const& errorName)
{
    // Non-blocking forms: this may run on the dispatcher thread, where blocking calls fail.
    if (errorName.empty()) {
        (void)VIVIZU_asyncReturnResult(context, answer.c_str(), nullptr, nullptr);
    } else {
        (void)VIVIZU_asyncReturnError(context, errorName.c_str(), answer.c_str(), nullptr, nullptr);
    }
    VIVIZU_freeReqContext(context);
}

// The caller must hold mLock, as this reads mScripts and, through ownAnswer(), reads and changes
// the store, the mute client counter and the shutdown registration. A scripted answer bypasses
// ownAnswer() entirely: with one set for kv write, a write stores nothing.
std::string DabPeers::answerFor(std::string const& role, std::string const& method, std::string const& parameters,
                                std::string& errorName)
{
    auto const it = mScripts.find(role + " " + method);
    if (it != mScripts.end() && it->second.kind == Script::ANSWER) {
        return it->second.text;
    }
    if (it != mScripts.end() && it->second.kind == Script::FAIL) {
        errorName = it->second.errorName;
        return it->second.text;
    }
    return ownAnswer(role, method, parameters, errorName);
}

// Success is signalled by leaving errorName untouched, so callers pass it in empty.
std::string DabPeers::ownAnswer(std::string const& role, std::string const& method, std::string const& parameters,
                                std::string& errorName)
{
    Members members;
    if (role == "kv" && method == "write") {
        if (!splitObject(parameters, members) || members.empty()) {
            errorName = kErrorName;
            return "{\"error\":\"not an object\"}";
        }
        // Values are kept as raw JSON text, quotes included, so that read can paste them back:
        // after writing {"a":"x"}, reading a answers {"res":"x"}. Keys already present are
        // overwritten and the others stay.
        for (auto const& m : members) {
            mStore[m.first] = m.second;
        }
        return "{}";
    }
    if (role == "kv" && method == "read") {
        // Two forms are spoken: the bare key text and {"key":KEY}.
        std::string key = parameters;
        // Text that is not an object is taken as the key exactly as it came.
        if (splitObject(parameters, members)) {
            std::string const* raw = findMember(members, "key");
            if (raw == nullptr || !unquote(*raw, key)) {
                errorName = kErrorName;
                return "{\"error\":\"no key\"}";
            }
        }
        auto const it = mStore.find(key);
        if (it == mStore.end()) {
            errorName = kErrorName;
            return "{\"error\":\"unknown key\"}";
        }
        return "{\"res\":" + it->second + "}";
    }
    if (role == "audiomanager" && method == "cancelUserMute") {
        return "{}";
    }
    if (role == "mixer" && method == "registerMuteClient") {
        // Hands out the current number and then counts up, so no two registrations share an id;
        // mLock, held by the caller, keeps the step whole.
        return "{\"id\":" + std::to_string(mNextMuteClientId++) + "}";
    }
    if (role == "mixer" && (method == "setDABSource" || method == "setEntertainmentSrcMute")) {
        return "{}";
    }
    if (role == "onoff" && method == "registerShutdown") {
        std::string service;
        std::string callee;
        unsigned long timeout = 0;
        std::string const* raw = nullptr;
        // The order of the tests matters: raw is looked up anew for each member, and the short
        // circuit keeps a null raw from being dereferenced.
        if (!splitObject(parameters, members) || (raw = findMember(members, "sdservice")) == nullptr ||
            !unquote(*raw, service) || (raw = findMember(members, "sdmethod")) == nullptr || !unquote(*raw, callee)) {
            errorName = kErrorName;
            return "{\"error\":\"bad registration\"}";
        }
        raw = findMember(members, "sdtimeout");
        // The time-out is optional. If it is absent or not one to nine plain digits, as with -1 or
        // a quoted number, it counts as 0, which cmdShutdown() treats as no time given.
        if (raw != nullptr && !parseUnsigned(*raw, timeout)) {
            timeout = 0;
        }
        // There is room for one registration; a later one replaces it. Nothing is stored until
        // both names have been read.
        mShutdownService = service;
        mShutdownMethod = callee;
        mShutdownTimeoutMs = static_cast<unsigned int>(timeout);
        return "{}";
    }
    if (role == "amfm" && method == "requestStartTune") {
        // Tuned as asked: the selector comes back with success.
        std::string station = "{}";
        // The station is echoed as raw JSON; without a usable one the answer carries an empty
        // object and still reports success.
        if (splitObject(parameters, members)) {
            std::string const* raw = findMember(members, "station");
            if (raw != nullptr) {
                station = *raw;
            }
        }
        return "{\"station\":" + station + ",\"success\":true}";
    }
    return kInvalidMethod;
}

// Runs one command line and returns its answer, whose last line starts with ok or err; roles,
// calls and kv-keys put their listing before it. quit is only ever set to true here, and ending
// the loop is left to the caller.
std::string DabPeers::execute(std::string const& line, bool& quit)
{
    std::string rest = line;
    std::string const cmd = takeWord(rest);
    if (cmd.empty()) {
        return "err empty line";
    }
    if (cmd == "quit") {
        quit = true;
        return "ok bye";
    }
    if (cmd == "start" || cmd == "stop") {
        std::string const role = takeWord(rest);
        return cmd == "start" ? cmdStart(role) : cmdStop(role);
    }
    if (cmd == "roles") {
        std::ostringstream out;
        for (RoleSpec const& spec : roleSpecs()) {
            Role const* r = findRole(spec.name);
            out << "role " << spec.name << ' ' << spec.busName << ' ' << spec.objectPath << ' '
                << (r != nullptr && r->registration != nullptr ? "started" : "stopped") << '\n';
        }
        return out.str() + "ok";
    }
    if (cmd == "emit") {
        return cmdEmit(rest);
    }
    if (cmd == "burst") {
        return cmdBurst(rest);
    }
    if (cmd == "answer" || cmd == "fail" || cmd == "hold" || cmd == "reset") {
        std::string const role = takeWord(rest);
        std::string const method = takeWord(rest);
        if (findRole(role) == nullptr || method.empty()) {
            return "err usage: " + cmd + " ROLE METHOD ...";
        }
        std::lock_guard<std::mutex> lock(mLock);
        // Creates the entry if there is none. The kind of answer and the hold flag are
        // independent, so hold followed by answer parks the calls and gives them the scripted text
        // on release.
        Script& s = mScripts[role + " " + method];
        if (cmd == "answer") {
            s.kind = Script::ANSWER;
            s.text = unescapeLine(rest);
        } else if (cmd == "fail") {
            std::string const name = takeWord(rest);
            if (name.empty()) {
                return "err usage: fail ROLE METHOD ERRORNAME MESSAGE";
            }
            s.kind = Script::FAIL;
            s.errorName = name;
            s.text = unescapeLine(rest);
        } else if (cmd == "hold") {
            s.hold = true;
        } else {
            // Resets the entry instead of erasing it, so release still finds it and can answer
            // calls parked earlier; the reset itself answers none of them.
            s = Script();
        }
        return "ok";
    }
    if (cmd == "release") {
        std::string const role = takeWord(rest);
        std::string const method = takeWord(rest);
        return cmdRelease(role, method);
    }
    if (cmd == "calls") {
        std::ostringstream out;
        std::lock_guard<std::mutex> lock(mLock);
        for (CallRecord const& c : mCalls) {
            out << "call " << c.role << ' ' << c.method << ' ' << (c.noReply ? 1 : 0) << ' ' << escapeLine(c.parameters)
                << '\n';
        }
        out << "ok " << mCalls.size();
        return out.str();
    }
    if (cmd == "clear") {
        std::lock_guard<std::mutex> lock(mLock);
        // Also restarts the counts that await compares, since these are taken from this log.
        mCalls.clear();
        return "ok";
    }
    if (cmd == "await") {
        return cmdAwait(rest);
    }
    if (cmd == "kv-set") {
        std::string const key = takeWord(rest);
        if (key.empty() || rest.empty()) {
            return "err usage: kv-set KEY VALUE";
        }
        std::lock_guard<std::mutex> lock(mLock);
        // The value has to be JSON text, because read inserts it unchanged: kv-set a 5 leads to
        // {"res":5}, and a string needs its own quotes.
        mStore[key] = unescapeLine(rest);
        return "ok";
    }
    if (cmd == "kv-get") {
        std::string const key = takeWord(rest);
        std::lock_guard<std::mutex> lock(mLock);
        auto const it = mStore.find(key);
        return it == mStore.end() ? std::string("err unknown key") : "ok " + escapeLine(it->second);
    }
    if (cmd == "kv-del") {
        std::string const key = takeWord(rest);
        std::lock_guard<std::mutex> lock(mLock);
        return mStore.erase(key) != 0 ? "ok" : "err unknown key";
    }
    if (cmd == "kv-clear") {
        std::lock_guard<std::mutex> lock(mLock);
        mStore.clear();
        return "ok";
    }
    if (cmd == "kv-keys") {
        std::ostringstream out;
        std::lock_guard<std::mutex> lock(mLock);
        for (auto const& kv : mStore) {
            out << "key " << kv.first << '\n';
        }
        out << "ok " << mStore.size();
        return out.str();
    }
    if (cmd == "shutdown") {
        return cmdShutdown(rest);
    }
    return "err unknown command " + cmd;
}

std::string DabPeers::cmdStart(std::string const& name)
{
    Role* role = findRole(name);
    if (role == nullptr) {
        return "err unknown role " + name;
    }
    if (role->registration != nullptr) {
        return "err already started";
    }
    // The const_cast is there only to fit the void* user data; onRequest() casts back to const and
    // does not write through it.
    VIVIZU_tStatus const status =
        VIVIZU_registerService(mConnection, role->spec->busName.c_str(), role->spec->objectPath.c_str(), 0,
                               &DabPeers::onRequest, const_cast<RoleSpec*>(role->spec), &role->registration);
    if (VIVIZU_IS_ERROR(status)) {
        // A non-null registration is what marks a role as started, so it is cleared to let a
        // failed start be tried again.
        role->registration = nullptr;
        return "err " + hex(status);
    }
    return "ok";
}

std::string DabPeers::cmdStop(std::string const& name)
{
    Role* role = findRole(name);
    if (role == nullptr) {
        return "err unknown role " + name;
    }
    if (role->registration == nullptr) {
        return "err not started";
    }
    // Calls parked for a role that goes get the error a caller sees when its peer dies, rather
    // than waiting out their time-out.
    std::vector<Parked> dropped;
    {
        // Parked calls are moved out under the lock and answered after it is released, so the
        // dispatcher is not kept waiting in handle() while replies are sent.
        std::lock_guard<std::mutex> lock(mLock);
        for (auto it = mParked.begin(); it != mParked.end();) {
            if (it->role == name) {
                dropped.push_back(*it);
                it = mParked.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Parked const& p : dropped) {
        reply(p.context, "{\"error\":\"peer stopped\"}", "org.freedesktop.DBus.Error.NoReply");
    }
    VIVIZU_tStatus const status = VIVIZU_unregisterService(role->registration);
    // Cleared even if unregistering failed: the role then counts as stopped and the handle is not
    // used again.
    role->registration = nullptr;
    return VIVIZU_IS_ERROR(status) ? "err " + hex(status) : std::string("ok");
}

std::string DabPeers::cmdEmit(std::string const& args)
{
    std::string rest = args;
    std::string const name = takeWord(rest);
    std::string const signal = takeWord(rest);
    Role* role = findRole(name);
    if (role == nullptr || signal.empty()) {
        return "err usage: emit ROLE SIGNAL DATA";
    }
    if (role->registration == nullptr) {
        return "err not started";
    }
    // All that follows the signal name is one text, blanks included, unlike in burst, where each
    // word is a text of its own.
    std::string const data = unescapeLine(rest);
    VIVIZU_tStatus const status = VIVIZU_emit(role->registration, signal.c_str(), data.c_str());
    return VIVIZU_IS_ERROR(status) ? "err " + hex(status) : std::string("ok");
}

std::string DabPeers::cmdBurst(std::string const& args)
{
    std::string rest = args;
    std::string const name = takeWord(rest);
    std::string const signal = takeWord(rest);
    unsigned long count = 0;
    // A missing count yields an empty word, which parseUnsigned() rejects, so the usage check
    // below catches it.
    bool const counted = parseUnsigned(takeWord(rest), count);
    std::vector<std::string> texts;
    for (std::string word = takeWord(rest); !word.empty(); word = takeWord(rest)) {
        texts.push_back(unescapeLine(word));
    }
    Role* role = findRole(name);
    if (role == nullptr || signal.empty() || !counted || count == 0 || texts.empty()) {
        return "err usage: burst ROLE SIGNAL COUNT DATA...";
    }
    if (role->registration == nullptr) {
        return "err not started";
    }
    // Queued without waiting, so the signals leave back to back as from a peer that floods;
    // the last one is sent with the blocking form, which returns once the dispatcher, taking
    // commands in order, has put every one before it on the connection.
    for (unsigned long i = 0; i + 1 < count; ++i) {
        // The texts are used in turn: a count of 5 with texts a and b queues a b a b here, and the
        // blocking call below sends index 4 % 2 = 0, which is a.
        std::string const& data = texts[i % texts.size()];
        VIVIZU_tStatus const status =
            VIVIZU_asyncEmit(role->registration, signal.c_str(), data.c_str(), nullptr, nullptr);
        if (VIVIZU_IS_ERROR(status)) {
            // i is the number of signals queued before the one that failed; those are not taken
            // back.
            return "err " + hex(status) + " after " + std::to_string(i);
        }
    }
    std::string const& last = texts[(count - 1) % texts.size()];
    VIVIZU_tStatus const status = VIVIZU_emit(role->registration, signal.c_str(), last.c_str());
    return VIVIZU_IS_ERROR(status) ? "err " + hex(status) : "ok " + std::to_string(count);
}

// Ends the hold and answers what was parked for this role and method. A script without parked
// calls gives "ok 0"; the error means that no script entry exists.
std::string DabPeers::cmdRelease(std::string const& role, std::string const& method)
{
    std::vector<std::pair<VIVIZU_tRequestContext, std::pair<std::string, std::string>>> answers;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto const script = mScripts.find(role + " " + method);
        if (script == mScripts.end()) {
            return "err nothing held";
        }
        // Switched off under the same lock that empties mParked, so a call arriving meanwhile is
        // either in the list already or gets answered directly.
        script->second.hold = false;
        for (auto it = mParked.begin(); it != mParked.end();) {
            if (it->role == role && it->method == method) {
                std::string errorName;
                // The answer is made now and not when the call was parked, so scripts and store
                // values changed during the hold take effect. Calls are handled in the order they
                // arrived.
                std::string answer = answerFor(role, method, it->parameters, errorName);
                answers.push_back({it->context, {answer, errorName}});
                it = mParked.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto const& a : answers) {
        reply(a.first, a.second.first, a.second.second);
    }
    return "ok " + std::to_string(answers.size());
}

// Counts matching calls in the whole log since the last clear, not just those that arrive while
// waiting, so a call that came before the command is not missed. A count of 0 succeeds at once.
std::string DabPeers::cmdAwait(std::string const& args)
{
    std::string rest = args;
    std::string const role = takeWord(rest);
    std::string const method = takeWord(rest);
    unsigned long count = 0;
    unsigned long timeoutMs = 0;
    if (role.empty() || method.empty() || !parseUnsigned(takeWord(rest), count) ||
        !parseUnsigned(takeWord(rest), timeoutMs)) {
        return "err usage: await ROLE METHOD COUNT TIMEOUTMS";
    }
    // Reads mCalls and so needs mLock; wait_for() holds it whenever it runs the predicate and
    // gives it up while sleeping, which lets handle() add calls.
    auto matching = [&]() {
        unsigned long n = 0;
        for (CallRecord const& c : mCalls) {
            if (c.role == role && c.method == method) {
                ++n;
            }
        }
        return n;
    };
    std::unique_lock<std::mutex> lock(mLock);
    bool const reached =
        mCallAdded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return matching() >= count; });
    // The lock is held again here. The number reported is the actual one and may exceed the
    // request: waiting for 2 with 3 logged answers "ok 3".
    return reached ? "ok " + std::to_string(matching()) : "err timeout " + std::to_string(matching());
}

std::string DabPeers::cmdShutdown(std::string const& args)
{
    std::string rest = args;
    std::string service;
    std::string method;
    unsigned int timeout = 0;
    {
        // Copies the registration so that the lock is free during the blocking call below; the
        // called service may itself call a role here, and handle() would then wait for mLock.
        std::lock_guard<std::mutex> lock(mLock);
        service = mShutdownService;
        method = mShutdownMethod;
        timeout = mShutdownTimeoutMs;
    }
    if (service.empty()) {
        return "err nobody registered";
    }
    unsigned long given = 0;
    // A time-out on the command line takes precedence over the registered one; if it is missing or
    // malformed, the registered one stays.
    if (parseUnsigned(takeWord(rest), given)) {
        timeout = static_cast<unsigned int>(given);
    }
    VIVIZU_tResponse* response = nullptr;
    // The registered service's object path follows from its bus name, as the call interface derives it.
    VIVIZU_tStatus const status = VIVIZU_invoke(mConnection, service.c_str(), nullptr, method.c_str(), "{}",
                                                timeout != 0 ? timeout : 0xFFFFFFFFu, &response);
    std::string answer;
    if (VIVIZU_IS_ERROR(status)) {
        answer =
            "err " + hex(status) + " " + (response != nullptr && response->errName != nullptr ? response->errName : "");
    } else {
        answer = "ok " + escapeLine(response != nullptr && response->result != nullptr ? response->result : "");
    }
    // Comes last because errName and result are read from the response; answer holds its own copy
    // by now.
    VIVIZU_freeResponse(response);
    return answer;
}

} // namespace dabpeers
