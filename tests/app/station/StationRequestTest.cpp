// The station service's request table as the head unit sees it: each method's
// reply, what reaches the device (dabsim's record) and the signals, and every
// method's answer to malformed parameters.
#include "tests/support/StationBus.h"

#include <gtest/gtest.h>

#include <regex>

using namespace testsupport;

namespace {

// Replies are compared as whole text, so the order of the members and the missing spaces are part
// of what is checked.
char const* const kSuccess = R"({"code":0,"description":"success"})";
char const* const kInvalid = R"({"code":6,"description":"invalid parameters"})";
char const* const kNoMethod = R"({"code":8,"description":"invalid method"})";
// What reaches the device after these answers belongs to the tuning and preset rules.
char const* const kAny = "*";

// A request every test can rely on reaching the device: once dabsim has it,
// everything the service sent before it has arrived too.
char const* const kProbeParams = R"({"device":16128,"handle":4660})";
// Holds the two numbers of kProbeParams in the order the device records them, so both constants
// have to change together. A case must not send this device and handle itself: syncDevice() could
// then take the case's own request for the probe, and the wrong record would be cut from the log.
char const* const kProbeFragment = R"("args":[16128,4660])";

// The steps the table suites and single tests share. Googletest builds a new fixture, and with it
// a new rig, for each test and each table row, so a mode or preset set by one row cannot reach the
// next. A test makes its call, then syncDevice(), then reads deviceLogWithoutProbe(); only in that
// order does an empty log prove that nothing was sent.
class StationRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting comes before clearing, so whatever start-up sent to the device or signalled is
        // dropped and the tests can expect an empty log. If the start fails, the fatal assertion
        // in SetUp keeps the test body from running.
        ASSERT_TRUE(rig.start());
        rig.bus.clearReceived();
        rig.headUnit.clearSignals();
    }

    // Sends the probe and waits for it; afterwards the device log holds all the service sent.
    void syncDevice()
    {
        // A failed ASSERT leaves only this function: the caller goes on with its checks, though
        // the test already counts as failed.
        ASSERT_EQ(rig.headUnit.invoke("requestAbortTune", kProbeParams), kSuccess);
        // The reply alone is not enough, because the service answers before its request goes to
        // the device; the wait is for the device's own record.
        ASSERT_TRUE(rig.bus.waitDevice(kProbeFragment));
    }
    // The device log without the probe.
    std::string deviceLogWithoutProbe()
    {
        std::string log = rig.bus.deviceLog();
        std::string::size_type const at = log.find(kProbeFragment);
        // Without a probe there is nothing to cut, and the full log is returned for the caller to
        // compare or print.
        if (at == std::string::npos)
            return log;
        // Searching backwards from the arguments finds the nearest record start before them, which
        // is the probe's own and not that of an earlier request.
        std::string::size_type const start = log.rfind("{\"interface\"", at);
        // The record is taken to end at the first closing brace after its "hex" member. Looking
        // for that member first steps over any brace between the arguments and it.
        std::string::size_type const end = log.find("}", log.find("\"hex\"", at));
        // The end is the position of the brace itself, hence the + 1: a record from 0 to 57 is 58
        // characters long. A brace left behind would break the comparisons with an empty string.
        log.erase(start, end - start + 1);
        return log;
    }

    StationRig rig;
};

// One row of either table, filled by position, so the order of the members matters. Rows hold
// pointers to string literals, which live as long as the program, so googletest may copy them
// freely. StationMalformed reads only the first three members.
struct RequestCase {
    char const* method;
    char const* params;
    char const* reply;          // exact text, or a regular expression when it starts with '^'
    // kAny is recognised by its address, so a row has to name the constant; a literal "*" would be
    // searched for in the log.
    char const* device;         // a fragment of dabsim's record; nullptr: nothing reaches it; kAny: not looked at
    char const* signal;         // a signal name, or nullptr
    // Only read when signal is set.
    char const* signalFragment; // a fragment of its data
};

// Googletest finds this through the argument's namespace, so it must stay beside RequestCase. It
// names the failing row by method and parameters; without it the struct would be printed as raw
// bytes.
void PrintTo(RequestCase const& c, std::ostream* os)
{
    *os << c.method << " " << c.params;
}

class StationRequestTable : public StationRequest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StationRequestTable, AnswersAndActs)
{
    RequestCase const& c = GetParam();
    HeadUnit::Reply const reply = rig.headUnit.call(c.method, c.params);
    ASSERT_TRUE(reply.ok) << reply.error;
    // The marker cannot clash with an exact reply, since those start with a brace. regex_match has
    // to cover the whole text, so extra text at either end fails. In the build time pattern the
    // day is a space or 1 to 3 and then a digit, which lets a one-digit day through with its
    // padding space.
    if (c.reply[0] == '^') {
        EXPECT_TRUE(std::regex_match(reply.text, std::regex(c.reply))) << reply.text;
    } else {
        EXPECT_EQ(reply.text, c.reply);
    }

    // A row without a signal makes no claim about signals: one that is sent anyway goes unnoticed
    // here.
    if (c.signal != nullptr) {
        EXPECT_TRUE(rig.headUnit.waitSignal(c.signal, c.signalFragment)) << c.signal;
    }

    // Without this, a row that expects silence could pass merely because its request was still on
    // the way.
    syncDevice();
    std::string const log = deviceLogWithoutProbe();
    // Comes after the probe on purpose: even a row that ignores the device shows that the service
    // still answers and forwards a request afterwards.
    if (c.device == kAny)
        return;
    if (c.device != nullptr) {
        // The fragments keep their closing bracket where the last number matters: "args":[16128,7]
        // does not match a handle of 70.
        EXPECT_NE(log.find(c.device), std::string::npos) << log;
    } else {
        EXPECT_EQ(log, "") << "the device was asked: " << log;
    }
}

// Rows with "{}" show which members may be absent: an abort tune without any goes out with device
// and handle 0. Rows at the edge of a range, such as preset 0 and 11 or driver index 1, pair with
// refused neighbours in the malformed table.
INSTANTIATE_TEST_SUITE_P(
    Methods, StationRequestTable,
    ::testing::Values(
        RequestCase{"getProperties", R"({"props":[]})", "{}", nullptr, nullptr, nullptr},
        RequestCase{"getProperties", "{}", "{}", nullptr, nullptr, nullptr},
        RequestCase{"getProperties", R"({"props":["informationCurrentStation"]})", R"({"current":"NO station"})",
                    nullptr, nullptr, nullptr},
        RequestCase{"getProperties", R"({"props":["informationStationList","vendor\"x"]})",
                    R"({"informationStationList":{"stations":[]},"vendor\"x":"Unknown Property"})", nullptr, nullptr,
                    nullptr},
        RequestCase{
            "getProperties", R"({"props":["informationPresetListAll"]})",
            R"(^\{"informationPresetList":\{"presetList":\[\{"presetID":0,"name":"","genre":"None","selected":false\}.*\{"presetID":11,"name":"","genre":"None","selected":false\}\]\}\}$)",
            nullptr, nullptr, nullptr},
        // A member after "props" ends the reading: what was read before it is answered.
        RequestCase{"getProperties", R"({"props":["x"],"other":1})", R"({"x":"Unknown Property"})", nullptr, nullptr,
                    nullptr},
        RequestCase{"requestStartTune",
                    R"({"station":{"deviceType":16128,"frequency":225648,"id":[1,2,0]},"handle":9})", kSuccess, kAny,
                    nullptr, nullptr},
        // With an empty station list the device is asked for the list first.
        RequestCase{"requestControlSeek", R"({"seekMode":1,"genre":3})", kSuccess,
                    R"("id":"requestForceUpdate","updateId":3,"sequence")", nullptr, nullptr},
        RequestCase{"requestAbortTune", R"({"device":16128,"handle":7})", kSuccess, R"("args":[16128,7])", nullptr,
                    nullptr},
        RequestCase{"requestAbortTune", "{}", kSuccess, R"("args":[0,0])", nullptr, nullptr},
        RequestCase{"requestSetSourceActivity", R"({"activity":2,"sourceNumber":1,"handle":3})", kSuccess, kAny,
                    nullptr, nullptr},
        // Two tuners by default: a refresh asks for the station lists.
        RequestCase{"requestForceTunerRefresh", "{}", kSuccess, R"("args":[2147483649])", nullptr, nullptr},
        RequestCase{"requestCancelTunerRefresh", "{}", kSuccess, nullptr, nullptr, nullptr},
        RequestCase{"requestSetDABSimulationMode", R"({"dabSimulationMode":0})", kSuccess, nullptr, nullptr, nullptr},
        RequestCase{"requestSetDABSimulationMode", R"({"dabSimulationMode":1})", kSuccess, nullptr, nullptr, nullptr},
        RequestCase{"requestGetPersistedLastSituation", "{}", kSuccess, nullptr, "informationPersistedLastSituation",
                    R"({"persistedLastSituation":{"frequency":0,"ensembleId":0,"serviceId":0,"componentId":0}})"},
        RequestCase{"requestGetCurrentStationQuality", "{}",
                    R"({"code":0,"description":"success","quality":{"BER":0,"AudioQuality":0,"EnsembleQuality":0}})",
                    nullptr, nullptr, nullptr},
        RequestCase{"requestResetFactoryDefaults", "{}", kSuccess, R"("args":[[16128,174928,[0,0,0]],0])", nullptr,
                    nullptr},
        RequestCase{"requestStorePreset", R"({"presetID":11})", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"requestRecallPreset", R"({"presetID":0})", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"requestClearPreset", R"({"presetID":5})", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"requestClearAllPresets", "{}", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"requestSeekPreset", R"({"direction":-1})", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"requestGetPresetList", "{}", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"testSwitchDriverAB", R"({"driverIndex":1})", kSuccess, kAny, nullptr, nullptr},
        RequestCase{"shutdown", "{}", R"({"save:":"success"})", nullptr, nullptr, nullptr},
        RequestCase{"requestDebugStationList", "{}", kSuccess, nullptr, "informationStationList",
                    R"({"StationList":{"stations":[]}})"},
        RequestCase{"requestDebugEnsembleList", "{}", kSuccess, nullptr, "informationEnsembleList",
                    R"({"EnsembleList":{"stations":[]}})"},
        RequestCase{"requestBuildTime", "{}", R"(^\{"BuildTime":"\d\d:\d\d:\d\d [A-Z][a-z][a-z] [ 1-3]\d \d{4}"\}$)",
                    nullptr, nullptr, nullptr},
        // Names are compared exactly.
        RequestCase{"RequestStartTune", "{}", kNoMethod, nullptr, nullptr, nullptr},
        RequestCase{"requestStartTune ", "{}", kNoMethod, nullptr, nullptr, nullptr},
        RequestCase{"", "{}", kNoMethod, nullptr, nullptr, nullptr}));

// Every method that reads parameters refuses a malformed text with 6, asks the
// device nothing (not even the list request of "requestControlSeek") and the
// service goes on answering.
class StationMalformed : public StationRequest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StationMalformed, AnsweredSixNothingSent)
{
    RequestCase const& c = GetParam();
    // Compared with the row's reply and not with kInvalid, because the last rows read no
    // parameters and expect a normal answer.
    EXPECT_EQ(rig.headUnit.invoke(c.method, c.params), c.reply);
    syncDevice();
    EXPECT_EQ(deviceLogWithoutProbe(), "");
    // The probe has run by now and is counted too, so this also relies on an abort tune raising no
    // signal.
    EXPECT_EQ(rig.headUnit.signals().size(), 0u);
}

// Beyond broken text, the rows cover wrong types, unknown members ("volume", "slot"), missing
// required ones and numbers out of range. Preset 12 is just past the last valid 11. The source
// number is held in a byte, where 300 would wrap to 44 and look valid, so it has to be refused
// before it is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Methods, StationMalformed,
    ::testing::Values(
        RequestCase{"getProperties", "[1]", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"getProperties", R"({"props":"all"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"getProperties", R"({"props":[1]})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStartTune", "not json", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStartTune", R"({"station":5})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStartTune", R"({"station":{"frequency":"x"}})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStartTune", R"({"handle":1,"volume":3})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestControlSeek", R"({"seekMode":"up"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestControlSeek", R"({"seekMode":1,)", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestControlSeek", "", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestAbortTune", R"({"device":"dab"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestAbortTune", R"({"handle":1 "device":2})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestForceUpdate", R"({"updateId":"all"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestForceUpdate", R"({"id":1})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSetSourceActivity", R"({"sourceNumber":300})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSetSourceActivity", R"({"activity":"on"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSetDABSimulationMode", R"({"dabSimulationMode":"on"})", kInvalid, nullptr, nullptr,
                    nullptr},
        RequestCase{"requestSetDABSimulationMode", R"({"dabSimulationMode":2})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSetDABSimulationMode", "{}", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStorePreset", "{}", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStorePreset", R"({"presetID":12})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStorePreset", R"({"presetID":255})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStorePreset", R"({"presetID":-1})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestStorePreset", R"({"slot":1,"presetID":3})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestRecallPreset", R"({"presetID":"1"})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestRecallPreset", R"({"presetID":12})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestClearPreset", "[]", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestClearPreset", R"({"presetID":300})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSeekPreset", "{}", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"requestSeekPreset", R"({"direction":200})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"testSwitchDriverAB", "{}", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"testSwitchDriverAB", R"({"driverIndex":2})", kInvalid, nullptr, nullptr, nullptr},
        RequestCase{"testSwitchDriverAB", R"({"driverIndex":"a"})", kInvalid, nullptr, nullptr, nullptr},
        // Methods that read no parameters answer whatever the text.
        RequestCase{"requestCancelTunerRefresh", "garbage", kSuccess, nullptr, nullptr, nullptr},
        RequestCase{"requestGetCurrentStationQuality", "[",
                    R"({"code":0,"description":"success","quality":{"BER":0,"AudioQuality":0,"EnsembleQuality":0}})",
                    nullptr, nullptr, nullptr}));

// Simulation must be switched on first. Update id 2 then yields the station list and id 1 the
// current station, both as signals made without the device.
TEST_F(StationRequest, SimulationModeAnswersForceUpdatesWithCannedData)
{
    ASSERT_EQ(rig.headUnit.invoke("requestSetDABSimulationMode", R"({"dabSimulationMode":1})"), kSuccess);
    ASSERT_EQ(rig.headUnit.invoke("requestForceUpdate", R"({"updateId":2})"), kSuccess);
    // Fatal, because the next line takes element 0 and at() throws when no such signal was
    // recorded.
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "\"stationType\":9"));
    std::string const list = rig.headUnit.signals("informationStationList").at(0).data;
    std::vector<std::string> const sids = {"54037", "54034", "54036", "54038", "54046", "54043", "54041", "54039"};
    std::string::size_type at = 0;
    for (std::string const& sid : sids) {
        // Each search starts where the previous station was found, so the ids must appear in this
        // order. Once one is missing, the position is npos and the later searches fail as well:
        // the first failure reported is the one to look at.
        at = list.find("[268959968," + sid + "]", at);
        EXPECT_NE(at, std::string::npos) << sid << " in order";
    }
    EXPECT_NE(list.find(R"({"flags":0,"genre":["Pop_Music","None"],"meta":[],"name":[)"), std::string::npos);

    ASSERT_EQ(rig.headUnit.invoke("requestForceUpdate", R"({"updateId":1})"), kSuccess);
    ASSERT_TRUE(rig.headUnit.waitSignal("informationCurrentStation", "\"stationType\":17"));
    std::string const current = rig.headUnit.signals("informationCurrentStation").at(0).data;
    // Searched as one unbroken piece, so the selector must directly follow the quality. Its
    // service id 54036 is the third in the list above.
    EXPECT_NE(
        current.find(R"("quality":[0,10,15],"sel":{"deviceType":1792,"frequency":229072,"id":[268959968,54036,0]})"),
        std::string::npos);
    // The comma before and the bracket after show that this is the last entry of an array with
    // others ahead of it.
    EXPECT_NE(current.find(R"(,"12D"],)"), std::string::npos);

    // Another update id is answered and emits nothing; the device hears of none of it.
    rig.headUnit.clearSignals();
    ASSERT_EQ(rig.headUnit.invoke("requestForceUpdate", R"({"updateId":3})"), kSuccess);
    syncDevice();
    // The device log has not been cleared since SetUp, so this covers the simulated list and
    // current station requests above as well.
    EXPECT_EQ(deviceLogWithoutProbe(), "");
    EXPECT_TRUE(rig.headUnit.signals().empty());

    // A refused mode leaves simulation on.
    EXPECT_EQ(rig.headUnit.invoke("requestSetDABSimulationMode", R"({"dabSimulationMode":7})"), kInvalid);
    ASSERT_EQ(rig.headUnit.invoke("requestForceUpdate", R"({"updateId":2})"), kSuccess);
    // The signals were cleared and seen to be empty above, so this list is a new one and not the
    // answer to the first request.
    EXPECT_TRUE(rig.headUnit.waitSignal("informationStationList", "\"stationType\":9"));
    // The signal shows the behaviour and the flag the stored mode: it is still 1, not the refused
    // 7.
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.dabSimulationModeFlag; }), 1);
}

TEST_F(StationRequest, CallsWithoutReplyAreStillCarriedOut)
{
    // With no reply to compare, the device's record is the proof. Handle 99 differs from the
    // probe's 4660, so the two cannot be confused.
    ASSERT_TRUE(rig.headUnit.invokeNoReply("requestAbortTune", R"({"device":16128,"handle":99})"));
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[16128,99])"));
    // An ordinary call afterwards still gets its own reply. Since the time varies, only the start
    // is compared: rfind from position 0 can match nowhere but at 0.
    EXPECT_EQ(rig.headUnit.invoke("requestBuildTime", "{}").rfind("{\"BuildTime\":", 0), 0u);
}

} // namespace
