#include "vivizu/Connection.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vivizu/Command.h"
#include "vivizu/DBusRef.h"
#include "vivizu/Dispatcher.h"
#include "vivizu/NSysDep.h"
#include "vivizu/ServiceRegistration.h"
#include "vivizu/SignalSubscription.h"
#include "vivizu/VivIzuError.h"

namespace vivizu {

std::map<Connection*, DBusConnection*> Connection::msConnCache;

namespace {

constexpr char const* kLocalPath = "/org/freedesktop/DBus/Local";
constexpr char const* kLocalInterface = "org.freedesktop.DBus.Local";
constexpr char const* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr char const* kNoMemoryName = "com.kestro.vivizu.error.NoMemory";
constexpr char const* kBusName = "org.freedesktop.DBus";
constexpr char const* kBusPath = "/org/freedesktop/DBus";
constexpr char const* kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

uint64_t nextConnectionSerial()
{
    static uint64_t counter = 0; // dispatcher thread only
    return ++counter;
}

// The handler time limit: a decimal number with optional sign and trailing text;
// unset or empty means no limit (all ones).
int64_t readLimit()
{
    std::string const text = NSysDep::VIVIZU_getenv("VIVIZU_MAX_DISPATCH_PROC_TIME_MSEC");
    if (text.empty()) {
        return -1;
    }
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

[[noreturn]] void raiseDBusError(ScopedDBusError const& error)
{
    throw DBusException(error.name(), error.message());
}

// Every libdbus connection of the engine is private to libdbus, so it can always be
// closed: one the bus never answered must not stay behind.
void dropConnection(DBusConnection* connection)
{
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// The session bus where libdbus's own look-up finds it: the environment, else the
// user's runtime directory, else an autolaunched bus.
std::string sessionBusAddress()
{
    std::string const address = NSysDep::VIVIZU_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) {
        return address;
    }
    std::string const runtime = NSysDep::VIVIZU_getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (!runtime.empty() && ::lstat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == ::getuid()) {
        std::unique_ptr<char, void (*)(void*)> escaped(dbus_address_escape_value((runtime + "/bus").c_str()),
                                                       &dbus_free);
        if (!escaped) {
            throw std::bad_alloc();
        }
        return std::string("unix:path=") + escaped.get();
    }
    return "autolaunch:";
}

// The address of a well-known bus, as libdbus's bus look-up would take it.
std::string busAddressOf(VIVIZU_tConnType type)
{
    switch (type) {
    case VIVIZU_CONNECTION_SESSION:
        return sessionBusAddress();
    case VIVIZU_CONNECTION_SYSTEM: {
        std::string const address = NSysDep::VIVIZU_getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return address.empty() ? std::string(kSystemBusAddress) : address;
    }
    default: {
        std::string const address = NSysDep::VIVIZU_getenv("DBUS_STARTER_ADDRESS");
        if (address.empty()) {
            throw DBusException(DBUS_ERROR_FAILED, "Unable to determine the address of the message bus");
        }
        return address;
    }
    }
}

// The answer to a pending call, dispatched by deadline; null when none came by then (the
// call is given up) or the connection went first. Each pass reads, writes or dispatches
// what is there, or waits for the socket until the deadline.
DBusMessagePtr awaitReply(DBusConnection* connection, DBusPendingCall* pending, uint64_t deadline)
{
    while (!dbus_pending_call_get_completed(pending)) {
        uint64_t const now = NSysDep::VIVIZU_getSystemTime();
        if (now >= deadline || !dbus_connection_read_write_dispatch(connection, static_cast<int>(deadline - now))) {
            dbus_pending_call_cancel(pending);
            return nullptr;
        }
    }
    return DBusMessagePtr(dbus_pending_call_steal_reply(pending));
}

// Registers a freshly opened connection with its bus ("Hello") and waits for the answer
// at most boundMs, the authentication before it included: libdbus's own registration
// waits without any bound while a bus that took the connection does not authenticate
// it. On failure the connection is closed and released and the error raised.
void registerWithin(DBusConnection* connection, int boundMs)
{
    ScopedDBusError error;
    {
        uint64_t const deadline = NSysDep::VIVIZU_getSystemTime() + static_cast<uint64_t>(boundMs);
        DBusMessagePtr const hello(dbus_message_new_method_call(kBusName, kBusPath, kBusName, "Hello"));
        DBusPendingCall* sent = nullptr;
        if (!hello || !dbus_connection_send_with_reply(connection, hello.get(), &sent, boundMs)) {
            dropConnection(connection);
            throw std::bad_alloc();
        }
        // No pending call: the connection is lost already.
        DBusPendingCallPtr const pending(sent);
        DBusMessagePtr const reply(pending ? awaitReply(connection, pending.get(), deadline) : nullptr);
        char const* unique = nullptr;
        if (!reply && dbus_connection_get_is_connected(connection)) {
            dbus_set_error(error.get(), DBUS_ERROR_TIMEOUT, "The bus did not answer the registration within %d ms",
                           boundMs);
        } else if (!reply) {
            dbus_set_error_const(error.get(), DBUS_ERROR_DISCONNECTED,
                                 "The bus went before it answered the registration");
        } else if (!dbus_set_error_from_message(error.get(), reply.get()) &&
                   dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) &&
                   !dbus_bus_set_unique_name(connection, unique)) {
            dbus_set_error_const(error.get(), DBUS_ERROR_NO_MEMORY, "Not enough memory");
        }
    }
    if (error.isSet()) {
        dropConnection(connection);
        raiseDBusError(error);
    }
}

} // namespace

Connection* Connection::create(VIVIZU_tConnType type, int privateConnection, Dispatcher* dispatcher)
{
    if (type != VIVIZU_CONNECTION_SESSION && type != VIVIZU_CONNECTION_SYSTEM && type != VIVIZU_CONNECTION_STARTER) {
        throw VivIzuError(VIVIZU_ERR_BAD_ARGS, "Unknown connection type");
    }
    return open(busAddressOf(type), privateConnection != 0, dispatcher);
}

Connection* Connection::create(char const* address, int privateConnection, Dispatcher* dispatcher)
{
    return open(address != nullptr ? address : "", privateConnection != 0, dispatcher);
}

// libdbus shares connections only through its own bus look-up and registration, which
// cannot be bounded; so the engine shares them itself, by address, as long as they are
// connected (libdbus forgets a shared connection once it is lost, too).
Connection* Connection::findShared(std::string const& address)
{
    for (auto const& entry : msConnCache) {
        Connection* const connection = entry.first;
        if (!connection->mPrivate && connection->mSharedAddress == address && connection->isConnected()) {
            return connection;
        }
    }
    return nullptr;
}

Connection* Connection::open(std::string const& address, bool privateConnection, Dispatcher* dispatcher)
{
    if (!privateConnection) {
        if (Connection* const live = findShared(address)) {
            // Every reference holds one libdbus reference.
            dbus_connection_ref(live->mConnection);
            live->incRef();
            return live;
        }
    }
    // Copied before anything is opened: nothing may throw between the open and the binding.
    std::string shared = privateConnection ? std::string() : address;
    ScopedDBusError error;
    DBusConnection* const raw = dbus_connection_open_private(address.c_str(), error.get());
    if (raw == nullptr) {
        raiseDBusError(error);
    }
    registerWithin(raw, kRegistrationBoundMs);
    Connection* const made = new (std::nothrow) Connection(raw, privateConnection, dispatcher);
    if (made == nullptr) {
        dropConnection(raw);
        throw std::bad_alloc();
    }
    made->mSharedAddress.swap(shared);
    return made;
}

Connection::Connection(DBusConnection* connection, bool privateConnection, Dispatcher* dispatcher)
    : mConnection(connection),
      mPrivate(privateConnection),
      mRefCount(1),
      mDispatcher(dispatcher),
      mLimitMsec(readLimit()),
      mSerial(nextConnectionSerial())
{
    dbus_connection_set_exit_on_disconnect(mConnection, FALSE);
    dbus_connection_set_dispatch_status_function(mConnection, &Connection::onDispatchStatusUpdate, this, nullptr);
    char const* failure = nullptr;
    if (!dbus_connection_set_watch_functions(mConnection, &Dispatcher::onAddWatchCallback,
                                             &Dispatcher::onRemoveWatchCallBack, &Dispatcher::onToggleWatchCallback,
                                             mDispatcher, nullptr)) {
        failure = "Unable to 'watch' callback handlers";
    } else if (!dbus_connection_set_timeout_functions(mConnection, &Dispatcher::onAddTimeoutCallback,
                                                      &Dispatcher::onRemoveTimeoutCallback,
                                                      &Dispatcher::onToggleTimeoutCallback, mDispatcher, nullptr)) {
        failure = "Unable to 'watch' callback handlers";
    } else if (!dbus_connection_add_filter(mConnection, &Connection::messageFilter, this, nullptr)) {
        failure = "Unable to add message filter";
    }
    if (failure != nullptr) {
        unbindCallbacks();
        dropConnection(mConnection);
        throw DBusException(kNoMemoryName, failure);
    }
    try {
        msConnCache[this] = mConnection;
        mDispatcher->addPending(this);
    } catch (...) {
        msConnCache.erase(this);
        dbus_connection_remove_filter(mConnection, &Connection::messageFilter, this);
        unbindCallbacks();
        dropConnection(mConnection);
        throw;
    }
}

// A libdbus connection may outlive this object (a shared one, or one a pending call
// still holds), so nothing of it may keep pointing at us or at our dispatcher.
void Connection::unbindCallbacks()
{
    dbus_connection_set_dispatch_status_function(mConnection, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(mConnection, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(mConnection, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Connection::~Connection()
{
    mDispatcher->removePending(this);
    cancelAllPending();
    for (SignalSubscription* subscription : mSubscriptions) {
        delete subscription;
    }
    for (ServiceRegistration* registration : mRegistrations) {
        delete registration;
    }
}

DBusConnection* Connection::getDBusConnection(Connection* connection)
{
    auto const found = msConnCache.find(connection);
    return found != msConnCache.end() ? found->second : nullptr;
}

bool Connection::isLive(Connection* connection, uint64_t serial)
{
    return getDBusConnection(connection) != nullptr && connection->mSerial == serial;
}

bool Connection::isConnected() const
{
    return dbus_connection_get_is_connected(mConnection) != 0;
}

void Connection::incRef()
{
    ++mRefCount;
}

void Connection::decRef()
{
    if (--mRefCount > 0) {
        dbus_connection_unref(mConnection);
        return;
    }
    if (isConnected()) {
        for (SignalSubscription* subscription : mSubscriptions) {
            dbus_bus_remove_match(mConnection, subscription->getRule().c_str(), nullptr);
            subscription->leaving();
        }
        for (ServiceRegistration* registration : mRegistrations) {
            dbus_bus_release_name(mConnection, registration->busName().c_str(), nullptr);
        }
        dbus_connection_flush(mConnection);
    }
    dbus_connection_remove_filter(mConnection, &Connection::messageFilter, this);
    // Waiting commands hold libdbus pending calls of this connection: give them up
    // (reporting the cancellation) while the connection is still whole.
    cancelAllPending();
    unbindCallbacks();
    msConnCache.erase(this);
    dropConnection(mConnection);
    delete this;
}

void Connection::cancelAllPending()
{
    while (!mPending.empty()) {
        ReplyCommand* const command = *mPending.begin();
        mPending.erase(mPending.begin());
        try {
            command->cancel(*mDispatcher);
        } catch (std::exception const&) {
        }
        delete command;
    }
}

bool Connection::completeLost(DBusMessage* reply)
{
    dbus_uint32_t const replySerial = dbus_message_get_reply_serial(reply);
    for (ReplyCommand* command : mPending) {
        if (command->awaits(replySerial)) {
            mPending.erase(command);
            try {
                command->completeLost(reply);
            } catch (std::exception const&) {
            }
            delete command;
            return true;
        }
    }
    return false;
}

void Connection::failAllPending()
{
    while (!mPending.empty()) {
        ReplyCommand* const command = *mPending.begin();
        mPending.erase(mPending.begin());
        try {
            command->completeLost(nullptr);
        } catch (std::exception const&) {
        }
        delete command;
    }
}

void Connection::setDisconnectHandler(VIVIZU_tDisconnectHandler handler, void* context)
{
    mOnLost = handler;
    mOnLostContext = context;
    mLostReported = false;
    // The "Disconnected" signal may still be queued; whichever comes first reports.
    if (!isConnected()) {
        reportLost();
    }
}

void Connection::reportLost()
{
    if (mLostReported || mOnLost == nullptr) {
        return;
    }
    mLostReported = true;
    try {
        mOnLost(this, mOnLostContext);
    } catch (...) {
    }
}

void Connection::release(Connection* connection)
{
    if (getDBusConnection(connection) != nullptr) {
        connection->decRef();
    }
}

void Connection::forceReleaseAll()
{
    while (!msConnCache.empty()) {
        Connection* const first = msConnCache.begin()->first;
        while (getDBusConnection(first) != nullptr) {
            first->decRef();
        }
    }
}

bool Connection::dispatchMessages()
{
    if (!isConnected() && dbus_connection_get_dispatch_status(mConnection) == DBUS_DISPATCH_COMPLETE) {
        return true;
    }
    for (;;) {
        DBusDispatchStatus const status = dbus_connection_dispatch(mConnection);
        if (status == DBUS_DISPATCH_COMPLETE) {
            return true;
        }
        if (status == DBUS_DISPATCH_NEED_MEMORY) {
            return false;
        }
        // A handler may have closed this very connection; it stays live until released.
        if (getDBusConnection(this) == nullptr) {
            return true;
        }
    }
}

void Connection::onDispatchStatusUpdate(DBusConnection*, DBusDispatchStatus status, void* connection)
{
    auto* const self = static_cast<Connection*>(connection);
    if (status == DBUS_DISPATCH_DATA_REMAINS && getDBusConnection(self) != nullptr) {
        self->mDispatcher->addPending(self);
    }
}

DBusHandlerResult Connection::messageFilter(DBusConnection*, DBusMessage* message, void* connection)
{
    auto* const self = static_cast<Connection*>(connection);
    if (getDBusConnection(self) == nullptr) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_signal(message, kLocalInterface, "Disconnected") &&
        dbus_message_has_path(message, kLocalPath)) {
        // libdbus queued its time-out errors ahead of this signal; whatever still waits
        // now would wait for ever.
        self->failAllPending();
        if (getDBusConnection(self) != nullptr && self->mPrivate) {
            dbus_connection_close(self->mConnection);
        }
        if (getDBusConnection(self) != nullptr) {
            self->reportLost();
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    int const type = dbus_message_get_type(message);
    // On a lost connection libdbus hands the errors it makes up for its pending calls to
    // the filters rather than to the calls; while connected, replies to our calls never
    // come this way.
    if (type == DBUS_MESSAGE_TYPE_ERROR && !self->isConnected() && self->completeLost(message)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
        // Only the bus daemon hands over names; the subscriptions still see the signal.
        if (dbus_message_is_signal(message, kBusName, "NameAcquired") && dbus_message_has_sender(message, kBusName)) {
            char const* name = nullptr;
            if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
                self->nameAcquired(name);
            }
        }
        bool matched = false;
        // A handler may submit commands but cannot end a subscription synchronously,
        // so the set stays as it is during the walk.
        for (SignalSubscription* subscription : self->mSubscriptions) {
            try {
                matched = subscription->dispatchIfMatch(message, static_cast<uint64_t>(self->mLimitMsec)) || matched;
            } catch (std::exception const&) {
            }
        }
        return matched ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_method_call(message, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_METHOD_NAME)) {
        char const* method = nullptr;
        char const* parameters = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                   DBUS_TYPE_INVALID)) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        char const* const path = dbus_message_get_path(message);
        for (ServiceRegistration* registration : self->mRegistrations) {
            // A registration still waiting for its name is not offered yet.
            if (path != nullptr && registration->ownsName() && registration->objectPath() == path) {
                try {
                    registration->dispatch(message, method, parameters, static_cast<uint64_t>(self->mLimitMsec));
                } catch (std::exception const&) {
                }
                return DBUS_HANDLER_RESULT_HANDLED;
            }
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_method_call(message, kIntrospectable, INTROSPECTION_INTERFACE_METHOD_NAME)) {
        return self->introspect(message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult Connection::introspect(DBusMessage* message)
{
    char const* const path = dbus_message_get_path(message);
    if (path == nullptr) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::vector<ServiceRegistration const*> registrations;
    for (ServiceRegistration const* registration : mRegistrations) {
        if (registration->ownsName()) {
            registrations.push_back(registration);
        }
    }
    std::string const text = introspectionText(path, registrations);
    char const* data = text.c_str();
    if (!dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID) ||
        !dbus_connection_send(mConnection, reply.get(), nullptr)) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

void Connection::registerPending(ReplyCommand* command)
{
    mPending.insert(command);
}

void Connection::unregisterPending(ReplyCommand* command)
{
    mPending.erase(command);
}

VIVIZU_tStatus Connection::cancelPendingByHandle(unsigned int handle)
{
    for (auto const& entry : msConnCache) {
        Connection* const connection = entry.first;
        for (ReplyCommand* command : connection->mPending) {
            if (command->handle == handle) {
                connection->mPending.erase(command);
                try {
                    command->cancel(*connection->mDispatcher);
                } catch (std::exception const&) {
                }
                delete command;
                return VIVIZU_ERR_OK;
            }
        }
    }
    return VIVIZU_ERR_NOT_FOUND;
}

// Registrations and subscriptions are kept the same way: owned in a set of the
// connection, valid as handles while some live connection holds them.
template <typename Item>
void Connection::removeOwned(std::set<Item*>& items, Item* item, char const* missing)
{
    if (items.erase(item) == 0) {
        throw VivIzuError(VIVIZU_ERR_BAD_ARGS, missing);
    }
    delete item;
}

template <typename Item>
bool Connection::heldByAny(std::set<Item*> Connection::*items, Item* item)
{
    for (auto const& entry : msConnCache) {
        if ((entry.first->*items).count(item) != 0) {
            return true;
        }
    }
    return false;
}

void Connection::registerService(ServiceRegistration* registration)
{
    mRegistrations.insert(registration);
}

void Connection::unregisterService(ServiceRegistration* registration)
{
    removeOwned(mRegistrations, registration, "Service registration does not exist");
}

void Connection::nameAcquired(char const* busName)
{
    for (ServiceRegistration* registration : mRegistrations) {
        if (registration->busName() == busName) {
            registration->nameAcquired();
        }
    }
}

bool Connection::serviceRegExists(ServiceRegistration* registration)
{
    return heldByAny(&Connection::mRegistrations, registration);
}

void Connection::subscribeSignal(SignalSubscription* subscription)
{
    mSubscriptions.insert(subscription);
    // Held now: whatever joining cannot do, the subscription makes up for later.
    try {
        subscription->joined();
    } catch (std::exception const&) {
    }
}

void Connection::unsubscribeSignal(SignalSubscription* subscription)
{
    if (mSubscriptions.count(subscription) != 0) {
        subscription->leaving();
    }
    removeOwned(mSubscriptions, subscription, "Subscription does not exist");
}

bool Connection::signalSubExists(SignalSubscription* subscription)
{
    return heldByAny(&Connection::mSubscriptions, subscription);
}

namespace NUtil {

std::string busNameToObjPath(char const* busName)
{
    std::string path = "/";
    if (busName == nullptr) {
        return path;
    }
    for (char const* p = busName; *p != '\0'; ++p) {
        char const c = *p;
        if (c == '.') {
            path += '/';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            path += c;
        } else {
            path += '_';
        }
    }
    return path;
}

} // namespace NUtil

} // namespace vivizu
