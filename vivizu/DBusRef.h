// Owners of libdbus handles inside the engine: each releases its handle with the right call.
#pragma once

#include <dbus/dbus.h>
#include <memory>

namespace vivizu {

// Gives back one reference, so the pointer must own one: a borrowed message needs dbus_message_ref
// first. unique_ptr skips the call on null.
struct DBusMessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

struct DBusPendingCallUnref {
    // Drops the reference without cancelling the call, whose reply may still arrive.
    void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using DBusPendingCallPtr = std::unique_ptr<DBusPendingCall, DBusPendingCallUnref>;

class ScopedDBusError {
public:
    // libdbus expects an initialised, unset error wherever one is passed in.
    ScopedDBusError() { dbus_error_init(&mError); }
    ~ScopedDBusError() { dbus_error_free(&mError); }
    // A copy would free the same strings twice.
    ScopedDBusError(ScopedDBusError const&) = delete;
    ScopedDBusError& operator=(ScopedDBusError const&) = delete;

    DBusError* get() { return &mError; }
    bool isSet() const { return dbus_error_is_set(&mError) != 0; }
    // Empty instead of null while no error is set; otherwise the text lives only as long as this
    // object.
    char const* name() const { return mError.name != nullptr ? mError.name : ""; }
    char const* message() const { return mError.message != nullptr ? mError.message : ""; }

private:
    DBusError mError;
};

} // namespace vivizu
