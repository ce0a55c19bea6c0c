// A head unit that keeps many "Invoke" calls of a service in flight: one private libdbus
// connection pumped only by the test thread; each call is sent at once and its answer is
// waited for later by its serial, with a bound.
#pragma once

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace testsupport {

class ServiceCaller {
public:
    struct Reply {
        bool received = false;
        bool error = false;
        std::string text; // the result, or the error name
    };

    ServiceCaller(std::string busName, std::string objectPath)
        : mBusName(std::move(busName)), mPath(std::move(objectPath))
    {
    }
    ~ServiceCaller()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }
    ServiceCaller(const ServiceCaller&) = delete;
    ServiceCaller& operator=(const ServiceCaller&) = delete;

    bool connect(const std::string& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        return mConnection != nullptr && dbus_bus_register(mConnection, nullptr);
    }

    // Sends one "Invoke"; its serial (0 when it could not be sent).
    dbus_uint32_t send(const std::string& method, const std::string& parameters)
    {
        DBusMessage* call =
            dbus_message_new_method_call(mBusName.c_str(), mPath.c_str(), "com.kestro.ServiceIpc", "Invoke");
        const char* m = method.c_str();
        const char* p = parameters.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
        dbus_uint32_t serial = 0;
        if (!dbus_connection_send(mConnection, call, &serial)) {
            serial = 0;
        }
        dbus_message_unref(call);
        dbus_connection_flush(mConnection);
        return serial;
    }

    // The answer to serial, waited for at most ms (0: only what has come by now); taken.
    Reply wait(dbus_uint32_t serial, int ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                take(m);
                dbus_message_unref(m);
            }
            auto it = mReplies.find(serial);
            if (it != mReplies.end()) {
                Reply r = it->second;
                mReplies.erase(it);
                return r;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Reply{};
            }
            (void)dbus_connection_read_write(mConnection, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }
    Reply call(const std::string& method, const std::string& parameters, int ms = 10000)
    {
        return wait(send(method, parameters), ms);
    }
    // How many answers came in all, taken or not, a second one to a call included.
    std::size_t answers() const { return mAnswers; }

private:
    void take(DBusMessage* m)
    {
        const int type = dbus_message_get_type(m);
        if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) {
            return;
        }
        ++mAnswers;
        Reply r;
        r.received = true;
        r.error = type == DBUS_MESSAGE_TYPE_ERROR;
        const char* text = nullptr;
        if (r.error) {
            r.text = dbus_message_get_error_name(m);
        } else if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            r.text = text;
        }
        mReplies[dbus_message_get_reply_serial(m)] = r;
    }

    std::string mBusName;
    std::string mPath;
    DBusConnection* mConnection = nullptr;
    std::map<dbus_uint32_t, Reply> mReplies;
    std::size_t mAnswers = 0;
};

} // namespace testsupport
