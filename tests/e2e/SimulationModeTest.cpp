// Simulation mode end to end: a force update of the current station answers
// with the canned station, whose ten names have fixed lengths (an ensemble label
// of 16 characters, a service label of 16, a short label of 8, a free text of 69)
// and carry the metadata texts; the device hears nothing of it.
#include "tests/e2e/E2EFixture.h"

#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";

constexpr char const* kCannedCurrent =
    R"({"current":{"flags":2,"genre":["Classical_Music","None"],)"
    R"("meta":[{"str":"Symphony No. 5 - Beethoven","type":4},{"str":"Now playing: Symphony No. 5","type":1},)"
    R"({"str":"Classic Simulation","type":41}],)"
    R"("name":["Simulation Mux  ","","Classic Sim FM  ","ClasSim ","","",)"
    R"("Simulated classical music around the clock, from the simulation mode.",)"
    R"("Symphony No. 5 - Beethoven","Now playing: Symphony No. 5","12D"],)"
    R"("quality":[0,10,15],"sel":{"deviceType":1792,"frequency":229072,"id":[268959968,54036,0]},)"
    R"("stationType":17}})";

// The texts of the JSON string array that follows key in text (no escapes in them).
std::vector<std::string> stringsOf(std::string const& text, std::string const& key)
{
    std::vector<std::string> out;
    std::string::size_type at = text.find("\"" + key + "\":[");
    if (at == std::string::npos) {
        return out;
    }
    at += key.size() + 4;
    while (at < text.size() && text[at] == '"') {
        std::string::size_type const end = text.find('"', at + 1);
        if (end == std::string::npos) {
            break;
        }
        out.push_back(text.substr(at + 1, end - at - 1));
        at = end + 1;
        if (at < text.size() && text[at] == ',') {
            ++at;
        }
    }
    return out;
}

} // namespace

TEST_F(E2ETest, SimulationModeAnswersTheCurrentStationWithTheCannedStation)
{
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    HeadUnitClient& bus = mSystem.bus();
    ASSERT_EQ(bus.invoke(E2ESystem::kStationBus, "requestSetDABSimulationMode", R"({"dabSimulationMode":1})").result,
              kSuccess);
    bus.clearSignals();
    ASSERT_EQ(bus.invoke(E2ESystem::kStationBus, "requestForceUpdate", R"({"updateId":1})").result, kSuccess);
    HeadUnitClient::Signal current;
    ASSERT_TRUE(bus.waitSignal("informationCurrentStation", "\"stationType\":17", 10000, &current));
    EXPECT_EQ(current.data, kCannedCurrent);

    std::vector<std::string> const names = stringsOf(current.data, "name");
    ASSERT_EQ(names.size(), 10u) << current.data;
    std::vector<std::size_t> lengths;
    for (std::string const& n : names) {
        lengths.push_back(n.size()); // all ASCII: bytes are characters
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{16, 0, 16, 8, 0, 0, 69, 26, 27, 3})) << current.data;
    EXPECT_NE(current.data.find("{\"str\":\"" + names[7] + "\",\"type\":4}"), std::string::npos);
    EXPECT_NE(current.data.find("{\"str\":\"" + names[8] + "\",\"type\":1}"), std::string::npos);
    EXPECT_TRUE(mSystem.deviceReceived("station", "requestForceUpdate").empty());
}
