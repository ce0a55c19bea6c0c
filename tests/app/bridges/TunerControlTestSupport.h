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
#include "tests/support/ServiceCaller.h"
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

// The head unit on the test thread: the service's calls, its "Emit" signals and its name.
class HeadUnit : public testsupport::ServiceCaller {
public:
    using Signal = testsupport::HeadUnitClient::Signal;

    HeadUnit() : ServiceCaller(kBusName) {}

    bool connect(const std::string& address)
    {
        if (!ServiceCaller::connect(address)) {
            return false;
        }
        client().followOwner(kBusName);
        return true;
    }

    // Waits until the signal has come n times in all.
    bool waitSignal(const std::string& name, size_t n = 1, int ms = 10000)
    {
        return client().waitSignal(name, "", ms, nullptr, n);
    }
    std::vector<std::string> signalsNamed(const std::string& name) const
    {
        std::vector<std::string> data;
        for (const Signal& s : signals()) {
            if (s.name == name) {
                data.push_back(s.data);
            }
        }
        return data;
    }
    const std::vector<Signal>& signals() const { return client().recorded(); }
    // Takes in whatever has arrived by now, after a call that is known to come later.
    void drain() { client().pump(0); }
    void clearSignals() { client().clearSignals(); }

    bool serviceOnBus() { return client().hasOwner(kBusName); }
    // Waits for the service to join (true) or leave (false) the bus.
    bool waitService(bool present, int ms = 10000) { return client().waitOwner(kBusName, present, ms); }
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
        dabsim.takeReceived();
        return parseReceived(dabsim.receivedLog());
    }
    // Waits for a message with this id (and these arguments, when given): dabsim
    // answers each further message of that id as it arrives.
    bool waitDevice(const std::string& id, const std::string& args = "", int ms = 10000)
    {
        return dabsim.awaitReceived(
            [&] {
                for (const Received& r : parseReceived(dabsim.receivedLog())) {
                    if (r.id == id && (args.empty() || r.args == args)) {
                        return true;
                    }
                }
                return false;
            },
            ms, "tunerControl", id);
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
        dabsim.takeReceived();
        dabsim.clearReceived();
    }

    testsupport::DBusDaemon bus;
    testsupport::DabsimProcess dabsim;
    HeadUnit headUnit;
    testsupport::ConnectionThread thread;
    std::unique_ptr<CTKPDabTunerControlDBusGateway> gateway;
};

} // namespace tunercontroltest
