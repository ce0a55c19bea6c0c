// The tuner-control service's methods as a head unit calls them: what each answers, what
// it sends to the device, and what malformed, out-of-range and unknown calls do.
#include "app/bridges/TunerControlParameters.h"
#include "tests/app/bridges/TunerControlTestSupport.h"

#include <cctype>

using namespace tunercontroltest;

namespace {

const char* const kNone = nullptr; // no answer at all, or nothing sent to the device

struct MethodCase {
    const char* method;
    const char* parameters;
    const char* answer;  // kNone: the call stays unanswered
    const char* request; // the device request it sends, kNone for none
    const char* args;    // its arguments as dabsim decodes them
};

// In table order of the service; rows that read back what an earlier row set follow it.
const MethodCase kMethods[] = {
    {"requestGetPoolVersion", "{}",
     R"({"code":0,"description":"success","versionNumber":{"majorVersion":4,"minorVersion":2,"patchVersion":0}})",
     "requestGetPoolVersion", "[]"},
    {"requestGetRequiredFirmwareVersion", "",
     R"({"code":0,"description":"success","versionNumber":{"majorVersion":3,"minorVersion":1,"patchVersion":7}})",
     "requestGetRequiredFirmwareVersion", "[]"},
    {"requestGetFirmwareVersions", "{}",
     R"({"code":0,"description":"success","versionNumbers":[{"majorVersion":3,"minorVersion":1,"patchVersion":7},)"
     R"({"majorVersion":1,"minorVersion":4,"patchVersion":2}]})",
     "requestGetFirmwareVersions", "[]"},
    {"requestSwapTunerRoles", R"({"role1":1,"role2":0,"i2sRouting":true})", R"({"role1Tuner":0,"role2Tuner":1})",
     "requestSwapTunerRoles", "[1,0,true]"},
    {"requestGetDab2DabLinkingSwitch", "{}", "{}", kNone, kNone},
    {"requestGetDeviceState", "{}", "{}", kNone, kNone},
    {"requestSetDAB2DABLinkingSwitch", R"({"enable":true})", kNone, "requestSetDAB2DABLinkingSwitch", "[true]"},
    {"requestSetDynamicRangeControlSwitch", R"({"enable":true})", kNone, "requestSetDynamicRangeControlSwitch",
     "[true]"},
    {"requestSetRegionCode", R"({"regionCode":3,"flags":4660})", kNone, "requestSetRegionCode", "[3,4660]"},
    {"requestValidateFrequencyLabel", R"({"label":"LW"})", R"({"label":"LW","valid":true})", kNone, kNone},
    {"requestSetFrequencyLabel", R"({"label":"12C"})", R"({"code":0,"description":"success"})",
     "requestSetFrequencyLabel", R"(["12C"])"},
    {"requestGetFrequencyLabel", "{}", R"({"code":0,"description":"success","label":"12C"})",
     "requestGetFrequencyLabel", "[]"},
    {"requestSetLBandSwitch", R"({"enable":true})", kNone, "requestSetLBandSwitch", "[true]"},
    {"requestSetDiagSwitch", R"({"enable":true})", R"({"code":0,"description":"success"})", "requestSetDiagSwitch",
     "[true]"},
    {"requestSetTunerParameter", R"({"tunerParameter":7,"value":4294967295})", kNone, "requestSetTunerParameter",
     "[7,4294967295]"},
    {"requestGetTunerParameter", R"({"tunerParameter":7})", R"({"tunerParameter":7,"value":4294967295})",
     "requestGetTunerParameter", "[7]"},
    {"requestSetFrequencyTable", R"({"bandType":1,"table":[{"frequency":174928,"label":"5A"},{"label":"LW"}]})", kNone,
     "requestSetFrequencyTable", R"([1,[[174928,"5A"],[0,"LW"]]])"},
    {"deviceState", "", "[2,1]", kNone, kNone},
    // The device echoes the switch set above.
    {"DAB2DABLinkingSwitch", "{}", "[2,true]", kNone, kNone},
    {"dynamicRangeControlSwitch", "{}", "[2,true]", kNone, kNone},
    {"requestGetRadiomuxVersion", "{}",
     R"({"code":0,"description":"success","versionNumber":{"majorVersion":1,"minorVersion":0,"patchVersion":1}})",
     kNone, kNone},
    {"codingData", "{}", R"([2,{"regionCode":3,"codingFlags":4660}])", kNone, kNone},
    {"hwError", "{}", "[2,[]]", kNone, kNone},
    {"referenceTime", "{}",
     R"([2,{"date":{"year":2026,"month":12,"day":16},"time":{"hour":12,"minute":0,"second":0,"fraction":0},)"
     R"("localTimeOffset":0}])",
     kNone, kNone},
    {"lBandSwitch", "{}", "[2,true]", kNone, kNone},
    {"tunerState", "{}",
     R"([2,[{"role":0,"frequency":{"frequency":225648,"label":"","locked":1},"ensemble":{"id":0,"ecc":0,"label":"",)"
     R"("charSet":0},"service":{"id":0,"label":"","charSet":0},"component":{"id":0,"label":"","charSet":0},)"
     R"("audio":{"muted":0,"valid":1}}]])",
     kNone, kNone},
    {"tunerQuality", "{}",
     R"([2,[{"role":0,"berFic":{"ber":0.000000,"viterbi":0},"ensemble":80,"audio":75,"following":0}]])", kNone, kNone},
    {"diagSwitch", "{}", "[2,true]", kNone, kNone},
};

// A call known to be answered; sent after a call that must stay unanswered, its answer
// comes after the other's would have (one dispatcher thread answers in order).
const char* const kMarker = "requestGetRadiomuxVersion";

class TunerControlMethods : public TunerControlBridgeTest {
protected:
    // Sends the call, then a marker; true when the call got no answer by the marker's.
    bool unanswered(dbus_uint32_t serial)
    {
        const HeadUnit::Reply marker = headUnit.call(kMarker);
        EXPECT_TRUE(marker.received);
        return !headUnit.wait(serial, 0).received;
    }
};

TEST_F(TunerControlMethods, EveryMethodAnswersAndSendsAsItsRowSays)
{
    startBridge();
    waitInitialValues();
    forgetDevice();
    for (const MethodCase& c : kMethods) {
        SCOPED_TRACE(c.method);
        const dbus_uint32_t serial = headUnit.send(c.method, c.parameters);
        ASSERT_NE(serial, 0u);
        if (c.request != kNone) {
            EXPECT_TRUE(waitDevice(c.request, c.args)) << "device got: " << dabsim.receivedLog();
        }
        if (c.answer == kNone) {
            EXPECT_TRUE(unanswered(serial));
        } else {
            const HeadUnit::Reply reply = headUnit.wait(serial);
            ASSERT_TRUE(reply.received);
            EXPECT_FALSE(reply.error);
            EXPECT_EQ(reply.text, c.answer);
        }
        // A switch set on the device comes back as its attribute: its signal is in
        // before the next row reads the cache.
        const std::string request = c.request != kNone ? c.request : "";
        for (const auto& echo : {std::pair<const char*, size_t>{"DAB2DABLinkingSwitch", 3},
                                 {"DynamicRangeControlSwitch", 2},
                                 {"LBandSwitch", 2},
                                 {"DiagSwitch", 2}}) {
            if (request == std::string("requestSet") + echo.first) {
                std::string name = echo.first;
                if (name != "DAB2DABLinkingSwitch") {
                    name[0] = static_cast<char>(name[0] - 'A' + 'a');
                }
                EXPECT_TRUE(headUnit.waitSignal(name, echo.second)) << name;
            }
        }
    }
    // The two methods that answer "{}" and then signal.
    EXPECT_EQ(headUnit.signalsNamed("deviceState").back(), R"({"deviceState":1})");
    // The configured switch, read before the head unit set it.
    EXPECT_EQ(headUnit.signalsNamed("DAB2DABLinkingSwitch").at(1), R"({"DAB2DABLinkingSwitch":false})");
    // Nothing sent that no row asked for.
    int requests = 0;
    for (const Received& r : device()) {
        requests += r.id.rfind("request", 0) == 0 ? 1 : 0;
    }
    int expected = 0;
    for (const MethodCase& c : kMethods) {
        expected += c.request != kNone ? 1 : 0;
    }
    EXPECT_EQ(requests, expected) << dabsim.receivedLog();
}

const char* const kInvalid = R"({"code":6,"description":"invalid parameters"})";

struct RefusedCase {
    const char* method;
    std::string parameters;
    const char* answer; // kNone: unanswered
};

// Parameters that do not parse: each method's own answer, nothing sent to the device.
const RefusedCase kMalformed[] = {
    {"requestSwapTunerRoles", R"({"role1":"x"})", kNone},
    {"requestSwapTunerRoles", "[1,0,true]", kNone},
    {"requestSwapTunerRoles", R"({"role1":1,"role2":0,"i2sRouting":true,"extra":2})", kNone},
    {"requestSetDAB2DABLinkingSwitch", R"({"enable":1})", kNone},
    {"requestSetDynamicRangeControlSwitch", R"({"enable":true)", kNone},
    {"requestSetRegionCode", R"({"regionCode":1.5,"flags":0})", kNone},
    {"requestSetRegionCode", R"({"regionCode" 1})", kNone},
    {"requestValidateFrequencyLabel", R"({"label":5})", R"({"label":"","valid":false})"},
    {"requestValidateFrequencyLabel", R"({"label":"LW","x":1})", R"({"label":"LW","valid":false})"},
    {"requestSetFrequencyLabel", R"({"label":"12C","x":1})", kInvalid},
    {"requestSetFrequencyLabel", "", kInvalid},
    {"requestSetLBandSwitch", R"({"enable":true,"x":1})", kNone},
    {"requestSetDiagSwitch", "nonsense", kInvalid},
    {"requestSetDiagSwitch", R"({"enable":1e308})", kInvalid},
    {"requestSetTunerParameter", R"({"tunerParameter":"7","value":1})", kNone},
    {"requestGetTunerParameter", R"({"tunerParameter":})", kNone},
    {"requestSetFrequencyTable", R"({"bandType":1,"table":[{"frequency":1,"x":"y"}]})", kNone},
    {"requestSetFrequencyTable", R"({"bandType":1,"table":{"frequency":1}})", kNone},
};

// Parameters that parse but do not fit their fields: answered 6, nothing sent.
const RefusedCase kOutOfRange[] = {
    {"requestSwapTunerRoles", R"({"role1":-1,"role2":0,"i2sRouting":false})", kInvalid},
    {"requestSwapTunerRoles", R"({"role1":0,"role2":4294967296,"i2sRouting":false})", kInvalid},
    {"requestSetRegionCode", R"({"regionCode":0,"flags":-5})", kInvalid},
    {"requestSetRegionCode", R"({"regionCode":0x100000000,"flags":0})", kInvalid},
    {"requestSetTunerParameter", R"({"tunerParameter":1,"value":99999999999})", kInvalid},
    {"requestGetTunerParameter", R"({"tunerParameter":-1})", kInvalid},
    {"requestSetFrequencyTable", R"({"bandType":-2,"table":[]})", kInvalid},
    {"requestSetFrequencyTable", R"({"bandType":1,"table":[{"frequency":-174928,"label":"5A"}]})", kInvalid},
};

std::string table(int elements)
{
    std::string t = R"({"bandType":2,"table":[)";
    for (int i = 0; i < elements; ++i) {
        t += (i == 0 ? "" : ",") + std::string(R"({"frequency":)") + std::to_string(1452960 + i) + R"(,"label":"LA"})";
    }
    return t + "]}";
}

TEST_F(TunerControlMethods, RefusedParametersSendNothingAndGetTheirMethodsAnswer)
{
    startBridge();
    waitInitialValues();
    std::vector<RefusedCase> cases(std::begin(kMalformed), std::end(kMalformed));
    cases.insert(cases.end(), std::begin(kOutOfRange), std::end(kOutOfRange));
    cases.push_back({"requestSetFrequencyTable", table(TunerControlParameters::MAX_FREQUENCY_TABLE + 1), kInvalid});
    unsigned int marker = 0;
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters.substr(0, 80));
        forgetDevice();
        const bool linking = getDabSvcConfiguration().getDab2dabLinkingSwitch();
        const dbus_uint32_t serial = headUnit.send(c.method, c.parameters);
        if (c.answer == kNone) {
            EXPECT_TRUE(unanswered(serial));
        } else {
            const HeadUnit::Reply reply = headUnit.wait(serial);
            ASSERT_TRUE(reply.received);
            EXPECT_EQ(reply.text, c.answer);
        }
        EXPECT_EQ(getDabSvcConfiguration().getDab2dabLinkingSwitch(), linking);
        // Requests leave in the order of the calls: once the marker is at the device,
        // anything the refused call had sent would be there too.
        ++marker;
        const std::string args = "[99," + std::to_string(marker) + "]";
        headUnit.send("requestSetTunerParameter", R"({"tunerParameter":99,"value":)" + std::to_string(marker) + "}");
        ASSERT_TRUE(waitDevice("requestSetTunerParameter", args));
        const std::vector<Received> requests = deviceRequests();
        ASSERT_EQ(requests.size(), 1u) << dabsim.receivedLog();
        EXPECT_EQ(requests[0].args, args);
    }
    // The service is still there and answers.
    EXPECT_EQ(headUnit.call("deviceState").text, "[2,1]");
}

// Words of 32 bits pass whole, the largest included, and a band plan of the largest size;
// keys left out, null values and an unknown key's value read as a key.
TEST_F(TunerControlMethods, ValuesAtTheEdgeOfTheirFieldsReachTheDeviceUnchanged)
{
    startBridge();
    waitInitialValues();
    forgetDevice();
    const struct {
        const char* method;
        std::string parameters;
        const char* request;
        std::string args;
    } cases[] = {
        {"requestSetRegionCode", R"({"regionCode":4294967295,"flags":0xFFFFFFFF})", "requestSetRegionCode",
         "[4294967295,4294967295]"},
        {"requestSetTunerParameter", R"({"tunerParameter":0,"value":-0})", "requestSetTunerParameter", "[0,0]"},
        {"requestSwapTunerRoles", R"({"role1":2147483648,"role2":4294967295})", "requestSwapTunerRoles",
         "[2147483648,4294967295,false]"},
        {"requestSetFrequencyTable", table(TunerControlParameters::MAX_FREQUENCY_TABLE), "requestSetFrequencyTable",
         ""},
        {"requestSetFrequencyTable", R"({"table":[],"bandType":4294967295})", "requestSetFrequencyTable",
         "[4294967295,[]]"},
        // A missing key sends its zero value; null reads as 0.
        {"requestSetLBandSwitch", "{}", "requestSetLBandSwitch", "[false]"},
        {"requestSetTunerParameter", R"({"value":null,"tunerParameter":3})", "requestSetTunerParameter", "[3,0]"},
        // An unknown key's text value is read as the next key.
        {"requestSetDiagSwitch", R"({"x":"enable":true})", "requestSetDiagSwitch", "[true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        (void)headUnit.send(c.method, c.parameters);
        EXPECT_TRUE(waitDevice(c.request, c.args)) << dabsim.receivedLog();
    }
}

TEST_F(TunerControlMethods, FrequencyLabelsAreExactlyTheBandIIIAndLBandChannels)
{
    startBridge();
    const std::vector<std::string> bandIII = {
        "5A",  "5B",  "5C",  "5D",  "6A",  "6B",  "6C",  "6D",  "7A",  "7B",  "7C",  "7D",  "8A",  "8B",
        "8C",  "8D",  "9A",  "9B",  "9C",  "9D",  "10A", "10B", "10C", "10D", "10N", "11A", "11B", "11C",
        "11D", "11N", "12A", "12B", "12C", "12D", "12N", "13A", "13B", "13C", "13D", "13E", "13F"};
    const std::vector<std::string> lBand = {"LA", "LB", "LC", "LD", "LE", "LF", "LG", "LH", "LI", "LJ", "LK", "LL",
                                            "LM", "LN", "LO", "LP", "LQ", "LR", "LS", "LT", "LU", "LV", "LW"};
    ASSERT_EQ(bandIII.size(), 41u);
    ASSERT_EQ(lBand.size(), 23u);
    std::vector<std::string> valid = bandIII;
    valid.insert(valid.end(), lBand.begin(), lBand.end());
    std::vector<std::string> invalid = {"",   "5", "5E",  "4D",  "10E",  "13G", "14A", "LX",
                                        "LZ", "L", "5A ", " 5A", "5A5A", "A5",  "L-W"};
    for (const std::string& label : valid) {
        std::string lower = label;
        for (char& ch : lower) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        invalid.push_back(lower); // case counts
    }
    std::vector<std::pair<std::string, bool>> cases;
    for (const std::string& label : valid) {
        cases.push_back({label, true});
    }
    for (const std::string& label : invalid) {
        cases.push_back({label, false});
    }
    // Calls go out in batches, then their answers are taken: a round trip's wait per
    // batch, and fewer calls in flight than the bus allows one connection.
    const size_t batch = 50;
    for (size_t first = 0; first < cases.size(); first += batch) {
        std::vector<std::pair<dbus_uint32_t, std::string>> expected;
        for (size_t i = first; i < std::min(cases.size(), first + batch); ++i) {
            const std::string& label = cases[i].first;
            expected.push_back(
                {headUnit.send("requestValidateFrequencyLabel", R"({"label":")" + label + "\"}"),
                 R"({"label":")" + label + R"(","valid":)" + (cases[i].second ? "true" : "false") + "}"});
        }
        for (const auto& e : expected) {
            EXPECT_EQ(headUnit.wait(e.first).text, e.second);
        }
    }
    // Setting a label checks the same tables.
    waitInitialValues();
    forgetDevice();
    for (const char* label : {"12c", "14A", "lw"}) {
        EXPECT_EQ(headUnit.call("requestSetFrequencyLabel", std::string(R"({"label":")") + label + "\"}").text,
                  kInvalid)
            << label;
    }
    EXPECT_EQ(headUnit.call("requestSetFrequencyLabel", R"({"label":"13F"})").text,
              R"({"code":0,"description":"success"})");
    ASSERT_TRUE(waitDevice("requestSetFrequencyLabel", R"(["13F"])"));
    EXPECT_EQ(deviceRequests().size(), 1u) << dabsim.receivedLog();
}

TEST_F(TunerControlMethods, UnknownMethodsGetNoAnswerAndChangeNothing)
{
    startBridge();
    waitInitialValues();
    forgetDevice();
    for (const char* method : {"requestFoo", "devicestate", "requestGetPoolVersion ", "RequestGetPoolVersion", "Invoke",
                               "requestGetPoolVersionX"}) {
        SCOPED_TRACE(method);
        const dbus_uint32_t serial = headUnit.send(method, "{}");
        EXPECT_TRUE(unanswered(serial));
        // A short reply time-out of the caller's own passes without an answer as well.
        EXPECT_FALSE(headUnit.wait(serial, 200).received);
    }
    EXPECT_TRUE(deviceRequests().empty()) << dabsim.receivedLog();
    EXPECT_EQ(headUnit.call("deviceState").text, "[2,1]");
}

} // namespace
