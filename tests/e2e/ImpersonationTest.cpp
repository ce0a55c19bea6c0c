// Signals sent on a peer's path by a client that is not the peer: a driver-profile restore
// switches no presets, a knob turn tunes nothing, and a flood of them leaves the station
// service answering (its answer times and radiomux's memory are printed as figures). The
// peers themselves are still heard.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::HeadUnitClient;
using testsupport::NamelessClient;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kDriverPath = "/com/kestro/service/DriverAB";
constexpr char const* kIcsPath = "/com/kestro/service/ICS";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kSlot0Radio2 = "{\"presetID\":0,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kSlot0Empty = "{\"presetID\":0,\"name\":\"\",\"genre\":\"None\"";
// A tune of the engine to a station of its list carries the handle 0x20000.
constexpr char const* kListTune = "],131072]";

double p99(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t const rank = (values.size() * 99 + 99) / 100;
    return values[std::min(values.size(), rank) - 1];
}

class E2EImpersonationTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    }


    std::vector<std::string> listTunes()
    {
        std::vector<std::string> tunes;
        for (std::string const& args : mSystem.deviceReceived("station", "requestStartTune")) {
            if (args.find(kListTune) != std::string::npos) {
                tunes.push_back(args);
            }
        }
        return tunes;
    }

    // One knob step of the real controls service, waited for at the device.
    void realKnob(int value, size_t tunesBefore)
    {
        ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":" + std::to_string(value) + "}"));
        ASSERT_TRUE(eventually([&] { return listTunes().size() > tunesBefore; }));
    }
};

} // namespace

TEST_F(E2EImpersonationTest, ImpostorsDriverRestoreSwitchesNoPresets)
{
    ASSERT_TRUE(followed(kDriverPath));
    ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    ASSERT_EQ(station("requestStorePreset", "{\"presetID\":0}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Radio2));
    mSystem.bus().clearSignals();

    NamelessClient impostor(mSystem.busAddress());
    ASSERT_TRUE(impostor.ok());
    ASSERT_TRUE(impostor.emit(kDriverPath, "driverSettingsAB", "{\"driverSetting\":\"restore\",\"driver\":2}"));
    // The call comes behind the signal on radiomux's connection, and the signal's handler
    // switches the presets on the spot: the list it is answered with shows the outcome.
    ASSERT_EQ(station("requestGetPresetList", "{}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Radio2));
    for (HeadUnitClient::Signal const& list : mSystem.bus().signalsNamed("informationPresetList")) {
        EXPECT_NE(list.data.find(kSlot0Radio2), std::string::npos) << list.data;
    }

    // The driver-profile service itself still switches them.
    ASSERT_TRUE(mSystem.peers().ok("emit driverab driverSettingsAB {\"driverSetting\":\"restore\",\"driver\":2}"));
    EXPECT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot0Empty));
}

TEST_F(E2EImpersonationTest, ImpostorsKnobTurnTunesNothing)
{
    ASSERT_EQ(station("requestForceUpdate", "{\"updateId\":2}").result, kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationStationList", "BBC Radio 4"));
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kDabAppBus, true));
    ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}").result, kSuccess);
    ASSERT_TRUE(followed(kIcsPath));

    // Two steps of the real knob: stations A, then B.
    size_t const base = listTunes().size();
    ASSERT_NO_FATAL_FAILURE(realKnob(1, base));
    ASSERT_NO_FATAL_FAILURE(realKnob(1, base + 1));
    std::string const a = listTunes()[base];

    // Three steps forward by the impostor, then one back by the real knob (to A). Turns
    // that come close together may be taken as one: the impostor's would still move the
    // first tune away from A.
    NamelessClient impostor(mSystem.busAddress());
    ASSERT_TRUE(impostor.ok());
    ASSERT_TRUE(impostor.emit(kIcsPath, "knob", "{\"knob\":2,\"value\":3}"));
    ASSERT_TRUE(mSystem.peers().ok("emit ics knob {\"knob\":2,\"value\":-1}"));
    ASSERT_TRUE(eventually([&] { return listTunes().size() > base + 2; }));
    std::vector<std::string> const tunes = listTunes();
    EXPECT_EQ(std::vector<std::string>(tunes.begin() + static_cast<long>(base) + 2, tunes.end()),
              std::vector<std::string>{a});
}

// A nameless client floods the driver-profile path while the station service is called.
TEST_F(E2EImpersonationTest, ImpostorsFloodLeavesStationCallsAnswered)
{
    int const signals = reliability::envCount("RADIOMUX_IMPOSTOR_SIGNALS", 20000);
    ASSERT_TRUE(followed(kDriverPath));
    pid_t const pid = mSystem.radiomux().pid();

    auto timedCall = [&](std::vector<double>& times) {
        auto const start = Clock::now();
        bool const answered = station("requestGetCurrentStationQuality", "{}").answered;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return answered;
    };

    std::vector<double> before;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(timedCall(before));
    }
    long const rssBefore = reliability::residentKiB(pid);

    NamelessClient impostor(mSystem.busAddress());
    ASSERT_TRUE(impostor.ok());
    std::atomic<bool> flooded{false};
    std::atomic<bool> routed{false};
    std::thread flood([&] {
        for (int i = 0; i < signals; ++i) {
            (void)impostor.queue(kDriverPath, "driverSettingsAB",
                                 i % 2 == 0 ? "{\"driverSetting\":\"restore\",\"driver\":2}"
                                            : "{\"driverSetting\":\"restore\",\"driver\":1}");
            if (i % 500 == 499) {
                (void)impostor.roundTrip();
            }
        }
        routed = impostor.roundTrip();
        flooded = true;
    });

    std::vector<double> during;
    int unanswered = 0;
    long rssPeak = rssBefore;
    while (!flooded || during.size() < 50) {
        unanswered += timedCall(during) ? 0 : 1;
        rssPeak = std::max(rssPeak, reliability::residentKiB(pid));
    }
    flood.join();
    EXPECT_TRUE(routed);

    reliability::figure("impostor_signals", signals);
    reliability::figure("impostor_rss_before_kib", static_cast<double>(rssBefore));
    reliability::figure("impostor_rss_during_peak_kib", static_cast<double>(rssPeak));
    reliability::figure("impostor_call_p99_before_ms", p99(before));
    reliability::figure("impostor_call_p99_during_ms", p99(during));
    reliability::figure("impostor_calls_during", static_cast<double>(during.size()));
    reliability::figure("impostor_calls_unanswered", unanswered);
    EXPECT_EQ(unanswered, 0);
    EXPECT_TRUE(station("requestGetCurrentStationQuality", "{}").answered);
    EXPECT_TRUE(mSystem.bus().processOnBus(pid));
}
