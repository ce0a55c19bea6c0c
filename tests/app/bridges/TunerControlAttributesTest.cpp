// The device's attributes as the head unit sees them through the tuner-control service:
// reads before and after the first update, change signals, the linking switch kept at
// its configured value, the region code of the tuner pool, and the device going and
// coming back.
#include "tests/app/bridges/TunerControlTestSupport.h"
#include "tests/support/DabPeersProcess.h"

using namespace tunercontroltest;

namespace {

struct AttributeCase {
    const char* name;
    const char* initial;     // the device's first value, in dabsim's form
    const char* initialRead; // the read after it
    const char* changed;     // another value, in dabsim's form (null: none sent)
    const char* changedRead;
};

// dabsim's first values, then changed ones.
const AttributeCase kAttributes[] = {
    {"deviceState", "1", "[2,1]", "3", "[2,3]"},
    // Another value would be set back to the configured one.
    {"DAB2DABLinkingSwitch", "false", "[2,false]", nullptr, nullptr},
    {"dynamicRangeControlSwitch", "false", "[2,false]", "true", "[2,true]"},
    {"codingData", "[0,24607]", R"([2,{"regionCode":0,"codingFlags":24607}])", "[5,7]",
     R"([2,{"regionCode":5,"codingFlags":7}])"},
    {"hwError", "[]", "[2,[]]", "[[3,true,false,true]]",
     R"([2,[{"moduleId":3,"wrongFirmware":1,"spiCommunicationFailed":0,"uartCommunicationFailed":1}]])"},
    {"referenceTime", "[[2026,12,16],[12,0,0,0],0]",
     R"([2,{"date":{"year":2026,"month":12,"day":16},"time":{"hour":12,"minute":0,"second":0,"fraction":0},)"
     R"("localTimeOffset":0}])",
     "[[2027,1,2],[3,4,5,6],-2]",
     R"([2,{"date":{"year":2027,"month":1,"day":2},"time":{"hour":3,"minute":4,"second":5,"fraction":6},)"
     R"("localTimeOffset":-2}])"},
    {"lBandSwitch", "false", "[2,false]", "true", "[2,true]"},
    {"tunerState", R"([[0,[225648,"",true],[0,0,"",0],[0,"",0],[0,"",0],[false,true]]])",
     R"([2,[{"role":0,"frequency":{"frequency":225648,"label":"","locked":1},"ensemble":{"id":0,"ecc":0,"label":"",)"
     R"("charSet":0},"service":{"id":0,"label":"","charSet":0},"component":{"id":0,"label":"","charSet":0},)"
     R"("audio":{"muted":0,"valid":1}}]])",
     R"([[1,[174928,"5A",true],[4660,225,"Ens",1],[49697,"Svc",2],[3,"Cmp",4],[false,true]]])",
     R"([2,[{"role":1,"frequency":{"frequency":174928,"label":"5A","locked":1},"ensemble":{"id":4660,"ecc":225,)"
     R"("label":"Ens","charSet":1},"service":{"id":49697,"label":"Svc","charSet":2},"component":{"id":3,)"
     R"("label":"Cmp","charSet":4},"audio":{"muted":0,"valid":1}}]])"},
    {"tunerQuality", "[[0,[0.0,false],80,75,0]]",
     R"([2,[{"role":0,"berFic":{"ber":0.000000,"viterbi":0},"ensemble":80,"audio":75,"following":0}]])",
     "[[1,[0.5,true],10,20,30]]",
     R"([2,[{"role":1,"berFic":{"ber":0.500000,"viterbi":1},"ensemble":10,"audio":20,"following":30}]])"},
    {"diagSwitch", "false", "[2,false]", "true", "[2,true]"},
};

// The signal of a cached value: the three plain ones as {"<name>":value}, the others
// as the read answers; the tuner state never.
std::string signalOf(const std::string& name, const std::string& read)
{
    if (name == "deviceState" || name == "DAB2DABLinkingSwitch" || name == "dynamicRangeControlSwitch") {
        return "{\"" + name + "\":" + read.substr(3, read.size() - 4) + "}";
    }
    return read;
}

TEST_F(TunerControlBridgeTest, AttributesReadNothingBeforeTheirFirstUpdateThenTheValueAndSignalChanges)
{
    // On the bus before the device has sent anything (no link yet): every read is [0].
    gateway = std::make_unique<CTKPDabTunerControlDBusGateway>("DABTunerXRBDevice");
    gateway->componentConnected();
    ASSERT_TRUE(headUnit.waitService(true));
    for (const AttributeCase& c : kAttributes) {
        EXPECT_EQ(headUnit.call(c.name).text, "[0]") << c.name;
    }
    gateway->componentDisconnected();
    ASSERT_TRUE(headUnit.waitService(false));
    EXPECT_TRUE(headUnit.signals().empty());

    // The device's first values: each read and signalled.
    ASSERT_TRUE(thread.connection.add(*gateway));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(headUnit.waitService(true));
    waitInitialValues();
    for (const AttributeCase& c : kAttributes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headUnit.call(c.name).text, c.initialRead);
        const std::vector<std::string> signals = headUnit.signalsNamed(c.name);
        if (std::string(c.name) == "tunerState") {
            EXPECT_TRUE(signals.empty());
        } else {
            ASSERT_EQ(signals.size(), 1u);
            EXPECT_EQ(signals[0], signalOf(c.name, c.initialRead));
        }
    }
    // The same values again: only the diagnostics switch signals. Then other values:
    // each signals once more, except the tuner state.
    headUnit.clearSignals();
    for (const AttributeCase& c : kAttributes) {
        ASSERT_TRUE(dabsim.ok(push(c.name, c.initial)));
    }
    ASSERT_TRUE(headUnit.waitSignal("diagSwitch"));
    for (const AttributeCase& c : kAttributes) {
        if (c.changed != nullptr) {
            ASSERT_TRUE(dabsim.ok(push(c.name, c.changed)));
        }
    }
    ASSERT_TRUE(headUnit.waitSignal("diagSwitch", 2));
    for (const AttributeCase& c : kAttributes) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> signals = headUnit.signalsNamed(c.name);
        const std::string name = c.name;
        if (c.changed == nullptr) {
            EXPECT_TRUE(signals.empty());
            continue;
        }
        EXPECT_EQ(headUnit.call(c.name).text, c.changedRead);
        if (name == "tunerState") {
            EXPECT_TRUE(signals.empty());
        } else if (name == "diagSwitch") {
            EXPECT_EQ(signals, (std::vector<std::string>{"[2,false]", "[2,true]"}));
        } else {
            EXPECT_EQ(signals, std::vector<std::string>{signalOf(name, c.changedRead)});
        }
    }
}

class TunerControlRegionCode : public TunerControlBridgeTest,
                               public ::testing::WithParamInterface<std::pair<ETunerType, const char*>> {};

// The region code is the first request on every connection; a single tuner sets bit 15.
TEST_P(TunerControlRegionCode, IsSentFirstWithTheFlagsOfTheTunerPool)
{
    getDabSvcConfiguration().setTunerType(GetParam().first);
    startBridge();
    waitInitialValues();
    const std::string args = std::string("[0,") + GetParam().second + "]";
    ASSERT_TRUE(waitDevice("requestSetRegionCode", args));
    EXPECT_EQ(deviceRequests().front().id, "requestSetRegionCode");
    // The device sets its coding data from it.
    EXPECT_EQ(headUnit.call("codingData").text,
              std::string(R"([2,{"regionCode":0,"codingFlags":)") + GetParam().second + "}]");
}

INSTANTIATE_TEST_SUITE_P(Pools, TunerControlRegionCode,
                         ::testing::Values(std::make_pair(eSingleDabTuner, "57375"),
                                           std::make_pair(eDoubleDabTuner, "24607")));

// The configured switch is on, the device's off: the bridge sets it back and signals
// only once the device agrees.
TEST_F(TunerControlBridgeTest, TheLinkingSwitchIsKeptAtTheConfiguredValue)
{
    getDabSvcConfiguration().setDab2dabLinkingSwitch(true);
    startBridge();
    ASSERT_TRUE(waitDevice("requestSetDAB2DABLinkingSwitch", "[true]"));
    ASSERT_TRUE(headUnit.waitSignal("DAB2DABLinkingSwitch"));
    EXPECT_EQ(headUnit.call("DAB2DABLinkingSwitch").text, "[2,true]");
    // The device changes its mind: set back again, the cache stays, no signal.
    forgetDevice();
    ASSERT_TRUE(dabsim.ok(push("DAB2DABLinkingSwitch", "false")));
    ASSERT_TRUE(waitDevice("requestSetDAB2DABLinkingSwitch", "[true]"));
    EXPECT_EQ(headUnit.call("DAB2DABLinkingSwitch").text, "[2,true]");
    ASSERT_TRUE(dabsim.ok(push("diagSwitch", "true")));
    ASSERT_TRUE(headUnit.waitSignal("diagSwitch", 2));
    const std::vector<std::string> signals = headUnit.signalsNamed("DAB2DABLinkingSwitch");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0], R"({"DAB2DABLinkingSwitch":true})");
}

// The device's interface goes and comes back: the service leaves and rejoins the bus,
// the region code and every subscription are sent again, the cache is kept.
TEST_F(TunerControlBridgeTest, TheServiceFollowsTheDeviceInterface)
{
    startBridge();
    waitInitialValues();
    ASSERT_TRUE(dabsim.ok(push("deviceState", "3")));
    ASSERT_TRUE(headUnit.waitSignal("deviceState", 2));
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"unregister","interface":"tunerControl"})"));
    ASSERT_TRUE(headUnit.waitService(false));
    EXPECT_TRUE(headUnit.call("deviceState").error);
    forgetDevice();
    headUnit.clearSignals();
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"register","interface":"tunerControl"})"));
    ASSERT_TRUE(headUnit.waitService(true));
    ASSERT_TRUE(waitDevice("requestSetRegionCode", "[0,24607]"));
    // The renewed subscriptions bring every value again; unchanged ones do not signal.
    ASSERT_TRUE(headUnit.waitSignal("diagSwitch"));
    EXPECT_EQ(headUnit.call("deviceState").text, "[2,3]");
    EXPECT_TRUE(headUnit.signalsNamed("deviceState").empty());
    ASSERT_TRUE(dabsim.ok(push("deviceState", "5")));
    ASSERT_TRUE(headUnit.waitSignal("deviceState"));
    EXPECT_EQ(headUnit.signalsNamed("deviceState").front(), R"({"deviceState":5})");
}

// The switch comes from the key/value store when the device connects, and a head unit
// that sets it has it stored and sent.
TEST_F(TunerControlBridgeTest, TheStoredLinkingSwitchIsReadAtConnectionAndWrittenWhenSet)
{
    testsupport::DabPeersProcess peers;
    ASSERT_TRUE(peers.start(testsupport::dabPeersExecutable(), "kv"));
    ASSERT_TRUE(peers.ok("kv-set dab2dabLinkingSwitch true"));
    startBridge();
    ASSERT_TRUE(peers.awaitCalls("kv", "read", 1));
    EXPECT_EQ(peers.calls("kv", "read").at(0).parameters, R"({"key":"dab2dabLinkingSwitch"})");
    // The device's first value (off) differs from the stored one: set back, then cached.
    ASSERT_TRUE(waitDevice("requestSetDAB2DABLinkingSwitch", "[true]"));
    ASSERT_TRUE(headUnit.waitSignal("DAB2DABLinkingSwitch"));
    EXPECT_EQ(headUnit.signalsNamed("DAB2DABLinkingSwitch").at(0), R"({"DAB2DABLinkingSwitch":true})");
    EXPECT_EQ(headUnit.call("DAB2DABLinkingSwitch").text, "[2,true]");

    const dbus_uint32_t set = headUnit.send("requestSetDAB2DABLinkingSwitch", R"({"enable":false})");
    ASSERT_TRUE(peers.awaitCalls("kv", "write", 1));
    EXPECT_EQ(peers.calls("kv", "write").at(0).parameters, R"({"dab2dabLinkingSwitch":false})");
    ASSERT_TRUE(waitDevice("requestSetDAB2DABLinkingSwitch", "[false]"));
    ASSERT_TRUE(headUnit.waitSignal("DAB2DABLinkingSwitch", 2));
    EXPECT_EQ(headUnit.signalsNamed("DAB2DABLinkingSwitch").at(1), R"({"DAB2DABLinkingSwitch":false})");
    EXPECT_FALSE(headUnit.wait(set, 0).received);
    // Asked for, the configured switch is signalled after an empty answer.
    EXPECT_EQ(headUnit.call("requestGetDab2DabLinkingSwitch").text, "{}");
    ASSERT_TRUE(headUnit.waitSignal("DAB2DABLinkingSwitch", 3));
    EXPECT_EQ(headUnit.signalsNamed("DAB2DABLinkingSwitch").at(2), R"({"DAB2DABLinkingSwitch":false})");
    EXPECT_EQ(peers.stop(), 0);
}

} // namespace
