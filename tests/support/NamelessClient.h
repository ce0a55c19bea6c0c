// A plain libdbus client of its own on a bus, owning no name unless it takes one: what any
// program on the bus can send. Used on one thread at a time.
#pragma once

#include <cstdlib>
#include <dbus/dbus.h>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class NamelessClient {
public:
    explicit NamelessClient(std::string const& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        if (mConnection != nullptr && dbus_bus_register(mConnection, nullptr)) {
            mUnique = dbus_bus_get_unique_name(mConnection);
        }
    }
    ~NamelessClient()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }
    NamelessClient(NamelessClient const&) = delete;
    NamelessClient& operator=(NamelessClient const&) = delete;

    bool ok() const { return !mUnique.empty(); }
    std::string const& unique() const { return mUnique; }

    // Takes a name that a later claimant may take over.
    bool take(char const* name)
    {
        return dbus_bus_request_name(mConnection, name, DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                     nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }

    // Takes a name from an owner that allows it, as a restarted service does.
    bool takeOver(char const* name)
    {
        return dbus_bus_request_name(mConnection, name,
                                     DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_ALLOW_REPLACEMENT |
                                         DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                     nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }

    // Holds a name as a running instance does: no later claimant takes it over, only
    // release() frees it.
    bool hold(char const* name)
    {
        return dbus_bus_request_name(mConnection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    bool release(char const* name)
    {
        return dbus_bus_release_name(mConnection, name, nullptr) == DBUS_RELEASE_NAME_REPLY_RELEASED;
    }

    // Queues the service-IPC "Emit" signal with that path, name and data; with a destination
    // the bus hands it to that connection alone, whatever rules the connection has.
    bool queue(char const* path, char const* name, char const* data, char const* destination = nullptr)
    {
        DBusMessage* signal = dbus_message_new_signal(path, "com.kestro.ServiceIpc", "Emit");
        bool const queued =
            signal != nullptr && (destination == nullptr || dbus_message_set_destination(signal, destination)) &&
            dbus_message_append_args(signal, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID) &&
            dbus_connection_send(mConnection, signal, nullptr);
        if (signal != nullptr) {
            dbus_message_unref(signal);
        }
        return queued;
    }

    // Queues a NameOwnerChanged of its own making, dressed as the bus daemon's.
    bool queueOwnerChange(char const* name, char const* oldOwner, char const* newOwner)
    {
        DBusMessage* signal =
            dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
        bool const queued = signal != nullptr &&
                            dbus_message_append_args(signal, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                                     DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                            dbus_connection_send(mConnection, signal, nullptr);
        if (signal != nullptr) {
            dbus_message_unref(signal);
        }
        return queued;
    }

    // Waits (bounded) for an answer of the bus daemon: it has routed everything sent
    // before by then, so what it sends to others afterwards reaches them behind that.
    bool roundTrip()
    {
        DBusMessage* ask = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetId");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(mConnection, ask, 10000, nullptr);
        dbus_message_unref(ask);
        if (reply == nullptr) {
            return false;
        }
        dbus_message_unref(reply);
        return true;
    }

    // The signal, routed by the bus daemon before this returns.
    bool emit(char const* path, char const* name, char const* data) { return queue(path, name, data) && roundTrip(); }

private:
    DBusConnection* mConnection = nullptr;
    std::string mUnique;
};

// Emits as the owner of busName on the session bus of the moment, as the service itself
// would: a client of the test takes the name on first use and keeps it (a new client when
// the bus or the name changes). The clients stay open until the process ends: the library
// under test may have shut libdbus down before static objects go.
inline bool emitAsOwner(char const* busName, char const* path, char const* name, char const* data)
{
    static auto* const owners = new std::vector<std::pair<std::string, NamelessClient*>>();
    char const* const bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string const key = std::string(bus != nullptr ? bus : "") + "\n" + busName;
    if (owners->empty() || owners->back().first != key) {
        auto* const owner = new NamelessClient(bus != nullptr ? bus : "");
        owners->emplace_back(key, owner);
        if (!owner->ok() || !owner->take(busName)) {
            owners->back().first.clear();
            return false;
        }
    }
    return owners->back().second->emit(path, name, data);
}

} // namespace testsupport
