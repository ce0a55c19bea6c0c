// What the following-master and announcement bridge tests share: a head-unit D-Bus client
// (plain libdbus on its own private connection) that calls a service's "Invoke" method and
// collects its "Emit" signals, and the environment every bridge test stands on: a private
// dbus-daemon, the shared service-IPC connection on it, the broker and dabsim as real
// processes, and the bridge on an XRB connection thread as start-up runs it.
// One test thread uses each object.
#pragma once

#include "tests/support/DBusDaemon.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/XRBInterfacePeers.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridgetest {

// The bus name and object path of a service of the convention "com.kestro.service.<interface>.<role>".
inline std::string busName(const std::string& interfaceName, const std::string& role)
{
    return "com.kestro.service." + interfaceName + "." + role;
}

inline std::string objectPath(const std::string& name)
{
    std::string path = "/" + name;
    for (char& c : path) {
        c = c == '.' ? '/' : c;
    }
    return path;
}

class HeadUnit {
public:
    HeadUnit(const std::string& address, std::string service)
        : mService(std::move(service)), mPath(objectPath(mService))
    {
        DBusError error;
        dbus_error_init(&error);
        mConnection = dbus_connection_open_private(address.c_str(), &error);
        if (mConnection != nullptr && !dbus_bus_register(mConnection, &error)) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
            mConnection = nullptr;
        }
        if (mConnection != nullptr) {
            const std::string rule =
                "type='signal',interface='com.kestro.ServiceIpc',member='Emit',path='" + mPath + "'";
            dbus_bus_add_match(mConnection, rule.c_str(), &error);
        }
        dbus_error_free(&error);
    }
    ~HeadUnit()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }
    HeadUnit(const HeadUnit&) = delete;
    HeadUnit& operator=(const HeadUnit&) = delete;

    bool ok() const { return mConnection != nullptr; }

    // The method's answer text; nothing when no answer came within timeoutMs (or an error did).
    std::optional<std::string> call(const std::string& method, const std::string& parameters, int timeoutMs = 5000)
    {
        DBusMessage* message = dbus_message_new_method_call(mService.c_str(), mPath.c_str(), "com.kestro.ServiceIpc",
                                                            "Invoke");
        const char* m = method.c_str();
        const char* p = parameters.c_str();
        dbus_message_append_args(message, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(mConnection, message, timeoutMs, &error);
        dbus_message_unref(message);
        std::optional<std::string> result;
        const char* text = nullptr;
        if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            result = std::string(text);
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        return result;
    }

    // Waits at most timeoutMs until the service's signal name carried data; consumes that
    // signal only, so the ones before it stay for the checks of what else came.
    bool waitSignal(const std::string& name, const std::string& data, int timeoutMs = 10000)
    {
        return pump(timeoutMs, [&] { return take(name, data); });
    }

    // Collects the signals that arrive within ms; for checks that something did not come,
    // made after an event that would have come later than it.
    void collect(int ms) { pump(ms, [] { return false; }); }

    // The signals received and not yet consumed, oldest first, as name + " " + data.
    std::vector<std::string> signals()
    {
        pump(0, [] { return false; });
        std::vector<std::string> out;
        for (const auto& s : mSignals) {
            out.push_back(s.first + " " + s.second);
        }
        return out;
    }
    void clear()
    {
        pump(0, [] { return false; });
        mSignals.clear();
    }

    // Waits at most timeoutMs until the service's name is (or is no longer) on the bus.
    bool waitOwner(bool present, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            DBusError error;
            dbus_error_init(&error);
            const bool has = dbus_bus_name_has_owner(mConnection, mService.c_str(), &error);
            dbus_error_free(&error);
            if (has == present) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // The bus has no wait for a name; each round trip is a bounded step.
            (void)dbus_connection_read_write(mConnection, 20);
        }
    }

private:
    template <class Done>
    bool pump(int timeoutMs, Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            drain();
            if (done()) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            (void)dbus_connection_read_write(mConnection, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    void drain()
    {
        while (DBusMessage* message = dbus_connection_pop_message(mConnection)) {
            if (dbus_message_is_signal(message, "com.kestro.ServiceIpc", "Emit") &&
                mPath == (dbus_message_get_path(message) != nullptr ? dbus_message_get_path(message) : "")) {
                const char* name = nullptr;
                const char* data = nullptr;
                if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data,
                                          DBUS_TYPE_INVALID)) {
                    mSignals.emplace_back(name, data);
                }
            }
            dbus_message_unref(message);
        }
    }

    bool take(const std::string& name, const std::string& data)
    {
        for (std::size_t i = 0; i < mSignals.size(); ++i) {
            if (mSignals[i].first == name && mSignals[i].second == data) {
                mSignals.erase(mSignals.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }

    std::string mService;
    std::string mPath;
    DBusConnection* mConnection = nullptr;
    std::vector<std::pair<std::string, std::string>> mSignals;
};

// dabsim's control commands of the tests.
inline std::string push(const std::string& iface, const std::string& id, const std::string& member,
                        const std::string& value)
{
    return "{\"cmd\":\"push\",\"interface\":\"" + iface + "\",\"id\":\"" + id + "\",\"" + member + "\":" + value + "}";
}

inline std::string fault(const std::string& iface, const std::string& id, const std::string& rest)
{
    return "{\"cmd\":\"fault\",\"interface\":\"" + iface + "\",\"id\":\"" + id + "\"," + rest + "}";
}

// The private bus with the process's service-IPC connection on it, and dabsim.
class BridgeEnvironment : public ::testing::Test {
protected:
    void startEnvironment()
    {
        ASSERT_TRUE(daemon.ok());
        // The first use connects the holder to the bus the daemon just named.
        ASSERT_EQ(CVIVIZUConnection::getInstance()->start(), 0xFFFFFFFFu);
        ASSERT_TRUE(dabsim.start(testsupport::dabsimExecutable(), testsupport::brokerExecutable()));
    }
    // The main loop ends before the bridge goes; dabsim must end cleanly.
    void stopEnvironment()
    {
        thread.stop();
        if (dabsim.pid() > 0) {
            EXPECT_EQ(dabsim.stop(), 0);
        }
    }

    testsupport::DBusDaemon daemon;
    testsupport::DabsimProcess dabsim;
    testsupport::ConnectionThread thread;
};

} // namespace bridgetest
