// The service broker killed and started again under the running system: the
// links between radiomux and the device outlive it, the new broker learns every
// registration and link again, and a device restart after it (or while no
// broker serves) is seen as before: the device's services leave and return.
#include "tests/e2e/BrokerRestartSupport.h"
#include "tests/e2e/E2EFixture.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

using testsupport::E2ESystem;

namespace {

using namespace brokerrestart;

class BrokerRestartTest : public E2ETest {
protected:
    // The system settled: the device's services on the bus, the device linked
    // to radiomux's stubs, and what the broker holds once every link is whole
    // (the requests answered do not wait for every link: the device's link to
    // the following-slave stub may still be made).
    void settle()
    {
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.error();
        ASSERT_TRUE(servicesOnBus(mSystem, true, 20000));
        ASSERT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]", 20000));
        ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetRegionCode", "", 10000));
        ASSERT_TRUE(waitWholeBook(mSystem.broker(), mSettled, 20000)) << mSettled.text;
    }

    // The broker's book whole again and as large as when the system settled.
    ::testing::AssertionResult settledAgain() { return wholeAgain(mSystem.broker(), mSettled); }

    BrokerBook mSettled;
};

} // namespace

// Nothing is lost: the services stay, radiomux does not connect to the device
// again (which would send the region code again), requests in both directions
// are answered, and the new broker holds what the old one held.
TEST_F(BrokerRestartTest, BrokerRestartWithTheDeviceUpLosesNothing)
{
    settle();
    if (HasFatalFailure()) {
        return;
    }
    size_t const regionCodes = mSystem.deviceReceived("tunerControl", "requestSetRegionCode").size();
    ASSERT_TRUE(mSystem.broker().restart(brokerExecutable()));
    EXPECT_TRUE(settledAgain());
    for (char const* name : kDeviceServices) {
        EXPECT_TRUE(mSystem.bus().hasOwner(name)) << name;
    }
    EXPECT_TRUE(deviceAnswers(mSystem));
    EXPECT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[1]"));
    EXPECT_EQ(mSystem.deviceReceived("tunerControl", "requestSetRegionCode").size(), regionCodes);
}

// The device restarted around a broker restart, at three moments: once the
// new broker knows every link, at once after the broker's restart, and the
// device killed while no broker serves (started once one does again: the
// device needs a broker to start). Each time the services leave and radiomux
// links to the new device within the bound, and requests are answered.
TEST_F(BrokerRestartTest, DeviceRestartAroundBrokerRestartIsSeen)
{
    enum class When { BrokerSettled, AtOnce, BrokerDown };
    struct Case {
        When when;
        char const* name;
    };
    Case const cases[] = {{When::BrokerSettled, "once the broker knows every link"},
                          {When::AtOnce, "right after the broker's restart"},
                          {When::BrokerDown, "the device killed while no broker serves"}};
    settle();
    if (HasFatalFailure()) {
        return;
    }
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.when == When::BrokerDown) {
            (void)mSystem.broker().kill();
        } else {
            ASSERT_TRUE(mSystem.broker().restart(brokerExecutable()));
        }
        if (c.when == When::BrokerSettled) {
            ASSERT_TRUE(settledAgain());
        }
        (void)::kill(mSystem.dabsim().pid(), SIGKILL);
        (void)mSystem.dabsim().stop();
        if (c.when == When::BrokerDown) {
            ASSERT_TRUE(mSystem.broker().start(brokerExecutable(), mSystem.broker().path()));
        }
        if (c.when != When::AtOnce) {
            // radiomux hears that the device went: from the new broker, or,
            // when it went while none served, by finding it gone once one does.
            EXPECT_TRUE(servicesOnBus(mSystem, false, kBackBoundMs));
        }
        mSystem.dabsim().clearReceived();
        ASSERT_TRUE(mSystem.dabsim().start(dabsimExecutable(), brokerExecutable()));
        // radiomux linked to the new device: it sent its region code there.
        EXPECT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetRegionCode", "", kBackBoundMs));
        EXPECT_TRUE(servicesOnBus(mSystem, true, kBackBoundMs));
        EXPECT_TRUE(deviceAnswersOnceOnBus(mSystem, kBackBoundMs));
        EXPECT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]"));
        EXPECT_TRUE(settledAgain());
        mSystem.bus().clearSignals();
    }
}

// Ten seconds without a broker: radiomux and the device spend next to no CPU
// looking for it (a resource bound, generous on purpose), and the links between
// them keep working all along; a broker that comes back then finds everything.
TEST_F(BrokerRestartTest, TenSecondsWithoutBrokerCostNoCpuAndLinksKeepWorking)
{
    settle();
    if (HasFatalFailure()) {
        return;
    }
    pid_t const radiomux = mSystem.radiomux().pid();
    pid_t const dabsim = mSystem.dabsim().pid();
    (void)mSystem.broker().kill();
    double const radiomuxBefore = cpuSeconds(radiomux);
    double const dabsimBefore = cpuSeconds(dabsim);
    // The measuring window: a request in each direction every second.
    int calls = 0;
    int answered = 0;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        ++calls;
        answered += mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered ? 1 : 0;
        answered += mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]") ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    double const radiomuxCpu = cpuSeconds(radiomux) - radiomuxBefore;
    double const dabsimCpu = cpuSeconds(dabsim) - dabsimBefore;
    std::printf("figure broker_down_10s_cpu_radiomux_s %.3f\nfigure broker_down_10s_cpu_dabsim_s %.3f\n", radiomuxCpu,
                dabsimCpu);
    EXPECT_LT(radiomuxCpu, 0.5);
    EXPECT_LT(dabsimCpu, 0.5);
    EXPECT_EQ(answered, 2 * calls);

    ASSERT_TRUE(mSystem.broker().start(brokerExecutable(), mSystem.broker().path()));
    EXPECT_TRUE(settledAgain());
    EXPECT_TRUE(deviceAnswers(mSystem));
}
