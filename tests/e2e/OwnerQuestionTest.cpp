// radiomux comes up while the bus daemon stops the moment radiomux asks who owns the
// driver-profile service, and stays stopped past the question's bound: once the daemon goes
// on, the driver-profile service is heard again and its switch of the presets obeyed.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/BusRelay.h"
#include "tests/support/Eventually.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>

using testsupport::BusRelay;
using testsupport::E2EOptions;
using testsupport::eventually;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kDriverService = "com.kestro.service.DriverAB";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kSlot0Radio2 = "{\"presetID\":0,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kSlot0Empty = "{\"presetID\":0,\"name\":\"\",\"genre\":\"None\"";

// The system up without radiomux, which the test starts on a connection of its choosing.
class E2EOwnerQuestionTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    // radiomux as the fixture starts it, but on the bus at address. The fixture's wait for it
    // on the bus knows it by its process, which a relayed connection does not show.
    bool startRadiomuxOn(std::string const& address)
    {
        std::string const settings = mSystem.root() + "/trace.tp";
        std::ofstream(settings) << "VQTracePersistence 1.1.0\nradiomux_ ff 01\nbandrelay ff 01\n";
        char const* const bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string const daemon = bus != nullptr ? bus : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bool const started = mSystem.radiomux().start(std::string(RADIOMUX_BINARY_DIR) + "/app/radiomux",
                                                      mSystem.root(), {"--tp=" + settings});
        ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.c_str(), 1);
        return started;
    }
};

// Continues a daemon stopped from the relay's thread, at the latest when the test ends.
struct StoppedBus {
    pid_t pid = -1;
    std::atomic<bool> stopped{false};

    void stop() { stopped = ::kill(pid, SIGSTOP) == 0; }
    void resume()
    {
        if (stopped.exchange(false)) {
            (void)::kill(pid, SIGCONT);
        }
    }
    ~StoppedBus() { resume(); }
};

} // namespace

TEST_F(E2EOwnerQuestionTest, DriverProfileSwitchIsObeyedAfterTheBusStalledOnTheOwnerQuestion)
{
    StoppedBus bus;
    bus.pid = static_cast<pid_t>(mSystem.bus().ownerPid("org.freedesktop.DBus"));
    ASSERT_GT(bus.pid, 0);
    BusRelay relay(mSystem.busAddress());
    ASSERT_TRUE(relay.ok());
    relay.watchCall("GetNameOwner", kDriverService, [&](int count) {
        if (count == 1) {
            bus.stop();
        }
    });
    ASSERT_TRUE(startRadiomuxOn(relay.address()));
    ASSERT_TRUE(eventually([&] { return relay.watchedCalls() >= 1; }, 15000)) << mSystem.radiomux().output();
    ASSERT_TRUE(bus.stopped);
    // Past the question's bound radiomux asks again, the daemon still stopped (the bound
    // covers libdbus's own 25 s).
    EXPECT_TRUE(eventually([&] { return relay.watchedCalls() >= 2; }, 30000)) << "radiomux did not ask again";
    bus.resume();

    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    ASSERT_EQ(station("requestStorePreset", "{\"presetID\":0}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Radio2));
    mSystem.bus().clearSignals();

    // The second driver's presets hold nothing yet.
    ASSERT_TRUE(mSystem.peers().ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":2}"));
    EXPECT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Empty))
        << "the driver-profile service's switch was not obeyed";
    // radiomux goes before its relay does.
    (void)mSystem.radiomux().kill();
}
