// A proxy's attribute cache read from another thread while its main loop
// writes it: the snapshot read copies value and state together under the
// cache's lock, so a reader (a D-Bus handler in the application) never sees
// a list half replaced. Run under ThreadSanitizer too: an unlocked read of
// the cache is reported there on the first overlap.
#include "tests/support/BrokerProcess.h"
#include "tests/support/XRBInterfacePeers.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using testsupport::BrokerProcess;
using testsupport::ConnectionThread;
using testsupport::DeviceServer;

namespace {

using TKPDabTunerControl::ModuleError;
using Errors = TVQVector<ModuleError>;

// Update n (1 to 255) is a list of n % 17 + 1 errors, each with module n: a
// snapshot is whole when its size and every element agree on one n.
Errors update(unsigned int n)
{
    Errors errors;
    for (unsigned int i = 0; i < n % 17 + 1; ++i) {
        ModuleError e;
        e.moduleId = static_cast<unsigned char>(n);
        e.wrongFirmware = (n & 1) != 0;
        errors.push_back(e);
    }
    return errors;
}

bool whole(const Errors& errors)
{
    if (errors.getSize() == 0) {
        return false;
    }
    const unsigned int n = errors.get(0)->moduleId;
    if (static_cast<unsigned int>(errors.getSize()) != n % 17 + 1) {
        return false;
    }
    for (int i = 0; i < errors.getSize(); ++i) {
        if (errors.get(i)->moduleId != n || errors.get(i)->wrongFirmware != ((n & 1) != 0)) {
            return false;
        }
    }
    return true;
}

class ErrorsProxy : public CTKPDabTunerControlXRBProxy {
public:
    ErrorsProxy() : CTKPDabTunerControlXRBProxy("DABTunerXRBDevice") {}

    void componentConnected() override
    {
        setNotification(TKPDabTunerControl::UPD_ID_hwError);
        log.add("connected");
    }
    void componentDisconnected() override {}
    // On the main loop: the cached member itself, read without the lock.
    void onHwErrorUpdate(const Errors& errors, XRB::DataStateType state) override
    {
        const bool ok = state == XRB::DATA_STATE_VALID && whole(errors);
        log.add(ok ? "update " + std::to_string(errors.get(0)->moduleId) : std::string("broken update"));
    }

    // What a handler on another thread reads.
    TXRBAttribute<Errors>::Snapshot hwError() const { return mHwError.get(); }

    testsupport::EventLines log;
};

TEST(ProxyCacheThreads, SnapshotsOffTheMainLoopAreWholeWhileUpdatesArrive)
{
    BrokerProcess broker;
    ASSERT_TRUE(broker.startInTempRoot(testsupport::brokerExecutable()));
    DeviceServer device(TKPDabTunerControl::SERVICE_NAME, "DABTunerXRBDevice", TKPDabTunerControl::MAJOR_VERSION,
                        TKPDabTunerControl::MINOR_VERSION);
    ErrorsProxy proxy;
    ConnectionThread deviceThread;
    ConnectionThread proxyThread;
    ASSERT_TRUE(deviceThread.connection.add(device));
    ASSERT_TRUE(proxyThread.connection.add(proxy));
    ASSERT_TRUE(deviceThread.start());
    ASSERT_TRUE(proxyThread.start());
    ASSERT_TRUE(proxy.log.waitFor("connected"));
    EXPECT_EQ(XRB::DATA_STATE_NONE, proxy.hwError().state);

    std::atomic<bool> done{false};
    std::atomic<int> valid{0};
    std::atomic<int> broken{0};
    std::atomic<bool> reading{false};
    std::atomic<bool> arrivedAll{false};
    std::thread reader([&] {
        // Until the updates are over and at least one valid snapshot was read.
        while (!done.load() || (arrivedAll.load() && valid.load() == 0)) {
            reading = true;
            const TXRBAttribute<Errors>::Snapshot s = proxy.hwError();
            if (s.state == XRB::DATA_STATE_VALID) {
                ++(whole(s.value) ? valid : broken);
            } else if (s.state != XRB::DATA_STATE_NONE || s.value.getSize() != 0) {
                ++broken;
            }
        }
    });
    ASSERT_TRUE(testsupport::eventually([&] { return reading.load(); }, 10000, 1));
    const unsigned int last = 255;
    for (unsigned int n = 1; n <= last; ++n) {
        device.setAttribute(TKPDabTunerControl::UPD_ID_hwError, update(n));
    }
    // The last update was handled on the main loop (the first ones may pass
    // before the subscription reached the device).
    const bool arrived = proxy.log.waitFor("update " + std::to_string(last));
    arrivedAll = arrived;
    done = true;
    reader.join();
    ASSERT_TRUE(arrived);
    EXPECT_FALSE(proxy.log.waitFor("broken update", 1, 0));
    EXPECT_EQ(0, broken.load());
    EXPECT_GT(valid.load(), 0);
    const TXRBAttribute<Errors>::Snapshot end = proxy.hwError();
    EXPECT_EQ(XRB::DATA_STATE_VALID, end.state);
    EXPECT_TRUE(whole(end.value));
    EXPECT_EQ(last, end.value.get(0)->moduleId);
    proxyThread.stop();
    deviceThread.stop();
}

} // namespace
