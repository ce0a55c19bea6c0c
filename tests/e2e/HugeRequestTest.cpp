// What one request may make radiomux do, end to end: a request whose answer would be
// larger than the bus passes on, a parameter text of 50 MB, and numbers that do not fit
// their unsigned 32-bit fields. Each is answered as malformed, nothing of it reaches the
// device, and every service stays on the bus.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/HugeRequests.h"

#include <string>

using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kInvalid = "{\"code\":6,\"description\":\"invalid parameters\"}";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
char const* const kServices[] = {E2ESystem::kStationBus, E2ESystem::kTunerControlBus, E2ESystem::kFollowingMasterBus,
                                 E2ESystem::kAnnouncementBus, E2ESystem::kDabAppBus};

// {"props":[ and count times "informationPresetList", then ]}.
std::string propertyRequest(int count)
{
    std::string text = "{\"props\":[";
    text.reserve(static_cast<size_t>(count) * 24 + 16);
    for (int i = 0; i < count; ++i) {
        text += i > 0 ? ",\"informationPresetList\"" : "\"informationPresetList\"";
    }
    return text + "]}";
}

class HugeRequestTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        for (char const* service : kServices) {
            ASSERT_TRUE(mSystem.bus().waitOwner(service, true)) << service;
        }
    }

    HeadUnitClient::Answer call(char const* service, std::string const& method, std::string const& parameters,
                                int timeoutMs = 5000)
    {
        return mSystem.bus().invoke(service, method, parameters, timeoutMs);
    }

    // Every service is still radiomux's, and the station service still answers.
    void expectEveryServiceStays()
    {
        long const pid = mSystem.radiomux().pid();
        for (char const* service : kServices) {
            EXPECT_EQ(mSystem.bus().ownerPid(service), pid) << service;
        }
        EXPECT_TRUE(mSystem.radiomux().running());
        EXPECT_EQ(call(E2ESystem::kStationBus, "requestGetPresetList", "{}").result, kSuccess);
    }

    // Nothing of the refused requests reached the device: a plain tune sent after them
    // is the only start-tune the device received since `before`.
    void expectOnlyTheNextTuneReachesTheDevice(std::string const& interfaceName, size_t before)
    {
        ASSERT_EQ(call(E2ESystem::kStationBus, "requestStartTune", std::string("{\"station\":") + kRadio2 + "}").result,
                  kSuccess);
        ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", "[16128,225648,[3457482977,49698,0]]"));
        std::vector<std::string> const tunes = mSystem.deviceReceived("station", "requestStartTune");
        EXPECT_EQ(tunes.size(), before + 1) << tunes.back();
        if (interfaceName != "station") {
            EXPECT_TRUE(mSystem.deviceReceived(interfaceName, "requestStartTune").empty());
        }
    }
};

// The bus daemon with a message limit above 50 MB, so that such a request reaches radiomux.
class HugeRequestRaisedLimitTest : public HugeRequestTest {
protected:
    E2EOptions options() const override { return E2EOptions::raisedBusLimit(); }
};

} // namespace

// 50,000 property names once made an answer of about 36 MB: the bus refused it and
// dropped radiomux's connection, and every service left the bus for good.
TEST_F(HugeRequestTest, PropertyRequestBeyondItsBoundsIsAnsweredAndEveryServiceStays)
{
    struct Case {
        int names;
        char const* answerBegins;
    };
    Case const cases[] = {
        {50000, kInvalid},                    // 1.2 MB of text: refused unread
        {17, kInvalid},                       // one name past the bound
        {16, "{\"informationPresetList\":{"}, // the bound: answered
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.names);
        HeadUnitClient::Answer const answer =
            call(E2ESystem::kStationBus, "getProperties", propertyRequest(c.names), 30000);
        ASSERT_TRUE(answer.answered) << answer.errorName;
        EXPECT_EQ(answer.result.compare(0, std::string(c.answerBegins).size(), c.answerBegins), 0)
            << answer.result.substr(0, 200);
        expectEveryServiceStays();
    }
}

// A 50 MB start-tune ("id" list of 25 million numbers) was parsed whole, answered success and
// sent to the device; it is refused before it is read.
TEST_F(HugeRequestRaisedLimitTest, FiftyMegabyteRequestIsRefusedUnreadAndNothingReachesTheDevice)
{
    size_t const before = mSystem.deviceReceived("station", "requestStartTune").size();
    std::string const text = testsupport::fiftyMegabyteStartTune();
    ASSERT_GT(text.size(), 50u * 1000 * 1000);
    EXPECT_EQ(call(E2ESystem::kStationBus, "requestStartTune", text, 60000).result, kInvalid);
    EXPECT_EQ(call(E2ESystem::kAnnouncementBus, "requestStartTune", text, 60000).result, kInvalid);
    expectEveryServiceStays();
    expectOnlyTheNextTuneReachesTheDevice("announcement", before);
}

// Numbers outside an unsigned 32-bit field once reached the device wrapped or clamped
// (-1 as 4294967295, 4294967296 as 4294967295).
TEST_F(HugeRequestTest, NumbersBeyondUnsignedThirtyTwoBitsAreRefusedAndNothingReachesTheDevice)
{
    struct Case {
        char const* service;
        char const* method;
        std::string parameters;
    };
    Case const cases[] = {
        {E2ESystem::kStationBus, "requestStartTune",
         "{\"station\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[-1]}}"},
        {E2ESystem::kStationBus, "requestStartTune",
         "{\"station\":{\"deviceType\":16128,\"frequency\":4294967296,\"id\":[3457482977,49698,0]}}"},
        {E2ESystem::kStationBus, "requestStartTune",
         "{\"station\":{\"deviceType\":-16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}}"},
        {E2ESystem::kStationBus, "requestStartTune", "{\"station\":{\"frequency\":225648,\"id\":[0x100000000]}}"},
        {E2ESystem::kStationBus, "requestStartTune", std::string("{\"station\":") + kRadio2 + ",\"handle\":-1}"},
        {E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":4294967296}"},
        {E2ESystem::kAnnouncementBus, "requestStartTune", "{\"station\":{\"frequency\":225648,\"id\":[-1]}}"},
        {E2ESystem::kAnnouncementBus, "requestStartTune", "{\"station\":{\"frequency\":4294967296}}"},
    };
    size_t const before = mSystem.deviceReceived("station", "requestStartTune").size();
    size_t const updatesBefore = mSystem.deviceReceived("station", "requestForceUpdate").size();
    for (Case const& c : cases) {
        EXPECT_EQ(call(c.service, c.method, c.parameters).result, kInvalid) << c.method << " " << c.parameters;
    }
    expectOnlyTheNextTuneReachesTheDevice("announcement", before);
    EXPECT_EQ(mSystem.deviceReceived("station", "requestForceUpdate").size(), updatesBefore);
    expectEveryServiceStays();
}
