// radiomux comes up while the bus daemon stops the moment radiomux asks who owns the
// driver-profile service, and stays stopped past the question's bound: once the daemon goes
// on, the driver-profile service is heard again and its switch of the presets obeyed. And
// radiomux on a bus that refuses every question for an owner: large signals an impostor
// sends it on a followed path meanwhile leave its services answering and its memory small.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/BusRelay.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>

using testsupport::BusRelay;
using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::HeadUnitClient;
using testsupport::NamelessClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kDriverService = "com.kestro.service.DriverAB";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kSlot0Radio2 = "{\"presetID\":0,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kSlot0Empty = "{\"presetID\":0,\"name\":\"\",\"genre\":\"None\"";
constexpr char const* kDriverPath = "/com/kestro/service/DriverAB";
// Every client may ask the bus anything but a name's owner.
constexpr char const* kOwnerQuestionsDenied =
    "  <policy context=\"default\">\n"
    "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"\n"
    "          send_member=\"GetNameOwner\"/>\n"
    "  </policy>\n";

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

// The whole system on a bus that never tells an owner and passes messages of 30 MB.
class E2EOwnerUnknownTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o = E2EOptions::raisedBusLimit();
        o.busConfig += kOwnerQuestionsDenied;
        return o;
    }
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

// radiomux kept every signal on a followed path while the owner was unknown, up to 64 of any
// size: an impostor's three of 30 MB took its connection past libdbus's limit for what it
// holds of what it read, libdbus read nothing more, and radiomux stayed alive and deaf.
TEST_F(E2EOwnerUnknownTest, ImpostorsLargeSignalsLeaveRadiomuxAnsweringWhileNoOwnerIsKnown)
{
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    ASSERT_TRUE(followed(kDriverPath));
    pid_t const pid = mSystem.radiomux().pid();
    ASSERT_EQ(station("requestGetPresetList", "{}").result, kSuccess);
    long const before = reliability::residentKiB(pid);

    NamelessClient impostor(mSystem.busAddress());
    ASSERT_TRUE(impostor.ok());
    std::string const huge(30u * 1000u * 1000u, 'i');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(impostor.queue(kDriverPath, "driverSettingsAB", huge.c_str(), E2ESystem::kStationBus));
    }
    ASSERT_TRUE(impostor.roundTrip());

    // Both calls come behind the three signals: 90 MB that the bus and radiomux move first,
    // which a loaded machine (or a sanitizer's build) takes seconds for. A deaf radiomux
    // never answers, so the bound is a generous one.
    constexpr int kBehindTheSignalsMs = 60000;
    auto const asked = std::chrono::steady_clock::now();
    EXPECT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestGetPresetList", "{}", kBehindTheSignalsMs).result,
              kSuccess);
    reliability::figure("owner_unknown_first_answer_ms",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    HeadUnitClient::Answer const version =
        mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}", kBehindTheSignalsMs);
    EXPECT_TRUE(version.answered) << version.errorName;
    long const after = reliability::residentKiB(pid);
    reliability::figure("owner_unknown_rss_before_kib", static_cast<double>(before));
    reliability::figure("owner_unknown_rss_after_kib", static_cast<double>(after));
    EXPECT_TRUE(mSystem.bus().processOnBus(pid));
    if (!reliability::kSanitizedBuild) {
        // Not one of the signals is kept: each would take 30 MB.
        EXPECT_LT(after - before, 16L * 1024L);
    }
}
