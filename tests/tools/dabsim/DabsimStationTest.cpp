// The station interface of dabsim through the system's own proxy: tuning,
// seeking, force updates and station tables, with dabsim a real process
// linked through the service broker.
#include "tests/tools/dabsim/DabsimTestProxies.h"

#include "tests/support/TempPlatformRoot.h"

#include <fstream>

using namespace dabsimtest;
using namespace TKPTunerStation;

namespace {

const unsigned int BBC = 225648;
const unsigned int BBC_EID = 0xCE1500E1;
const unsigned int D1 = 222064;

TEST_F(DabsimTest, StartTuneAnswersThenGoesFromTuningToTuned)
{
    startDabsim();
    link(station);
    struct Case {
        const char* what;
        StationSelector sel;
        unsigned int handle;
        unsigned int feedback;
        const char* name; // null: no information follows
    };
    const Case cases[] = {
        {"a station of the band", cannedSelector(BBC, BBC_EID, 0xC222), 0x10000, 0, "BBC Radio 2"},
        {"the ensemble's low byte left open", cannedSelector(BBC, 0xCE150000, 0xC224), 0x20000, 0, "BBC Radio 4"},
        {"a service the band does not have", cannedSelector(BBC, BBC_EID, 0x1234), 0x40001, 4, nullptr},
        {"a known service on another ensemble", cannedSelector(D1, 0xC1CE00E1, 0xC222), 0x40002, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(station.requestStartTune(c.sel, c.handle), 0);
        ASSERT_TRUE(station.log.waitFor(line("startTune", c.handle, c.feedback)));
        if (c.name != nullptr) {
            // The padded labels arrive trimmed; the tuned one carries the receivable bit.
            EXPECT_TRUE(station.log.waitFor(line(std::string("station ") + c.name, 0xF0000, 0x11)));
            EXPECT_TRUE(station.log.waitFor(line(std::string("station ") + c.name, 0x60000, 0x11)));
        }
    }
    // The unknown ones changed nothing: two tunes, two informations each.
    int informations = 0;
    for (const std::string& l : station.log.lines()) {
        informations += l.rfind("station ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(informations, 4);
}

TEST_F(DabsimTest, SeekStepsAndWrapsThroughTheBand)
{
    startDabsim({"--tune-delay-ms", "0"});
    link(station);
    // From the first station of the band, down wraps to the last and up comes back.
    const struct {
        unsigned int mode;
        unsigned int frequency;
        const char* name;
    } steps[] = {
        {2, D1, "Jazz FM"}, {2, D1, "talkSPORT"}, {1, D1, "Jazz FM"}, {1, BBC, "BBC Radio 1"}, {1, BBC, "BBC Radio 2"}};
    int n = 0;
    for (const auto& step : steps) {
        ++n;
        EXPECT_GT(station.requestControlSeek(SeekMode(step.mode), 0, 0, 100 + n), 0);
        ASSERT_TRUE(station.log.waitFor(line("controlSeek", 100 + n, 0)));
        EXPECT_TRUE(station.log.waitFor(line("seek", step.mode, step.frequency)));
        int seen = 0;
        for (int i = 0; i < n; ++i) {
            seen += steps[i].name == std::string(step.name) ? 1 : 0;
        }
        EXPECT_TRUE(station.log.waitFor(line(std::string("station ") + step.name, 0x60000, 0x11), seen));
    }
    // An unknown mode is not supported; abort with nothing running has no effect.
    EXPECT_GT(station.requestControlSeek(SeekMode(7), 0, 0, 300), 0);
    EXPECT_TRUE(station.log.waitFor(line("controlSeek", 300, 2)));
    EXPECT_GT(station.requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 301), 0);
    EXPECT_TRUE(station.log.waitFor(line("abortTune", 301, 3)));
}

TEST_F(DabsimTest, AbortStopsATuneBeforeItIsTuned)
{
    startDabsim({"--tune-delay-ms", "60000"});
    link(station);
    EXPECT_GT(station.requestStartTune(cannedSelector(D1, 0xC1CE00E1, 0xC1A6), 5), 0);
    ASSERT_TRUE(station.log.waitFor(line("station talkSPORT", 0xF0000, 0x11)));
    EXPECT_GT(station.requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 6), 0);
    EXPECT_TRUE(station.log.waitFor(line("abortTune", 6, 0)));
    // Force update reports the station still tuning, and source activity is answered.
    EXPECT_GT(station.requestForceUpdate(UPD_ID_informationCurrentStation), 0);
    EXPECT_TRUE(station.log.waitFor(line("station talkSPORT", 0xF0000, 0x11), 2));
    EXPECT_GT(station.requestSetSourceActivity(SOURCE_ACTIVITY_OFF, 0, 7), 0);
    EXPECT_TRUE(station.log.waitFor(line("sourceActivity", 7, 0)));
}

TEST_F(DabsimTest, StationTableFromAFileLongerThanOneFragment)
{
    // Forty services: the service list takes several XRB fragments.
    const std::string dir = testsupport::makeTempDir("dabsim-band");
    const std::string path = dir + "/band.json";
    {
        std::ofstream file(path);
        file << "{\"ensembles\":[{\"id\":4097,\"ecc\":224,\"frequency\":216928,\"label\":\"Test Mux\",\"services\":[";
        for (int i = 0; i < 40; ++i) {
            file << (i == 0 ? "" : ",") << "{\"sid\":" << 0xD000 + i << ",\"label\":\"Service " << i
                 << "\",\"short\":\"S" << i << "\",\"genre\":" << i % 30 << ",\"quality\":[70,60,99]}";
        }
        file << "]}]}";
    }
    startDabsim({"--stations", path});
    testsupport::removeTree(dir);
    link(station);
    EXPECT_GT(station.requestForceUpdate(UPD_ID_informationStationList), 0);
    // The lists the device sends a new subscriber on its own, then those asked for.
    ASSERT_TRUE(station.log.waitFor(line("list", 0x05, 1), 2));
    ASSERT_TRUE(station.log.waitFor(line("list", 0x11, 40), 2));
    const StationList& services = station.lists.back();
    EXPECT_EQ(services.deviceType, 0x3F00u);
    ASSERT_EQ(services.stations.getSize(), 40);
    const Station& last = *services.stations.get(39);
    EXPECT_STREQ(last.name.get(0)->c_str(), "Service 39");
    EXPECT_STREQ(last.name.get(1)->c_str(), "S39");
    EXPECT_EQ(last.name.getSize(), 10);
    EXPECT_EQ(*last.sel.id.get(0), 0x100100E0u);
    EXPECT_EQ(*last.sel.id.get(1), 0xD000u + 39);
    EXPECT_EQ(*last.genre.get(0), 9u);
    EXPECT_EQ(last.sel.frequency, 216928u);

    // The "long" fault pads the canned band's lists past a fragment as well.
    ASSERT_TRUE(
        dabsim.ok("{\"cmd\":\"fault\",\"interface\":\"station\",\"id\":\"informationStationList\",\"kind\":\"long\"}"));
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"stations\",\"band\":{\"ensembles\":[{\"id\":1,\"frequency\":5,\"label\":\"E\","
                          "\"services\":[{\"sid\":7,\"label\":\"Seven\"}]}]}}"));
    EXPECT_GT(station.requestForceUpdate(UPD_ID_informationStationList), 0);
    EXPECT_TRUE(station.log.waitFor(line("list", 0x11, 70)));
}

TEST_F(DabsimTest, LoadedStationsAndQualityReachTheProxy)
{
    startDabsim({"--tune-delay-ms", "0"});
    link(station);
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"stations\",\"band\":{\"ensembles\":[{\"id\":258,\"ecc\":225,\"frequency\":"
                          "227360,\"label\":\"Local\",\"services\":[{\"sid\":1,\"label\":\"One\"},{\"sid\":2,"
                          "\"label\":\"Two\",\"quality\":[40]}]}]}}"));
    EXPECT_GT(station.requestStartTune(cannedSelector(227360, 0x010200E1, 2), 1), 0);
    ASSERT_TRUE(station.log.waitFor(line("station Two", 0x60000, 0x11)));
    EXPECT_TRUE(station.log.waitFor(line("quality Two", 40)));
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"quality\",\"sid\":2,\"quality\":[12,13,14]}"));
    EXPECT_TRUE(station.log.waitFor(line("quality Two", 12)));
    // A refresh seek reports each ensemble and an autostore list.
    EXPECT_GT(station.requestControlSeek(SeekMode(9), 0, 0, 0), 0);
    EXPECT_TRUE(station.log.waitFor(line("seek", 9, 227360)));
    EXPECT_TRUE(station.log.waitFor(line("list", 0x13, 2)));
    // Without stations a step has no effect.
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"stations\",\"band\":{\"ensembles\":[]}}"));
    EXPECT_GT(station.requestControlSeek(SeekMode(1), 0, 0, 4), 0);
    EXPECT_TRUE(station.log.waitFor(line("controlSeek", 4, 3)));
}

} // namespace
