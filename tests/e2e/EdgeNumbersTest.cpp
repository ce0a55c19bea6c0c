// Every numeric request field at its edges, end to end: what radiomux answers and what
// reaches the device. A value its field cannot hold is refused as a whole (code 6, nothing
// sent); a value it can hold reaches the device exactly as written, never saturated or
// wrapped; and the reader's leniencies (null, leading zeros, -0, trailing text) stay.
//
// Each edge request goes out on the caller's connection followed by a plain request of
// the same service; the service answers in order, so once the plain one is answered, an
// edge request still without answer got none. After each case a sentinel request of the
// same device request follows; the device link keeps order, so once the sentinel is at
// the device, whatever the edge request sent is there before it.
#include "tests/e2e/E2EFixture.h"

#include <optional>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

constexpr char const* kSuccess = R"({"code":0,"description":"success"})";
constexpr char const* kInvalid = R"({"code":6,"description":"invalid parameters"})";
// No answer at all (the method's way of refusing a malformed text, or of accepting).
constexpr char const* kNone = "";

using Args = std::optional<std::string>;
std::nullopt_t const kNothing = std::nullopt;

struct Edge {
    std::string parameters;
    char const* answer; // the exact answer, kNone for none
    Args deviceArgs;    // what the device received for it, kNothing: nothing
};

// One method of one service and the device request it makes.
struct Method {
    char const* bus;
    char const* name;
    char const* deviceInterface; // nullptr: the answer alone is looked at
    char const* deviceId;
    // A valid request of the method and what it makes the device receive, each with "%d"
    // where a number of its own goes, and what the request answers.
    std::string sentinel;
    std::string sentinelArgs;
    char const* sentinelReply;
    std::vector<Edge> edges;
};

// A plain request of each service and the start of its answer.
struct Canary {
    char const* bus;
    char const* method;
    char const* answerBegins;
};
Canary const kCanaries[] = {
    {E2ESystem::kStationBus, "requestBuildTime", R"({"BuildTime":)"},
    {E2ESystem::kTunerControlBus, "requestGetRadiomuxVersion", R"({"code":0,)"},
    {E2ESystem::kFollowingMasterBus, "codingFlags", "["},
    {E2ESystem::kAnnouncementBus, "requestSetFilter", R"({"code":8,)"},
};

std::string numbered(std::string text, int n)
{
    std::string::size_type const at = text.find("%d");
    return at == std::string::npos ? text : text.replace(at, 2, std::to_string(n));
}

std::string ids(int count)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += i > 0 ? ",7" : "7";
    }
    return text + "]";
}

class EdgeNumbersTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
        for (Canary const& c : kCanaries) {
            ASSERT_TRUE(mSystem.bus().waitOwner(c.bus, true)) << c.bus;
        }
    }

    // The answer to one request ("" for none), known once the service's plain request
    // sent after it is answered.
    std::string ask(char const* bus, char const* method, std::string const& parameters)
    {
        HeadUnitClient& client = mSystem.bus();
        Canary const* canary = nullptr;
        for (Canary const& c : kCanaries) {
            if (std::string(c.bus) == bus) {
                canary = &c;
            }
        }
        EXPECT_NE(canary, nullptr) << bus;
        if (canary == nullptr) {
            return "no canary";
        }
        dbus_uint32_t const edge = client.send(bus, method, parameters);
        dbus_uint32_t const plain = client.send(bus, canary->method, "{}");
        EXPECT_NE(edge, 0u);
        HeadUnitClient::Answer const after = client.wait(plain);
        EXPECT_TRUE(after.answered) << canary->method << " " << after.errorName;
        EXPECT_EQ(after.result.rfind(canary->answerBegins, 0), 0u) << after.result;
        HeadUnitClient::Answer const answer = client.wait(edge, 0);
        EXPECT_TRUE(answer.answered || !answer.received()) << answer.errorName;
        return answer.result;
    }

    // Every edge of the method: its answer, and what reached the device in its stead.
    void check(Method const& m)
    {
        int serial = 0;
        for (Edge const& e : m.edges) {
            SCOPED_TRACE(std::string(m.name) + " " + e.parameters.substr(0, 120));
            std::size_t const before =
                m.deviceInterface != nullptr ? mSystem.deviceReceived(m.deviceInterface, m.deviceId).size() : 0;
            EXPECT_EQ(ask(m.bus, m.name, e.parameters), e.answer);
            if (m.deviceInterface == nullptr) {
                continue;
            }
            // A sentinel of its own for every case, so that it is told from the last one.
            ++serial;
            std::string const sentinelArgs = numbered(m.sentinelArgs, 9000 + serial);
            std::string const sentinel = numbered(m.sentinel, 9000 + serial);
            EXPECT_EQ(ask(m.bus, m.name, sentinel), m.sentinelReply);
            ASSERT_TRUE(mSystem.waitDeviceReceived(m.deviceInterface, m.deviceId, sentinelArgs));
            std::vector<std::string> const got = mSystem.deviceReceived(m.deviceInterface, m.deviceId);
            std::vector<std::string> const since(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
            std::vector<std::string> expected;
            if (e.deviceArgs) {
                expected.push_back(*e.deviceArgs);
            }
            expected.push_back(sentinelArgs);
            EXPECT_EQ(since, expected);
        }
    }
};

} // namespace

// Station requests: the device type, source activity and seek mode were read through a
// saturating int (4294967296 reached the device as 2147483647, -1 as 4294967295); they
// take the unsigned 32-bit rule of every other unsigned field.
TEST_F(EdgeNumbersTest, StationFieldsTakeExactlyTheUnsignedRange)
{
    check({E2ESystem::kStationBus,
           "requestAbortTune",
           "station",
           "requestAbortTune",
           R"({"device":16128,"handle":%d})",
           "[16128,%d]",
           kSuccess,
           {
               {R"({"device":4294967296,"handle":0})", kInvalid, kNothing},
               {R"({"device":-1,"handle":0})", kInvalid, kNothing},
               {R"({"device":0x100000000,"handle":0})", kInvalid, kNothing},
               {R"({"device":16128,"handle":4294967296})", kInvalid, kNothing},
               {R"({"device":16128,"handle":-1})", kInvalid, kNothing},
               {R"({"device":4294967295,"handle":4294967295})", kSuccess, "[4294967295,4294967295]"},
               {R"({"device":0xFFFFFFFF,"handle":0})", kSuccess, "[4294967295,0]"},
               // The reader's leniencies stay.
               {R"({"device":null,"handle":-0})", kSuccess, "[0,0]"},
               {R"({"device":016128,"handle":007})", kSuccess, "[16128,7]"},
               {R"({"device":16128,"handle":1} and more)", kSuccess, "[16128,1]"},
           }});
    check({E2ESystem::kStationBus,
           "requestSetSourceActivity",
           "station",
           "requestSetSourceActivity",
           R"({"activity":2,"sourceNumber":1,"handle":%d})",
           "[2,1,%d]",
           kSuccess,
           {
               {R"({"activity":4294967296})", kInvalid, kNothing},
               {R"({"activity":-1})", kInvalid, kNothing},
               {R"({"activity":2,"handle":4294967296})", kInvalid, kNothing},
               {R"({"activity":2,"handle":-1})", kInvalid, kNothing},
               {R"({"activity":4294967295,"sourceNumber":255,"handle":4294967295})", kSuccess,
                "[4294967295,255,4294967295]"},
               {R"({"activity":0,"sourceNumber":0,"handle":0})", kSuccess, "[0,0,0]"},
           }});
    // The seek mode goes to the station engine, not as such to the device: the answer tells.
    check({E2ESystem::kStationBus,
           "requestControlSeek",
           nullptr,
           nullptr,
           "",
           "",
           nullptr,
           {
               {R"({"seekMode":4294967296})", kInvalid, kNothing},
               {R"({"seekMode":-1})", kInvalid, kNothing},
               {R"({"seekMode":99999999999})", kInvalid, kNothing},
               {R"({"seekMode":4294967295})", kSuccess, kNothing},
               {R"({"seekMode":0})", kSuccess, kNothing},
           }});
}

// The range check of the following master once paired keys and values otherwise than the
// reader: after an unknown key the reader takes its value as the next key, the range
// check took it as a value, so a number beyond its field passed unchecked and reached the
// device saturated. Device types and engineering parameters are whole unsigned 32-bit
// words: -1 was sent as 4294967295 while 4294967295 itself was refused.
TEST_F(EdgeNumbersTest, FollowingMasterChecksWhatTheReaderReads)
{
    check({E2ESystem::kFollowingMasterBus,
           "requestSetEngineeringParam",
           "followingMaster",
           "requestSetEngineeringParam",
           R"({"engineeringParam":4,"param":%d})",
           "[4,%d]",
           kNone,
           {
               {R"({"engineeringParam":4294967296,"param":0})", kInvalid, kNothing},
               {R"({"x":"engineeringParam":4294967296,"param":0})", kInvalid, kNothing},
               {R"({"x":"y":"engineeringParam":4294967296,"param":0})", kInvalid, kNothing},
               {R"({"x":"param":4294967296,"engineeringParam":1})", kInvalid, kNothing},
               {R"({"engineeringParam":-1,"param":0})", kInvalid, kNothing},
               {R"({"engineeringParam":4294967295,"param":4294967295})", kNone, "[4294967295,4294967295]"},
               {R"({"x":"engineeringParam":5,"param":6})", kNone, "[5,6]"},
               // A malformed text still gets no answer, as before.
               {R"({"engineeringParam":5,"param":6,"x":1})", kNone, kNothing},
           }});
    check({E2ESystem::kFollowingMasterBus,
           "requestSetDebugEvent",
           "followingMaster",
           "requestSetDebugEvent",
           R"({"evType":1,"evTuner":%d})",
           "[1,%d,\"\"]",
           kNone,
           {
               {R"({"evType":99999999999,"evTuner":0})", kInvalid, kNothing},
               {R"({"x":"evType":99999999999,"evTuner":0})", kInvalid, kNothing},
               {R"({"x":"evTuner":-2147483649})", kInvalid, kNothing},
               {R"({"evType":-2147483648,"evTuner":2147483647})", kNone, "[-2147483648,2147483647,\"\"]"},
           }});
    check({E2ESystem::kFollowingMasterBus,
           "requestSetFollowingMode",
           "followingMaster",
           "requestSetFollowingMode",
           R"({"followingMode":{"master":%d,"slave":2},"enable":true})",
           "[[%d,2],true]",
           kNone,
           {
               {R"({"followingMode":{"master":4294967296,"slave":0},"enable":true})", kInvalid, kNothing},
               {R"({"followingMode":{"master":-1,"slave":0},"enable":true})", kInvalid, kNothing},
               {R"({"x":"followingMode":{"master":-5,"slave":0},"enable":true})", kInvalid, kNothing},
               {R"({"followingMode":{"master":16128,"slave":-1},"enable":true})", kInvalid, kNothing},
               {R"({"followingMode":{"master":4294967295,"slave":16128},"enable":true})", kNone,
                "[[4294967295,16128],true]"},
           }});
}

// "requestSetDiagSwitch" answered success to every malformed "enable" and sent nothing;
// it is refused as the other methods refuse their parameters.
TEST_F(EdgeNumbersTest, DiagSwitchRefusesWhatIsNoBoolean)
{
    check({E2ESystem::kTunerControlBus,
           "requestSetDiagSwitch",
           nullptr,
           nullptr,
           "",
           "",
           nullptr,
           {
               {R"({"enable":1e308})", kInvalid, kNothing},
               {R"({"enable":"1e5"})", kInvalid, kNothing},
               {R"({"enable":"true"})", kInvalid, kNothing},
               {R"({"enable":1})", kInvalid, kNothing},
               {R"({"enable":true,"x":1})", kInvalid, kNothing},
               {R"(["enable",true])", kInvalid, kNothing},
           }});
    std::size_t const before = mSystem.deviceReceived("tunerControl", "requestSetDiagSwitch").size();
    EXPECT_EQ(ask(E2ESystem::kTunerControlBus, "requestSetDiagSwitch", R"({"enable":true})"), kSuccess);
    EXPECT_EQ(ask(E2ESystem::kTunerControlBus, "requestSetDiagSwitch", R"({"enable":null} then text)"), kSuccess);
    ASSERT_TRUE(mSystem.waitDeviceReceived("tunerControl", "requestSetDiagSwitch", "[false]"));
    std::vector<std::string> const got = mSystem.deviceReceived("tunerControl", "requestSetDiagSwitch");
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
              (std::vector<std::string>{"[true]", "[false]"}));
}

// The announcement's type is a whole unsigned word like every other enumeration; its
// start-tune and abort carry a word more than the station's start-tune, so their id list
// is bounded at what one fragment of the device link carries: 1005 ids.
TEST_F(EdgeNumbersTest, AnnouncementTypeAndSelectorIdsFitTheDeviceRequest)
{
    check({E2ESystem::kAnnouncementBus,
           "requestAbort",
           "announcement",
           "requestAbort",
           R"({"station":{"frequency":225648,"id":[1]},"annType":%d})",
           "[[16128,225648,[1]],%d,0]",
           kSuccess,
           {
               {R"({"annType":4294967296})", kInvalid, kNothing},
               {R"({"annType":-1})", kInvalid, kNothing},
               {R"({"annType":4294967295})", kSuccess, "[[16128,0,[]],4294967295,0]"},
               {R"({"station":{"id":)" + ids(1006) + "}}", kInvalid, kNothing},
               {R"({"station":{"id":[7]},"annType":3})", kSuccess, "[[16128,0,[7]],3,0]"},
           }});
    check({E2ESystem::kAnnouncementBus,
           "requestStartTune",
           "announcement",
           "requestStartTune",
           R"({"blockStation":true,"station":{"frequency":%d}})",
           "[[16128,%d,[]],true,0]",
           kSuccess,
           {
               {R"({"station":{"id":)" + ids(1006) + "}}", kInvalid, kNothing},
               {R"({"station":{"id":)" + ids(1005) + "}}", kSuccess, "[[16128,0," + ids(1005) + "],false,0]"},
           }});
}
