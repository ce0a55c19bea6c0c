#include "vivizu/SignalSubscription.h"

#include <cstring>

#include "vivizu/NSysDep.h"

namespace vivizu {

namespace {

constexpr char const* kBusInterface = "org.freedesktop.DBus";
constexpr char const* kBusPath = "/org/freedesktop/DBus";

bool tookTooLong(uint64_t before, uint64_t limitMsec)
{
    return NSysDep::VIVIZU_getSystemTime() - before > limitMsec;
}

char const* orEmpty(char const* text)
{
    return text != nullptr ? text : "";
}

} // namespace

bool isPlainRuleValue(char const* value)
{
    return value == nullptr || std::strpbrk(value, "'\\") == nullptr;
}

VivIzuSubscription::VivIzuSubscription(Connection* connection, std::string objectPath, std::string signalName,
                                       VIVIZU_tSignalHandler handler, void* userData)
    : SignalSubscription(connection),
      mObjectPath(std::move(objectPath)),
      mSignalName(std::move(signalName)),
      mHandler(handler),
      mUserData(userData)
{
    mRule = std::string("type='signal',interface='") + VIVIZU_INTERFACE_NAME + "',member='" +
            VIVIZU_INTERFACE_SIGNAL_NAME + "',path='" + mObjectPath + "',arg0='" + mSignalName + "'";
}

bool VivIzuSubscription::dispatchIfMatch(DBusMessage* message, uint64_t limitMsec)
{
    if (!dbus_message_is_signal(message, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_SIGNAL_NAME)) {
        return false;
    }
    char const* const path = dbus_message_get_path(message);
    if (path == nullptr || mObjectPath != path) {
        return false;
    }
    char const* name = nullptr;
    char const* data = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID) ||
        name == nullptr || mSignalName != name) {
        return false;
    }
    if (mHandler != nullptr) {
        uint64_t const before = NSysDep::VIVIZU_getSystemTime();
        mHandler(mSignalName.c_str(), orEmpty(data), mUserData);
        if (tookTooLong(before, limitMsec)) {
            NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                                 "Failed to process D-Bus signal (%s) within %llu msec [PID=%u]", mSignalName.c_str(),
                                 static_cast<unsigned long long>(limitMsec), NSysDep::VIVIZU_getProcId());
        }
    }
    return true;
}

NameOwnerChangedSubscription::NameOwnerChangedSubscription(Connection* connection, std::string busName,
                                                           VIVIZU_tNameOwnerChangedHandler handler, void* userData)
    : SignalSubscription(connection), mBusName(std::move(busName)), mHandler(handler), mUserData(userData)
{
    mRule = std::string("type='signal',interface='") + kBusInterface + "',member='NameOwnerChanged',path='" + kBusPath;
    if (!mBusName.empty()) {
        mRule += "',arg0='" + mBusName;
    }
    mRule += "'";
}

bool NameOwnerChangedSubscription::dispatchIfMatch(DBusMessage* message, uint64_t limitMsec)
{
    if (!dbus_message_is_signal(message, kBusInterface, "NameOwnerChanged") ||
        !dbus_message_has_path(message, kBusPath)) {
        return false;
    }
    char const* name = nullptr;
    char const* oldOwner = nullptr;
    char const* newOwner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID)) {
        return false;
    }
    if (!mBusName.empty() && (name == nullptr || mBusName != name)) {
        return false;
    }
    if (mHandler == nullptr) {
        return true;
    }
    uint64_t const before = NSysDep::VIVIZU_getSystemTime();
    mHandler(orEmpty(name), orEmpty(oldOwner), orEmpty(newOwner), mUserData);
    if (tookTooLong(before, limitMsec)) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Failed to process D-Bus OnNameChange within %llu msec [PID=%u]",
                             static_cast<unsigned long long>(limitMsec), NSysDep::VIVIZU_getProcId());
    }
    return true;
}

} // namespace vivizu
