// The tuner-control bridge under test as start-up runs it: a private dbus-daemon, the
// broker and dabsim as real processes, the gateway on its own XRB connection thread (the
// DAB service thread) and the process's shared D-Bus connection; the head unit is a plain
// libdbus client on the test thread that calls "Invoke" and records the "Emit" signals.
#pragma once

#include "app/bridges/CTKPDabTunerControlDBusGateway.h"
#include "app/core/CConfiguration.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/HeapUsage.h"
#include "tests/support/XRBInterfacePeers.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Defined by the sanitizer runtimes only; null in a plain build.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tunercontroltest {

const char* const kBusName = "com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice";
const char* const kPath = "/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice";
const char* const kInterface = "com.kestro.ServiceIpc";

// The head unit: one private libdbus connection, pumped only by the test thread.
class HeadUnit {
public:
    struct Reply {
        bool received = false;
        bool error = false;
        std::string text; // the result, or the error name
    };
    struct Signal {
        std::string name;
        std::string data;
    };

    ~HeadUnit()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }

    bool connect(const std::string& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        if (mConnection == nullptr || !dbus_bus_register(mConnection, nullptr)) {
            return false;
        }
        const std::string signals = std::string("type='signal',interface='") + kInterface + "',member='Emit',path='" +
                                    kPath + "'";
        const std::string owner = std::string("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                              "arg0='") + kBusName + "'";
        dbus_bus_add_match(mConnection, signals.c_str(), nullptr);
        dbus_bus_add_match(mConnection, owner.c_str(), nullptr);
        dbus_connection_flush(mConnection);
        return true;
    }

    // Sends one "Invoke"; returns its serial (0 when it could not be sent).
    dbus_uint32_t send(const std::string& method, const std::string& parameters, bool noReply = false)
    {
        DBusMessage* call = dbus_message_new_method_call(kBusName, kPath, kInterface, "Invoke");
        const char* m = method.c_str();
        const char* p = parameters.c_str();
        dbus_message_append_args(call, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
        dbus_message_set_no_reply(call, noReply ? TRUE : FALSE);
        dbus_uint32_t serial = 0;
        if (!dbus_connection_send(mConnection, call, &serial)) {
            serial = 0;
        }
        dbus_message_unref(call);
        dbus_connection_flush(mConnection);
        return serial;
    }

    // The reply to serial, waited for at most ms.
    Reply wait(dbus_uint32_t serial, int ms = 10000)
    {
        pumpUntil([&] { return mReplies.count(serial) != 0; }, ms);
        auto it = mReplies.find(serial);
        if (it == mReplies.end()) {
            return Reply{};
        }
        Reply r = it->second;
        mReplies.erase(it);
        return r;
    }
    Reply call(const std::string& method, const std::string& parameters = "{}", int ms = 10000)
    {
        return wait(send(method, parameters), ms);
    }

    // Waits until the signal has come n times in all.
    bool waitSignal(const std::string& name, size_t n = 1, int ms = 10000)
    {
        return pumpUntil([&] { return signalsNamed(name).size() >= n; }, ms);
    }
    std::vector<std::string> signalsNamed(const std::string& name) const
    {
        std::vector<std::string> data;
        for (const Signal& s : mSignals) {
            if (s.name == name) {
                data.push_back(s.data);
            }
        }
        return data;
    }
    const std::vector<Signal>& signals() const { return mSignals; }
    // Takes in whatever has arrived by now, after a call that is known to come later.
    void drain() { (void)pumpUntil([] { return false; }, 0); }
    void clearSignals() { mSignals.clear(); }

    bool serviceOnBus()
    {
        DBusError error;
        dbus_error_init(&error);
        const bool has = dbus_bus_name_has_owner(mConnection, kBusName, &error) != FALSE;
        dbus_error_free(&error);
        return has;
    }
    // Waits for the service to join (true) or leave (false) the bus.
    bool waitService(bool present, int ms = 10000)
    {
        return pumpUntil([&] { return serviceOnBus() == present; }, ms);
    }

private:
    template <class Done>
    bool pumpUntil(Done done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                take(m);
                dbus_message_unref(m);
            }
            if (done()) {
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            (void)dbus_connection_read_write(mConnection, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    void take(DBusMessage* m)
    {
        const int type = dbus_message_get_type(m);
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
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
        } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_is_signal(m, kInterface, "Emit")) {
            const char* name = nullptr;
            const char* data = nullptr;
            if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data,
                                      DBUS_TYPE_INVALID)) {
                mSignals.push_back({name, data});
            }
        }
    }

    DBusConnection* mConnection = nullptr;
    std::map<dbus_uint32_t, Reply> mReplies;
    std::vector<Signal> mSignals;
};

// What the whole process holds, every thread's allocations included (the request messages
// live on the dispatcher thread's heap): the sanitizer's count of live bytes where there
// is one (its quarantine keeps freed blocks resident), else the resident set.
inline long long processMemoryBytes()
{
    size_t (*const sanitizerCount)() = &__sanitizer_get_current_allocated_bytes;
    if (sanitizerCount != nullptr) {
        return static_cast<long long>(testsupport::heapBytesInUse());
    }
    long long pages = 0;
    long long resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * static_cast<long long>(sysconf(_SC_PAGESIZE));
}

inline std::string fault(const std::string& id, const std::string& rest)
{
    return "{\"cmd\":\"fault\",\"interface\":\"tunerControl\",\"id\":\"" + id + "\"," + rest + "}";
}
inline std::string push(const std::string& id, const std::string& value)
{
    return "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"" + id + "\",\"value\":" + value + "}";
}
inline std::string pushArgs(const std::string& id, const std::string& args)
{
    return "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"" + id + "\",\"args\":" + args + "}";
}

// One message dabsim received: its id and its decoded arguments as JSON text.
struct Received {
    std::string id;
    std::string args;
};

// Splits dabsim's "received" answer into its tuner-control entries, oldest first.
inline std::vector<Received> parseReceived(const std::string& answer)
{
    std::vector<Received> out;
    size_t pos = 0;
    const std::string iface = "{\"interface\":\"tunerControl\",\"id\":\"";
    while ((pos = answer.find(iface, pos)) != std::string::npos) {
        pos += iface.size();
        const size_t idEnd = answer.find('"', pos);
        Received r;
        r.id = answer.substr(pos, idEnd - pos);
        const size_t args = answer.find("\"args\":", idEnd);
        const size_t hex = answer.find(",\"hex\":", args);
        if (args != std::string::npos && hex != std::string::npos) {
            r.args = answer.substr(args + 7, hex - args - 7);
        }
        out.push_back(r);
        pos = idEnd;
    }
    return out;
}

// The bridge with its peers; each test starts what it needs.
class TunerControlBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok());
        ASSERT_TRUE(dabsim.start(testsupport::dabsimExecutable(), testsupport::brokerExecutable()));
        // The shared connection exists before any bridge, as at start-up.
        ASSERT_NE(CVIVIZUConnection::getInstance(), nullptr);
        ASSERT_TRUE(headUnit.connect(bus.address()));
    }
    void TearDown() override
    {
        thread.stop();
        gateway.reset();
        if (dabsim.pid() > 0) {
            EXPECT_EQ(dabsim.stop(), 0);
        }
    }

    // Creates the gateway on the DAB service thread's connection and waits for the
    // service to be on the bus with the device's first values in its cache.
    void startBridge()
    {
        gateway = std::make_unique<CTKPDabTunerControlDBusGateway>("DABTunerXRBDevice");
        ASSERT_TRUE(thread.connection.add(*gateway));
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(headUnit.waitService(true));
    }
    // Waits until every attribute the device sent at subscription is cached (the last
    // one of them signals).
    void waitInitialValues() { ASSERT_TRUE(headUnit.waitSignal("diagSwitch")); }

    // Every tuner-control message dabsim got since the last forgetDevice, oldest first.
    std::vector<Received> device()
    {
        takeReceived();
        return mDeviceLog;
    }
    // Waits for a message with this id (and these arguments, when given).
    bool waitDevice(const std::string& id, const std::string& args = "", int ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            takeReceived();
            for (const Received& r : mDeviceLog) {
                if (r.id == id && (args.empty() || r.args == args)) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // dabsim cannot push its record; it is asked again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The requests among what dabsim has got (subscriptions left out).
    std::vector<Received> deviceRequests()
    {
        std::vector<Received> requests;
        for (const Received& r : device()) {
            if (r.id.rfind("request", 0) == 0) {
                requests.push_back(r);
            }
        }
        return requests;
    }
    void forgetDevice()
    {
        takeReceived();
        mDeviceLog.clear();
    }
    void takeReceived()
    {
        for (const Received& r : parseReceived(dabsim.command("{\"cmd\":\"received\"}"))) {
            mDeviceLog.push_back(r);
        }
    }

    testsupport::DBusDaemon bus;
    testsupport::DabsimProcess dabsim;
    HeadUnit headUnit;
    testsupport::ConnectionThread thread;
    std::unique_ptr<CTKPDabTunerControlDBusGateway> gateway;
    std::vector<Received> mDeviceLog;
};

} // namespace tunercontroltest
