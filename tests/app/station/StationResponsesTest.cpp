// The station service answers each method before its request goes to the device, so the
// device's responses have nobody to answer: a caller gets its one answer, never a second.
#include "tests/support/ServiceCaller.h"
#include "tests/support/StationBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

char const* const kSuccess = R"({"code":0,"description":"success"})";

TEST(StationDeviceResponses, ReachNoCallerAndChangeNothing)
{
    StationRig rig;
    ASSERT_TRUE(rig.start());
    ServiceCaller caller(StationBus::kBusName);
    ASSERT_TRUE(caller.connect(rig.bus.daemon().address()));
    struct Case {
        char const* method;
        char const* parameters;
        char const* sent;     // what the device gets for it
        char const* response; // pushed by the device after the answer
        char const* args;
    };
    Case const cases[] = {
        {"requestStartTune", R"({"station":{"deviceType":16128,"frequency":225648,"id":[1,2,0]},"handle":9})",
         R"([16128,225648,[1,2,0]])", "responseStartTune", "[65536,0]"},
        // With an empty station list the device is asked for the list first.
        {"requestControlSeek", R"({"seekMode":1,"genre":3})", R"("id":"requestForceUpdate")", "responseControlSeek",
         "[0,4]"},
        {"requestAbortTune", R"({"device":16128,"handle":7})", R"("args":[16128,7])", "responseAbortTune", "[7,1]"},
        {"requestSetSourceActivity", R"({"activity":2,"sourceNumber":1,"handle":3})", R"("args":[2,1,3])",
         "responseSetSourceActivity", "[3,0]"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(caller.call(c.method, c.parameters).text, kSuccess) << c.method;
        ASSERT_TRUE(rig.bus.waitDevice(c.sent)) << c.method << "\n" << rig.bus.deviceLog();
        ASSERT_TRUE(rig.bus.dabsim().ok(std::string(R"({"cmd":"push","interface":"station","id":")") + c.response +
                                        R"(","args":)" + c.args + "}"))
            << c.response;
    }
    // The device's thread works in order: once this signal is out, every response before it was handled.
    ASSERT_TRUE(rig.bus.dabsim().ok(R"({"cmd":"push","interface":"station","id":"informationSeek","args":[[2,1]]})"));
    ASSERT_TRUE(rig.headUnit.waitSignal("informationSeek"));
    // And an answer after it is out after anything those responses could have sent.
    EXPECT_EQ(caller.call("requestAbortTune", R"({"device":16128,"handle":8})").text, kSuccess);
    EXPECT_EQ(caller.answers(), sizeof cases / sizeof cases[0] + 1);
}

} // namespace
