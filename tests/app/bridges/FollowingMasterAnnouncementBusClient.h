// What the following-master and announcement bridge tests share: a head unit that calls a
// service's "Invoke" method and collects its "Emit" signals, and the environment every bridge test stands on: a private
// dbus-daemon, the shared service-IPC connection on it, the broker and dabsim as real
// processes, and the bridge on an XRB connection thread as start-up runs it.
// One test thread uses each object.
#pragma once

#include "tests/support/DBusDaemon.h"
#include "tests/support/DabsimProcess.h"
#include "tests/support/HeadUnitClient.h"
#include "tests/support/XRBInterfacePeers.h"
#include "vivizu/classes/CVIVIZUConnection.h"

#include <gtest/gtest.h>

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
    return testsupport::HeadUnitClient::pathOf(name);
}

// The head unit of one service, on the tests' one head-unit client.
class HeadUnit {
public:
    HeadUnit(const std::string& address, std::string service) : mService(std::move(service))
    {
        (void)mClient.connect(address, objectPath(mService));
    }

    bool ok() const { return mClient.connected(); }

    // The method's answer text; nothing when no answer came within timeoutMs (or an error did).
    std::optional<std::string> call(const std::string& method, const std::string& parameters, int timeoutMs = 5000)
    {
        const testsupport::HeadUnitClient::Answer answer = mClient.invoke(mService, method, parameters, timeoutMs);
        return answer.answered ? std::optional<std::string>(answer.result) : std::nullopt;
    }

    // Waits at most timeoutMs until the service's signal name carried data; consumes that
    // signal only, so the ones before it stay for the checks of what else came.
    bool waitSignal(const std::string& name, const std::string& data, int timeoutMs = 10000)
    {
        return mClient.takeSignal(name, data, timeoutMs);
    }

    // Collects the signals that arrive within ms; for checks that something did not come,
    // made after an event that would have come later than it.
    void collect(int ms) { mClient.pump(ms); }

    // The signals received and not yet consumed, oldest first, as name + " " + data.
    std::vector<std::string> signals()
    {
        std::vector<std::string> out;
        for (const auto& s : mClient.signals()) {
            out.push_back(s.name + " " + s.data);
        }
        return out;
    }
    void clear() { mClient.clearSignals(); }

    // Waits at most timeoutMs until the service's name is (or is no longer) on the bus.
    bool waitOwner(bool present, int timeoutMs = 10000) { return mClient.waitOwner(mService, present, timeoutMs); }

private:
    std::string mService;
    testsupport::HeadUnitClient mClient;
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
