// Get requests that wait for the device: answered by the device's response whenever it
// comes, by a feedback reply when the device refuses or goes away, and never left
// without an answer. The dispatcher thread parks, the DAB service thread answers: these
// tests also run under ThreadSanitizer.
#include "tests/app/bridges/TunerControlTestSupport.h"

using namespace tunercontroltest;

namespace {

const char* const kPoolVersion =
    R"({"code":0,"description":"success","versionNumber":{"majorVersion":4,"minorVersion":2,"patchVersion":0}})";
const char* const kRequiredVersion =
    R"({"code":0,"description":"success","versionNumber":{"majorVersion":3,"minorVersion":1,"patchVersion":7}})";
const char* const kInterrupted = R"({"code":1,"description":"Request was interrupted by another request"})";
const char* const kLabel = R"({"code":0,"description":"success","label":"12B"})";
const char* const kWithhold = R"("kind":"withhold")";
const size_t kBound = CDBGWTKPDabTunerControlServer::kMaxParkedPerResponse;
// A request message big enough that keeping it shows in the process's memory.
const size_t kBigText = 64 * 1024;

class TunerControlParked : public TunerControlBridgeTest {
protected:
    void SetUp() override
    {
        TunerControlBridgeTest::SetUp();
        startBridge();
        waitInitialValues();
    }
    // True when the call has no answer by the time a later call is answered.
    bool stillParked(dbus_uint32_t serial)
    {
        EXPECT_TRUE(headUnit.call("deviceState").received);
        return !headUnit.wait(serial, 0).received;
    }
    // How many messages of this id dabsim has got.
    size_t deviceCount(const std::string& id)
    {
        const std::vector<Received> all = device();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const Received& r) { return r.id == id; }));
    }
};

TEST_F(TunerControlParked, ALateResponseAnswersTheWaitingCallWhileOthersGoOn)
{
    ASSERT_TRUE(dabsim.ok(fault("responseStatusFirmwareVersions", R"("kind":"late","delayMs":500)")));
    const dbus_uint32_t serial = headUnit.send("requestGetFirmwareVersions", "{}");
    ASSERT_TRUE(waitDevice("requestGetFirmwareVersions"));
    // The dispatcher thread is free while the device takes its time.
    EXPECT_TRUE(stillParked(serial));
    EXPECT_EQ(headUnit.call("requestGetPoolVersion").text, kPoolVersion);
    const HeadUnit::Reply reply = headUnit.wait(serial);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.text, R"({"code":0,"description":"success","versionNumbers":[{"majorVersion":3,"minorVersion":1,)"
                          R"("patchVersion":7},{"majorVersion":1,"minorVersion":4,"patchVersion":2}]})");
}

// The device keeps its answer; when its interface goes, the caller hears "interrupted".
TEST_F(TunerControlParked, AWithheldResponseEndsInterruptedWhenTheDeviceGoes)
{
    ASSERT_TRUE(dabsim.ok(fault("requestGetPoolVersion", R"("kind":"withhold")")));
    const dbus_uint32_t pool = headUnit.send("requestGetPoolVersion", "{}");
    const dbus_uint32_t label = headUnit.send("requestGetFrequencyLabel", "{}");
    ASSERT_TRUE(waitDevice("requestGetPoolVersion"));
    EXPECT_EQ(headUnit.wait(label).text, R"({"code":0,"description":"success","label":"12B"})");
    EXPECT_TRUE(stillParked(pool));
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"unregister","interface":"tunerControl"})"));
    const HeadUnit::Reply reply = headUnit.wait(pool);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.text, kInterrupted);
    EXPECT_TRUE(headUnit.waitService(false));
    // Back again, the same request is answered by the device.
    ASSERT_TRUE(dabsim.ok(fault("requestGetPoolVersion", R"("kind":"answer")")));
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"register","interface":"tunerControl"})"));
    ASSERT_TRUE(headUnit.waitService(true));
    EXPECT_EQ(headUnit.call("requestGetPoolVersion").text, kPoolVersion);
}

// Two kinds answered in the other order than asked; the first is answered only by a
// later device response to a second call of its kind, and both of its callers get it.
TEST_F(TunerControlParked, ResponsesAnswerTheirOwnKindInWhateverOrderTheyCome)
{
    ASSERT_TRUE(dabsim.ok(fault("requestGetPoolVersion", R"("kind":"withhold")")));
    const dbus_uint32_t first = headUnit.send("requestGetPoolVersion", "{}");
    ASSERT_TRUE(waitDevice("requestGetPoolVersion"));
    EXPECT_EQ(headUnit.call("requestSwapTunerRoles", R"({"role1":5,"role2":6,"i2sRouting":false})").text,
              R"({"role1Tuner":6,"role2Tuner":5})");
    EXPECT_TRUE(stillParked(first));
    ASSERT_TRUE(dabsim.ok(fault("requestGetPoolVersion", R"("kind":"answer")")));
    const dbus_uint32_t second = headUnit.send("requestGetPoolVersion", "{}");
    EXPECT_EQ(headUnit.wait(first).text, kPoolVersion);
    EXPECT_EQ(headUnit.wait(second).text, kPoolVersion);
}

TEST_F(TunerControlParked, TwoCallsOfOneKindShareTheFirstResponseAndTheSecondIsDropped)
{
    ASSERT_TRUE(dabsim.ok(fault("responseStatusRequiredFirmwareVersion", R"("kind":"late","delayMs":300)")));
    const dbus_uint32_t a = headUnit.send("requestGetRequiredFirmwareVersion", "{}");
    const dbus_uint32_t b = headUnit.send("requestGetRequiredFirmwareVersion", "{}");
    EXPECT_EQ(headUnit.wait(a).text, kRequiredVersion);
    EXPECT_EQ(headUnit.wait(b).text, kRequiredVersion);
    // The device's second response finds nobody waiting; a third call gets its own.
    ASSERT_TRUE(dabsim.ok(fault("responseStatusRequiredFirmwareVersion", R"("kind":"answer")")));
    EXPECT_EQ(headUnit.call("requestGetRequiredFirmwareVersion").text, kRequiredVersion);
}

// A tuner-parameter response names its parameter: it answers the calls about that one.
TEST_F(TunerControlParked, TunerParameterCallsWaitForTheirOwnParameter)
{
    headUnit.send("requestSetTunerParameter", R"({"tunerParameter":1,"value":11})");
    headUnit.send("requestSetTunerParameter", R"({"tunerParameter":2,"value":22})");
    ASSERT_TRUE(waitDevice("requestSetTunerParameter", "[2,22]"));
    ASSERT_TRUE(dabsim.ok(fault("responseTunerParameter", R"("kind":"late","delayMs":300)")));
    const dbus_uint32_t one = headUnit.send("requestGetTunerParameter", R"({"tunerParameter":1})");
    const dbus_uint32_t two = headUnit.send("requestGetTunerParameter", R"({"tunerParameter":2})");
    const dbus_uint32_t oneAgain = headUnit.send("requestGetTunerParameter", R"({"tunerParameter":1})");
    EXPECT_EQ(headUnit.wait(one).text, R"({"tunerParameter":1,"value":11})");
    EXPECT_EQ(headUnit.wait(two).text, R"({"tunerParameter":2,"value":22})");
    EXPECT_EQ(headUnit.wait(oneAgain).text, R"({"tunerParameter":1,"value":11})");
}

// A response nobody waits for is dropped: it answers no later call.
TEST_F(TunerControlParked, AResponseWithNothingWaitingIsDropped)
{
    ASSERT_TRUE(dabsim.ok(pushArgs("responseStatusPoolVersion", "[[9,9,9]]")));
    ASSERT_TRUE(dabsim.ok(pushArgs("responseFrequencyLabel", R"(["9Z"])")));
    // Still on their way to the bridge when dabsim confirms them, and a response answers
    // whatever call of its kind waits when it comes. The device's messages are handled in
    // order on the DAB service thread: an update pushed after them and signalled shows
    // both were handled while nothing waited.
    ASSERT_TRUE(dabsim.ok(push("diagSwitch", "true")));
    ASSERT_TRUE(headUnit.waitSignal("diagSwitch", 2));
    EXPECT_EQ(headUnit.call("requestGetPoolVersion").text, kPoolVersion);
    EXPECT_EQ(headUnit.call("requestGetFrequencyLabel").text, R"({"code":0,"description":"success","label":"12B"})");
}

TEST_F(TunerControlParked, ARefusalAnswersTheOldestCallWithTheFittingFeedback)
{
    const struct {
        const char* id; // where the device's error goes
        int result;
        const char* answer;
    } cases[] = {
        {"requestGetFirmwareVersions", 516,
         R"({"code":4,"description":"Request was not successful because of invalid parameters"})"},
        {"requestGetFirmwareVersions", 515,
         R"({"code":4,"description":"Request was not successful because of invalid parameters"})"},
        {"requestGetFirmwareVersions", 517, kInterrupted},
        {"requestGetFirmwareVersions", 513, R"({"code":2,"description":"Request not supported"})"},
        {"responseStatusFirmwareVersions", 513, R"({"code":2,"description":"Request not supported"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.result));
        ASSERT_TRUE(dabsim.ok(fault(c.id, R"("kind":"result","result":)" + std::to_string(c.result))));
        EXPECT_EQ(headUnit.call("requestGetFirmwareVersions").text, c.answer);
        ASSERT_TRUE(dabsim.ok(fault(c.id, R"("kind":"answer")")));
    }
    // Refused while another call of the kind waits: the older one hears it, the newer one
    // gets the device's answer.
    ASSERT_TRUE(dabsim.ok(fault("requestGetFrequencyLabel", R"("kind":"result","result":516)")));
    const dbus_uint32_t refused = headUnit.send("requestGetFrequencyLabel", "{}");
    ASSERT_TRUE(waitDevice("requestGetFrequencyLabel"));
    EXPECT_EQ(headUnit.wait(refused).text,
              R"({"code":4,"description":"Request was not successful because of invalid parameters"})");
    ASSERT_TRUE(dabsim.ok(fault("requestGetFrequencyLabel", R"("kind":"answer")")));
    EXPECT_EQ(headUnit.call("requestGetFrequencyLabel").text, R"({"code":0,"description":"success","label":"12B"})");
}

// Every kind of Get waiting when the device goes: each caller hears "interrupted" once.
TEST_F(TunerControlParked, EveryWaitingCallIsAnsweredWhenTheDeviceGoes)
{
    const char* const ids[] = {"requestGetPoolVersion",      "requestGetRequiredFirmwareVersion",
                               "requestGetFirmwareVersions", "requestSwapTunerRoles",
                               "requestGetFrequencyLabel",   "requestGetTunerParameter"};
    std::vector<dbus_uint32_t> serials;
    for (const char* id : ids) {
        ASSERT_TRUE(dabsim.ok(fault(id, R"("kind":"withhold")")));
        serials.push_back(headUnit.send(id, "{}"));
        serials.push_back(headUnit.send(id, "{}"));
    }
    ASSERT_TRUE(waitDevice("requestGetTunerParameter"));
    EXPECT_TRUE(stillParked(serials.back()));
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"unregister","interface":"tunerControl"})"));
    for (dbus_uint32_t serial : serials) {
        const HeadUnit::Reply reply = headUnit.wait(serial);
        ASSERT_TRUE(reply.received);
        EXPECT_EQ(reply.text, kInterrupted);
    }
}

// A device that stops answering keeps at most the bound of each kind waiting; callers
// beyond it hear "interrupted" at once and are not passed on, other kinds go on, and the
// device's answer, when it comes, reaches every waiting caller.
TEST_F(TunerControlParked, EachKindWaitsUpToItsBoundAndTheRestAreAnsweredAtOnce)
{
    const struct {
        const char* request;
        const char* parameters;
        const char* response;
        const char* args; // the device's late answer
        const char* answer;
    } kinds[] = {
        {"requestGetPoolVersion", "{}", "responseStatusPoolVersion", "[[4,2,0]]", kPoolVersion},
        {"requestGetRequiredFirmwareVersion", "{}", "responseStatusRequiredFirmwareVersion", "[[3,1,7]]",
         kRequiredVersion},
        {"requestGetFirmwareVersions", "{}", "responseStatusFirmwareVersions", "[[[1,4,2]]]",
         R"({"code":0,"description":"success","versionNumbers":[{"majorVersion":1,"minorVersion":4,)"
         R"("patchVersion":2}]})"},
        {"requestSwapTunerRoles", R"({"role1":5,"role2":6,"i2sRouting":false})", "responseSwapTunerRoles", "[6,5]",
         R"({"role1Tuner":6,"role2Tuner":5})"},
        {"requestGetFrequencyLabel", "{}", "responseFrequencyLabel", R"(["5A"])",
         R"({"code":0,"description":"success","label":"5A"})"},
        {"requestGetTunerParameter", R"({"tunerParameter":7})", "responseTunerParameter", "[7,70]",
         R"({"tunerParameter":7,"value":70})"},
    };
    const size_t over = 3;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.request);
        forgetDevice();
        ASSERT_TRUE(dabsim.ok(fault(kind.request, kWithhold)));
        std::vector<dbus_uint32_t> waiting;
        for (size_t i = 0; i < kBound; ++i) {
            waiting.push_back(headUnit.send(kind.request, kind.parameters));
        }
        std::vector<dbus_uint32_t> refused;
        for (size_t i = 0; i < over; ++i) {
            refused.push_back(headUnit.send(kind.request, kind.parameters));
        }
        // Another kind is still asked and answered; its answer comes after those of the
        // calls before it, and shows that the device has got everything sent before it.
        const bool isLabel = std::string(kind.request) == "requestGetFrequencyLabel";
        EXPECT_EQ(headUnit.call(isLabel ? "requestGetPoolVersion" : "requestGetFrequencyLabel").text,
                  isLabel ? kPoolVersion : kLabel);
        for (dbus_uint32_t serial : refused) {
            EXPECT_EQ(headUnit.wait(serial, 0).text, kInterrupted);
        }
        EXPECT_EQ(deviceCount(kind.request), kBound);
        for (dbus_uint32_t serial : waiting) {
            EXPECT_FALSE(headUnit.wait(serial, 0).received);
        }
        ASSERT_TRUE(dabsim.ok(pushArgs(kind.response, kind.args)));
        for (dbus_uint32_t serial : waiting) {
            EXPECT_EQ(headUnit.wait(serial).text, kind.answer);
        }
        // Room again: the next call waits for the device and gets its answer.
        ASSERT_TRUE(dabsim.ok(fault(kind.request, R"("kind":"answer")")));
        const HeadUnit::Reply again = headUnit.call(kind.request, kind.parameters);
        EXPECT_TRUE(again.received);
        EXPECT_NE(again.text, kInterrupted);
    }
}

// The calls refused beyond the bound cost nothing that stays: however many come, the
// process holds no more than it did with the bound waiting.
TEST_F(TunerControlParked, CallsBeyondTheBoundLeaveNoMemoryBehind)
{
    const std::string big = R"({"pad":")" + std::string(kBigText, 'x') + R"("})";
    ASSERT_TRUE(dabsim.ok(fault("requestGetPoolVersion", kWithhold)));
    std::vector<dbus_uint32_t> waiting;
    for (size_t i = 0; i < kBound; ++i) {
        waiting.push_back(headUnit.send("requestGetPoolVersion", big));
    }
    // Every one of them waits by the time this later call is answered.
    ASSERT_TRUE(headUnit.call("deviceState").received);
    // Calls from fresh callers, as many as the bound each: answered by the time a later
    // call of theirs is.
    const auto refusedBatch = [&] {
        HeadUnit caller;
        ASSERT_TRUE(caller.connect(bus.address()));
        std::vector<dbus_uint32_t> serials;
        for (size_t i = 0; i < kBound; ++i) {
            serials.push_back(caller.send("requestGetPoolVersion", big));
        }
        ASSERT_TRUE(caller.call("deviceState").received);
        for (dbus_uint32_t serial : serials) {
            EXPECT_EQ(caller.wait(serial, 0).text, kInterrupted);
        }
    };
    // The first batch also lets the heaps settle.
    refusedBatch();
    const long long before = processMemoryBytes();
    const int batches = 4;
    for (int i = 0; i < batches; ++i) {
        refusedBatch();
    }
    const long long grown = processMemoryBytes() - before;
    EXPECT_LT(grown, static_cast<long long>(batches * kBound * kBigText / 4)) << "refused calls were kept";
    EXPECT_EQ(headUnit.call("requestGetFrequencyLabel").text, kLabel);
    EXPECT_EQ(deviceCount("requestGetPoolVersion"), kBound);
    ASSERT_TRUE(dabsim.ok(pushArgs("responseStatusPoolVersion", "[[4,2,0]]")));
    for (dbus_uint32_t serial : waiting) {
        EXPECT_EQ(headUnit.wait(serial).text, kPoolVersion);
    }
}

// Malformed swap requests get no answer, reach no device, and each one's request is
// released: hundreds of them leave the process's memory where it was.
TEST_F(TunerControlParked, MalformedSwapRequestsAreDroppedAndReleased)
{
    const std::string malformed = R"({"role1":")" + std::string(kBigText, 'x') + R"("})";
    // From fresh callers: the bus keeps a caller's unanswered calls only up to a limit.
    const auto batch = [&] {
        HeadUnit caller;
        ASSERT_TRUE(caller.connect(bus.address()));
        std::vector<dbus_uint32_t> serials;
        for (int i = 0; i < 50; ++i) {
            serials.push_back(caller.send("requestSwapTunerRoles", malformed));
        }
        // Answered after every call before it was handled and released.
        ASSERT_TRUE(caller.call("deviceState").received);
        for (dbus_uint32_t serial : serials) {
            ASSERT_FALSE(caller.wait(serial, 0).received);
        }
    };
    batch();
    const long long before = processMemoryBytes();
    const int batches = 6;
    for (int i = 0; i < batches; ++i) {
        batch();
    }
    const long long grown = processMemoryBytes() - before;
    EXPECT_LT(grown, static_cast<long long>(batches * 50 * kBigText / 4)) << "malformed requests were kept";
    EXPECT_EQ(headUnit.call("requestGetPoolVersion").text, kPoolVersion);
    EXPECT_EQ(deviceCount("requestSwapTunerRoles"), 0U);
}

// The service on the bus while its proxy has no link (the moment between the device going
// and the service leaving): a Get is answered at once instead of waiting for ever.
TEST_F(TunerControlBridgeTest, AGetWithoutTheDeviceIsAnsweredAtOnce)
{
    gateway = std::make_unique<CTKPDabTunerControlDBusGateway>("DABTunerXRBDevice");
    gateway->componentConnected(); // as the link would, but there is none
    ASSERT_TRUE(headUnit.waitService(true));
    for (const char* id : {"requestGetPoolVersion", "requestGetRequiredFirmwareVersion", "requestGetFirmwareVersions",
                           "requestSwapTunerRoles", "requestGetFrequencyLabel", "requestGetTunerParameter"}) {
        EXPECT_EQ(headUnit.call(id).text, kInterrupted) << id;
    }
    gateway->componentDisconnected();
    EXPECT_TRUE(headUnit.waitService(false));
    EXPECT_TRUE(deviceRequests().empty()) << dabsim.receivedLog();
}

} // namespace
