/*
 * Talks to a D-Bus daemon over one private libdbus connection and keeps the "Emit" signals it
 * delivers in a list that tests query. Once connect has succeeded, incoming signals wait in
 * libdbus until pump dispatches them, which runs filter and appends to mSignals. No thread does
 * this in the background, so the list grows only while a method that pumps is running. The waiting
 * methods loop over check, deadline and pump, so signals are recorded during a wait for something
 * else too.
 */
#include "tests/e2e/E2EBusClient.h"

#include <chrono>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes negative: 1.5 ms left gives 1, while 0.4 ms
// left or a passed deadline gives 0, which the wait loops take as expired.
int msLeft(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A message that is unreferenced when it goes out of scope.
struct MessageRef {
    DBusMessage* message;
    ~MessageRef()
    {
        // Null is a normal value here: libdbus returns it when a message can't be allocated or a
        // call gets no usable reply.
        if (message != nullptr) {
            dbus_message_unref(message);
        }
    }
};

} // namespace

E2EBusClient::~E2EBusClient()
{
    if (mConnection != nullptr) {
        // A private connection is not shared, so its owner must close it before dropping the last
        // reference.
        dbus_connection_close(mConnection);
        dbus_connection_unref(mConnection);
    }
}

bool E2EBusClient::connect(std::string const& address)
{
    DBusError error;
    dbus_error_init(&error);
    mConnection = dbus_connection_open_private(address.c_str(), &error);
    if (mConnection == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    // With this flag on, libdbus would end the whole test process when the bus goes away, which
    // E2ESystem::killBus brings about on purpose.
    dbus_connection_set_exit_on_disconnect(mConnection, FALSE);
    // Registering says hello to the daemon and obtains the unique name; the daemon accepts no
    // other call before it.
    if (!dbus_bus_register(mConnection, &error)) {
        dbus_error_free(&error);
        return false;
    }
    // Passing an error makes this call wait for the daemon's answer, so the match is in force once
    // connect returns and later signals are not missed.
    dbus_bus_add_match(mConnection, "type='signal',interface='com.kestro.ServiceIpc',member='Emit'", &error);
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return false;
    }
    // Signals arriving before the filter is added are not lost, since nothing is dispatched until
    // the first pump.
    return dbus_connection_add_filter(mConnection, &E2EBusClient::filter, this, nullptr) != FALSE;
}

DBusHandlerResult E2EBusClient::filter(DBusConnection*, DBusMessage* message, void* self)
{
    if (dbus_message_is_signal(message, "com.kestro.ServiceIpc", "Emit")) {
        char const* name = nullptr;
        char const* data = nullptr;
        // The two strings belong to the message and are copied into the Signal. An "Emit" with
        // other argument types is not recorded.
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data,
                                  DBUS_TYPE_INVALID)) {
            char const* path = dbus_message_get_path(message);
            static_cast<E2EBusClient*>(self)->mSignals.push_back({path != nullptr ? path : "", name, data});
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Waits up to timeoutMs for socket traffic, 0 meaning no wait, then dispatches what is queued. It
// can return early on any traffic, so callers check their condition again.
void E2EBusClient::pump(int timeoutMs)
{
    if (mConnection == nullptr) {
        return;
    }
    (void)dbus_connection_read_write(mConnection, timeoutMs);
    while (dbus_connection_dispatch(mConnection) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

std::string E2EBusClient::pathOf(std::string const& busName)
{
    std::string path = "/" + busName;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    return path;
}

// Blocks for the reply and yields one of three outcomes: answered with the text; an error name,
// also on a timeout; or neither, when the message could not be built or the return holds no
// leading string.
E2EBusClient::Answer E2EBusClient::invoke(std::string const& busName, std::string const& method,
                                          std::string const& parameters, int timeoutMs)
{
    Answer answer;
    if (mConnection == nullptr) {
        return answer;
    }
    MessageRef call{dbus_message_new_method_call(busName.c_str(), pathOf(busName).c_str(), "com.kestro.ServiceIpc",
                                                 "Invoke")};
    // libdbus takes the address of a char pointer for a string argument, hence the named locals.
    char const* m = method.c_str();
    char const* p = parameters.c_str();
    if (call.message == nullptr ||
        !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID)) {
        return answer;
    }
    DBusError error;
    dbus_error_init(&error);
    MessageRef reply{dbus_connection_send_with_reply_and_block(mConnection, call.message, timeoutMs, &error)};
    if (reply.message == nullptr) {
        answer.errorName = error.name != nullptr ? error.name : "";
        dbus_error_free(&error);
    } else {
        char const* result = nullptr;
        if (dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
            answer.answered = true;
            answer.result = result;
        }
    }
    // Signals that came meanwhile were queued; take them now.
    pump(0);
    return answer;
}

bool E2EBusClient::invokeNoReply(std::string const& busName, std::string const& method,
                                 std::string const& parameters)
{
    if (mConnection == nullptr) {
        return false;
    }
    MessageRef call{dbus_message_new_method_call(busName.c_str(), pathOf(busName).c_str(), "com.kestro.ServiceIpc",
                                                 "Invoke")};
    char const* m = method.c_str();
    char const* p = parameters.c_str();
    if (call.message == nullptr ||
        !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID)) {
        return false;
    }
    dbus_message_set_no_reply(call.message, TRUE);
    bool const sent = dbus_connection_send(mConnection, call.message, nullptr) != FALSE;
    // The send only queues the message; the flush writes it out, as no later pump is certain. True
    // means queued, not that the service received it.
    dbus_connection_flush(mConnection);
    return sent;
}

bool E2EBusClient::hasOwner(std::string const& busName)
{
    if (mConnection == nullptr) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    // A failed query also reads as not owned.
    bool const owned = dbus_bus_name_has_owner(mConnection, busName.c_str(), &error) != FALSE;
    dbus_error_free(&error);
    pump(0);
    return owned;
}

bool E2EBusClient::waitOwner(std::string const& busName, bool present, int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before the deadline, so even a timeout of 0 gets one look.
        if (hasOwner(busName) == present) {
            return true;
        }
        if (msLeft(deadline) == 0) {
            return false;
        }
        // The bus has no "owner changed" wait for one name without a match rule; ask again.
        pump(std::min(20, msLeft(deadline)));
    }
}

long E2EBusClient::ownerPid(std::string const& busName)
{
    if (mConnection == nullptr) {
        return -1;
    }
    MessageRef call{dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID")};
    char const* name = busName.c_str();
    if (call.message == nullptr ||
        !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return -1;
    }
    DBusError error;
    dbus_error_init(&error);
    MessageRef reply{dbus_connection_send_with_reply_and_block(mConnection, call.message, 2000, &error)};
    dbus_error_free(&error);
    dbus_uint32_t pid = 0;
    if (reply.message == nullptr ||
        !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
        return -1;
    }
    return static_cast<long>(pid);
}

bool E2EBusClient::processOnBus(long pid)
{
    if (mConnection == nullptr) {
        return false;
    }
    MessageRef call{dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ListNames")};
    DBusError error;
    dbus_error_init(&error);
    MessageRef reply{call.message != nullptr
                         ? dbus_connection_send_with_reply_and_block(mConnection, call.message, 2000, &error)
                         : nullptr};
    dbus_error_free(&error);
    char** names = nullptr;
    int count = 0;
    if (reply.message == nullptr || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING,
                                                           &names, &count, DBUS_TYPE_INVALID)) {
        return false;
    }
    std::vector<std::string> unique;
    for (int i = 0; i < count; ++i) {
        // Unique names start with a colon and each connection has exactly one, so well-known names
        // would only repeat the same processes.
        if (names[i][0] == ':') {
            unique.emplace_back(names[i]);
        }
    }
    dbus_free_string_array(names);
    for (std::string const& name : unique) {
        // A connection that left after the listing gives -1 and simply doesn't match.
        if (ownerPid(name) == pid) {
            return true;
        }
    }
    return false;
}

// The reference is to the live list, which later pumping or clearing changes.
std::vector<E2EBusClient::Signal> const& E2EBusClient::signals()
{
    pump(0);
    return mSignals;
}

void E2EBusClient::clearSignals()
{
    // Takes in what has already arrived first, so that old signals are dropped too and can't
    // satisfy a later wait.
    pump(0);
    mSignals.clear();
}

std::vector<E2EBusClient::Signal> E2EBusClient::signalsNamed(std::string const& name)
{
    std::vector<Signal> named;
    for (Signal const& s : signals()) {
        if (s.name == name) {
            named.push_back(s);
        }
    }
    return named;
}

bool E2EBusClient::waitSignal(std::string const& name, std::string const& fragment, int timeoutMs, Signal* found)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // An index, not an iterator, because pump may reallocate the list. Signals recorded before the
    // call count as well, so tests clear first when they want a new one. Entries already checked
    // are not scanned again.
    size_t checked = 0;
    for (;;) {
        for (; checked < mSignals.size(); ++checked) {
            Signal const& s = mSignals[checked];
            if (s.name == name && (fragment.empty() || s.data.find(fragment) != std::string::npos)) {
                if (found != nullptr) {
                    *found = s;
                }
                return true;
            }
        }
        if (msLeft(deadline) == 0 || mConnection == nullptr) {
            return false;
        }
        pump(std::min(100, msLeft(deadline)));
    }
}

} // namespace testsupport
