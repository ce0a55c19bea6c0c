/*
 * A D-Bus client that reads its connection only inside its own calls, on the caller's thread.
 * pumpUntil() reads the socket, takeArrived() empties the queue, and take() files each message:
 * answers by serial, Emit signals in mSignals, owner changes in mOwned. The waits are conditions
 * over these stores, so something that arrived before the wait counts too. connect() comes first;
 * without a connection the calls return empty, false, 0 or -1.
 */
#include "tests/support/HeadUnitClient.h"

#include "tests/support/Eventually.h"

#include <algorithm>

namespace testsupport {

namespace {

constexpr char const* kBus = "org.freedesktop.DBus";
constexpr char const* kBusPath = "/org/freedesktop/DBus";

// The longest the connection is read at a time: a wait's bound is passed by at most this much.
constexpr int kStepMs = 100;

// Both arguments travel as strings. Null when the message could not be built, which the callers
// treat like a missing connection.
DBusMessagePtr newInvoke(std::string const& busName, std::string const& method, std::string const& parameters)
{
    DBusMessagePtr call{dbus_message_new_method_call(busName.c_str(), HeadUnitClient::pathOf(busName).c_str(),
                                                     HeadUnitClient::kInterface, "Invoke")};
    // libdbus takes a string argument by the address of its pointer, hence the two variables.
    char const* m = method.c_str();
    char const* p = parameters.c_str();
    if (call == nullptr ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID)) {
        return nullptr;
    }
    return call;
}

} // namespace

bool HeadUnitClient::connect(std::string const& address, std::string const& emitPath)
{
    DBusError error;
    dbus_error_init(&error);
    // A private connection is shared with no other libdbus user in the process, so messages popped
    // here are missed by nobody else.
    mConnection.reset(dbus_connection_open_private(address.c_str(), &error));
    // Also resets the error, which has to be clear before it is passed to the registration below.
    dbus_error_free(&error);
    if (mConnection == nullptr) {
        return false;
    }
    // The bus may be ended during a test; libdbus must not end the test process with it.
    dbus_connection_set_exit_on_disconnect(mConnection.get(), FALSE);
    // A connection has to register before the bus accepts anything else from it, so this precedes
    // the match rule.
    if (!dbus_bus_register(mConnection.get(), &error)) {
        dbus_error_free(&error);
        mConnection.reset();
        return false;
    }
    mEmitPath = emitPath;
    std::string rule = std::string("type='signal',interface='") + kInterface + "',member='Emit'";
    if (!emitPath.empty()) {
        // With emitPath "/a/b" the rule ends in ,path='/a/b'; with an empty one signals of every
        // path are taken.
        rule += ",path='" + emitPath + "'";
    }
    if (!addMatch(rule)) {
        mConnection.reset();
        return false;
    }
    return true;
}

bool HeadUnitClient::addMatch(std::string const& rule)
{
    DBusError error;
    dbus_error_init(&error);
    // Given an error to fill, libdbus waits for the bus to answer, so the rule is in force once
    // this returns.
    dbus_bus_add_match(mConnection.get(), rule.c_str(), &error);
    bool const added = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    return added;
}

// "org.example.Radio" becomes "/org/example/Radio".
std::string HeadUnitClient::pathOf(std::string const& busName)
{
    std::string path = "/" + busName;
    std::replace(path.begin(), path.end(), '.', '/');
    return path;
}

HeadUnitClient::Answer HeadUnitClient::invoke(std::string const& busName, std::string const& method,
                                              std::string const& parameters, int timeoutMs)
{
    Answer answer;
    DBusMessagePtr const call = newInvoke(busName, method, parameters);
    if (mConnection == nullptr || call == nullptr) {
        return answer;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessagePtr const reply{
        dbus_connection_send_with_reply_and_block(mConnection.get(), call.get(), timeoutMs, &error)};
    char const* result = nullptr;
    // Without a reply, for example after the timeout, the error carries the name. A reply whose
    // first argument is not a string leaves answered false and errorName unset.
    if (reply == nullptr) {
        answer.errorName = error.name != nullptr ? error.name : "";
    } else if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
        answer.answered = true;
        answer.result = result;
    }
    dbus_error_free(&error);
    // Signals that came meanwhile were queued; take them now.
    takeArrived();
    return answer;
}

dbus_uint32_t HeadUnitClient::send(std::string const& busName, std::string const& method, std::string const& parameters,
                                   bool noReply)
{
    DBusMessagePtr const call = newInvoke(busName, method, parameters);
    if (mConnection == nullptr || call == nullptr) {
        // No message has the serial 0, so it can stand for a call that was not sent.
        return 0;
    }
    dbus_message_set_no_reply(call.get(), noReply ? TRUE : FALSE);
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(mConnection.get(), call.get(), &serial)) {
        return 0;
    }
    // Nothing writes the queue in the background, so the call is pushed out before returning.
    dbus_connection_flush(mConnection.get());
    return serial;
}

// Answers are filed by serial, so several calls may be sent first and waited for in any order.
HeadUnitClient::Answer HeadUnitClient::wait(dbus_uint32_t serial, int timeoutMs)
{
    (void)pumpUntil([&] { return mAnswersBySerial.count(serial) != 0; }, timeoutMs);
    auto const it = mAnswersBySerial.find(serial);
    if (it == mAnswersBySerial.end()) {
        return Answer{};
    }
    Answer const answer = it->second;
    // An answer is handed out once; a second wait for the same serial runs until its timeout.
    mAnswersBySerial.erase(it);
    return answer;
}

bool HeadUnitClient::hasOwner(std::string const& busName)
{
    bool const owned = askOwner(busName);
    takeArrived();
    return owned;
}

// Leaves the messages queued during the question alone. followOwner() relies on that to store the
// answer before it applies the signals.
bool HeadUnitClient::askOwner(std::string const& busName)
{
    if (mConnection == nullptr) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    bool const owned = dbus_bus_name_has_owner(mConnection.get(), busName.c_str(), &error) != FALSE;
    dbus_error_free(&error);
    return owned;
}

void HeadUnitClient::followOwner(std::string const& busName)
{
    // A name already followed needs no second question, as take() keeps its entry up to date.
    if (mConnection == nullptr || mOwned.count(busName) != 0) {
        return;
    }
    // The rule comes first: a change after the question below is then seen as a signal.
    if (!addMatch(std::string("type='signal',sender='") + kBus +
                  "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + busName + "'")) {
        // The name then stays out of mOwned, and waitOwner() returns false without waiting.
        return;
    }
    // The answer first, then the signals that came in meanwhile: each carries the state
    // after its change, so the last one read is the newest state, and the answer stands
    // only when none came.
    mOwned[busName] = askOwner(busName);
    // The entry has to exist by now, because take() ignores owner changes of names not in mOwned.
    takeArrived();
}

bool HeadUnitClient::waitOwner(std::string const& busName, bool present, int timeoutMs)
{
    followOwner(busName);
    auto const followed = mOwned.find(busName);
    if (followed == mOwned.end()) {
        return false;
    }
    // The iterator stays good while pumping, since take() changes values in mOwned but adds and
    // removes no entries.
    return pumpUntil([&] { return followed->second == present; }, timeoutMs);
}

// Asks the bus itself and blocks for at most 2000 ms. A name without an owner gives an error reply
// and so -1.
long HeadUnitClient::ownerPid(std::string const& busName)
{
    if (mConnection == nullptr) {
        return -1;
    }
    DBusMessagePtr const call{dbus_message_new_method_call(kBus, kBusPath, kBus, "GetConnectionUnixProcessID")};
    char const* name = busName.c_str();
    if (call == nullptr || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return -1;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessagePtr const reply{dbus_connection_send_with_reply_and_block(mConnection.get(), call.get(), 2000, &error)};
    dbus_error_free(&error);
    dbus_uint32_t pid = 0;
    if (reply == nullptr || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        return -1;
    }
    return static_cast<long>(pid);
}

bool HeadUnitClient::processOnBus(long pid)
{
    if (mConnection == nullptr) {
        return false;
    }
    DBusMessagePtr const call{dbus_message_new_method_call(kBus, kBusPath, kBus, "ListNames")};
    if (call == nullptr) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessagePtr const reply{dbus_connection_send_with_reply_and_block(mConnection.get(), call.get(), 2000, &error)};
    dbus_error_free(&error);
    char** names = nullptr;
    int count = 0;
    if (reply == nullptr || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names,
                                                   &count, DBUS_TYPE_INVALID)) {
        return false;
    }
    std::vector<std::string> unique;
    for (int i = 0; i < count; ++i) {
        // Each connection has one unique name, such as ":1.42"; the other names only point to
        // connections already listed by theirs.
        if (names[i][0] == ':') {
            unique.emplace_back(names[i]);
        }
    }
    dbus_free_string_array(names);
    // Costs one question to the bus for each connection until one matches. A connection that left
    // meanwhile gives -1 and is passed over.
    return std::any_of(unique.begin(), unique.end(), [&](std::string const& name) { return ownerPid(name) == pid; });
}

// A condition that never holds makes pumpUntil() read for the whole time. With 0 it still reads
// the socket once, taking what has arrived without waiting.
void HeadUnitClient::pump(int timeoutMs)
{
    (void)pumpUntil([] { return false; }, timeoutMs);
}

// The reference is to the live list, which later calls that read the connection may change.
std::vector<HeadUnitClient::Signal> const& HeadUnitClient::signals()
{
    pump(0);
    return mSignals;
}

std::vector<HeadUnitClient::Signal> HeadUnitClient::signalsNamed(std::string const& name)
{
    std::vector<Signal> named;
    for (Signal const& s : signals()) {
        if (s.name == name) {
            named.push_back(s);
        }
    }
    return named;
}

void HeadUnitClient::clearSignals()
{
    // Reading first drops signals still in the socket too; they would otherwise turn up after the
    // clearing.
    pump(0);
    mSignals.clear();
}

bool HeadUnitClient::waitSignal(std::string const& name, std::string const& fragment, int timeoutMs, Signal* found,
                                std::size_t count)
{
    return pumpUntil(
        [&] {
            // Counting starts over at the first stored signal on each check, so with count 2 and
            // one match already stored, one more is enough. Nothing is removed, and a count of 0
            // is never reached.
            std::size_t seen = 0;
            for (Signal const& s : mSignals) {
                if (s.name == name && (fragment.empty() || s.data.find(fragment) != std::string::npos) &&
                    ++seen == count) {
                    if (found != nullptr) {
                        *found = s;
                    }
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool HeadUnitClient::takeSignal(std::string const& name, std::string const& data, int timeoutMs)
{
    return pumpUntil(
        [&] {
            auto const it = std::find_if(mSignals.begin(), mSignals.end(),
                                         [&](Signal const& s) { return s.name == name && s.data == data; });
            if (it == mSignals.end()) {
                return false;
            }
            // Removes just this one signal, so two equal signals need two calls, and the order of
            // the others is kept.
            mSignals.erase(it);
            return true;
        },
        timeoutMs);
}

// The condition is tested before the socket is read, so one that already holds returns at once
// even with a timeout of 0.
template <class Done>
bool HeadUnitClient::pumpUntil(Done done, int timeoutMs)
{
    takeArrived();
    if (done()) {
        return true;
    }
    if (mConnection == nullptr) {
        return false;
    }
    // No pause between the rounds, since the read itself waits. With 250 ms, reads of up to 100 ms
    // each may end at about 300, because the bound is tested after a read.
    return eventually(
        [&] {
            (void)dbus_connection_read_write(mConnection.get(), std::min(timeoutMs, kStepMs));
            takeArrived();
            return done();
        },
        timeoutMs, 0);
}

bool HeadUnitClient::waitUntil(std::function<bool()> const& done, int timeoutMs)
{
    return pumpUntil(done, timeoutMs);
}

void HeadUnitClient::takeArrived()
{
    if (mConnection == nullptr) {
        return;
    }
    // Popping hands the message over to this pointer, which releases it after each round. Only
    // messages already read from the socket are found here.
    while (DBusMessagePtr const message{dbus_connection_pop_message(mConnection.get())}) {
        take(message.get());
    }
}

void HeadUnitClient::take(DBusMessage* message)
{
    int const type = dbus_message_get_type(message);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        ++mAnswers;
        Answer answer;
        char const* text = nullptr;
        if (type == DBUS_MESSAGE_TYPE_ERROR) {
            char const* errorName = dbus_message_get_error_name(message);
            answer.errorName = errorName != nullptr ? errorName : "";
        } else if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            answer.answered = true;
            answer.result = text;
        }
        // The reply serial is the number send() returned for the call, which is what wait() looks
        // up.
        mAnswersBySerial[dbus_message_get_reply_serial(message)] = answer;
        return;
    }
    if (dbus_message_is_signal(message, kInterface, "Emit")) {
        char const* path = dbus_message_get_path(message);
        std::string const from = path != nullptr ? path : "";
        char const* name = nullptr;
        char const* data = nullptr;
        // The path is tested again because a signal addressed directly to this connection arrives
        // whatever the match rule says.
        if ((mEmitPath.empty() || from == mEmitPath) &&
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data,
                                  DBUS_TYPE_INVALID)) {
            char const* const sender = dbus_message_get_sender(message);
            mSignals.push_back({from, name, data, sender != nullptr ? sender : ""});
        }
        return;
    }
    if (dbus_message_is_signal(message, kBus, "NameOwnerChanged")) {
        char const* name = nullptr;
        char const* oldOwner = nullptr;
        char const* newOwner = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                  DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
            auto const followed = mOwned.find(name);
            if (followed != mOwned.end()) {
                // An empty new owner means the name was given up; a change from one owner straight
                // to another still counts as owned.
                followed->second = newOwner[0] != '\0';
            }
        }
    }
}

} // namespace testsupport
