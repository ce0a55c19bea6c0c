// dabsim's tuner-control, following-master and announcement interfaces
// through the system's proxies: valid attributes from the start, the parked
// requests answered under their response ids, set-requests echoed in their
// attributes, and every fault kind as the proxy sees it.
#include "tests/tools/dabsim/DabsimTestProxies.h"

using namespace dabsimtest;

namespace {

// Builds the control-socket command as JSON. The rest argument is pasted in as it stands, so it
// must be one or more complete members with their quotes and no outer braces, such as
// "kind":"late","delayMs":1000. Nothing is escaped.
std::string fault(const std::string& iface, const std::string& id, const std::string& rest)
{
    return "{\"cmd\":\"fault\",\"interface\":\"" + iface + "\",\"id\":\"" + id + "\"," + rest + "}";
}

// Checks the first update of each attribute after linking: it must come with data state 2, and no
// update with state 1 may have come before it.
TEST_F(DabsimTest, EveryAttributeStartsValid)
{
    startDabsim();
    link(control, master, announcement);
    // One "state 2" line is logged per update, so as many lines as there are attributes are
    // awaited without naming them.
    EXPECT_TRUE(control.log.waitFor("state 2", static_cast<int>(TKPDabTunerControl::ATTRIBUTE_COUNT)));
    // Each text is the name, the logged value and the data state. For the two lists the value is
    // the size, 0 at the start.
    for (const char* name : {"attr followingSwitch 1 2", "attr followingState 16128 2", "attr codingFlags 0 2",
                             "attr correlation 0 2", "attr followingModes 0 2"}) {
        EXPECT_TRUE(master.log.waitFor(name)) << name;
    }
    for (const char* name :
         {"attr filters 0 2", "attr announcements 0 2", "attr currentStation 49697 2", "attr tunerState 393216 2"}) {
        EXPECT_TRUE(announcement.log.waitFor(name)) << name;
    }
    // The search is case-sensitive: "state 1" matches the separate state lines, but not an
    // attribute line such as "attr tunerState 1 2" with its capital S.
    for (const std::string& l : control.log.lines()) {
        EXPECT_EQ(l.find("state 1"), std::string::npos) << l;
    }
}

TEST_F(DabsimTest, ParkedRequestsAreAnsweredWithTheirResponseIds)
{
    startDabsim();
    link(control);
    using P = TunerControlProxy;
    // Each row pairs a request with the one line expected for it. The lambdas capture nothing, so
    // they convert to plain function pointers and take the proxy as an argument.
    const struct {
        int (*send)(P& p);
        const char* answer;
    } cases[] = {
        {[](P& p) { return p.requestGetPoolVersion(); }, "response 0 4 2"},
        {[](P& p) { return p.requestGetRequiredFirmwareVersion(); }, "response 1 3 1"},
        {[](P& p) { return p.requestGetFirmwareVersions(); }, "response 2 2 0"},
        {[](P& p) {
             // The request names roles 1 and 0, while the answer names the tuners 0 and 1, hence
             // "response 3 0 1".
             return p.requestSwapTunerRoles(TKPDabTunerControl::TunerRole(1), TKPDabTunerControl::TunerRole(0), true);
         },
         "response 3 0 1"},
        {[](P& p) { return p.requestGetFrequencyLabel(); }, "response 4 12B 0 0"},
        {[](P& p) { return p.requestGetTunerParameter(7); }, "response 5 7 0"},
    };
    // One request at a time: the next row is sent after the answer to this one has been logged or
    // its wait has run out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The tests take a return value above 0 to mean that the request went out; the answer
        // itself comes later, through the log.
        EXPECT_GT(c.send(control), 0);
        EXPECT_TRUE(control.log.waitFor(c.answer));
    }
    // Set-and-get pairs keep what was set.
    EXPECT_GT(control.requestSetTunerParameter(7, 4711), 0);
    EXPECT_GT(control.requestSetFrequencyLabel("5C"), 0);
    EXPECT_GT(control.requestGetTunerParameter(7), 0);
    EXPECT_GT(control.requestGetFrequencyLabel(), 0);
    EXPECT_TRUE(control.log.waitFor("response 5 7 4711"));
    EXPECT_TRUE(control.log.waitFor("response 4 5C 0 0"));
}

// Each set-request must change the value it starts from. Otherwise the expected line could already
// be in the log from the initial update, and the wait would prove nothing.
TEST_F(DabsimTest, SetRequestsAreEchoedInTheirAttributes)
{
    startDabsim();
    link(control, master, announcement);
    // The initial 0 has to be logged first; the 1 awaited below is then known to be the echo of
    // the request.
    ASSERT_TRUE(control.log.waitFor("attr linking 0 2"));
    EXPECT_GT(control.requestSetDAB2DABLinkingSwitch(true), 0);
    EXPECT_TRUE(control.log.waitFor("attr linking 1 2"));
    EXPECT_GT(control.requestSetRegionCode(TKPDabTunerControl::RegionCode(0), 0xE01F), 0);
    // The second argument of the region request comes back as the coding flags. The log has it in
    // decimal: 0xE01F is 57375, so the line is "attr codingData 57375 2".
    EXPECT_TRUE(control.log.waitFor(line("attr codingData", 0xE01F, 2)));
    EXPECT_GT(control.requestSetDiagSwitch(true), 0);
    EXPECT_TRUE(control.log.waitFor("attr diag 1 2"));

    ASSERT_TRUE(master.log.waitFor("attr followingSwitch 1 2"));
    // This switch starts at 1, so it is turned off here to make the echo differ.
    EXPECT_GT(master.requestSetFollowingSwitch(false), 0);
    EXPECT_TRUE(master.log.waitFor("attr followingSwitch 0 2"));
    TKPTunerFollowingMaster::FollowingMode mode;
    mode.master = TKPTunerTypes::DEVICE_TYPE_DAB;
    mode.slave = TKPTunerTypes::DeviceType(0xFF);
    // The list of modes starts empty; enabling one makes its size 1, which is the number in the
    // awaited line.
    EXPECT_GT(master.requestSetFollowingMode(mode, true), 0);
    EXPECT_TRUE(master.log.waitFor("attr followingModes 1 2"));
    // The set-request has no line of its own in the log, so the value is fetched with a
    // get-request to see that it was kept.
    EXPECT_GT(master.requestSetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam(3), 33), 0);
    EXPECT_GT(master.requestGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam(3)), 0);
    EXPECT_TRUE(master.log.waitFor("engineering 3 33"));

    TKPTunerAnnouncement::Filter filter;
    filter.type = TKPTunerAnnouncement::AnnouncementType(2);
    filter.enable = true;
    // Two effects are checked: the response, which returns the 9 given here with feedback 0, and
    // the filter list, which grows from 0 to 1 entry.
    EXPECT_GT(announcement.requestSetFilter(filter, 9), 0);
    EXPECT_TRUE(announcement.log.waitFor("setFilter 9 0"));
    EXPECT_TRUE(announcement.log.waitFor("attr filters 1 2"));
    // A scripted announcement list and an information pushed from the control socket.
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"push\",\"interface\":\"announcement\",\"id\":\"announcements\",\"value\":"
                          "[[[16128,225648,[1,2,0]],2,1,\"Traffic\",false]]}"));
    EXPECT_TRUE(announcement.log.waitFor("attr announcements 1 2"));
    // An information takes "args", where the outer brackets hold the argument list; its one
    // argument is the announcement. In the attribute push above, the outer brackets of "value" are
    // the list of announcements itself.
    ASSERT_TRUE(dabsim.ok("{\"cmd\":\"push\",\"interface\":\"announcement\",\"id\":\"informationCurrentAnnouncement\","
                          "\"args\":[[[16128,225648,[1,2,0]],2,1,\"Traffic\",false]]}"));
    EXPECT_TRUE(announcement.log.waitFor("announcement Traffic"));
}

// Each fault kind on the firmware-version request or its answer, as the proxy
// sees it: afterwards a pool-version request is answered as usual, and since
// answers keep their order, the proxy has seen all it will of the first.
TEST_F(DabsimTest, FaultKindsAsTheProxySeesThem)
{
    startDabsim();
    link(control);
    // The initial attribute values are in before the rounds count the lines.
    ASSERT_TRUE(control.log.waitFor("state 2", static_cast<int>(TKPDabTunerControl::ATTRIBUTE_COUNT)));
    const struct {
        // The message the fault is set on. With a request id it acts on the request, with a
        // response id on the answer to it; both belong to the same firmware-version call.
        const char* id;
        const char* rest;
        const char* seen; // null: nothing at all
        // Tells whether the firmware outcome comes ahead of the pool-version answer. It is false
        // just for the late answer, which the pool version overtakes.
        bool beforePool;
    } cases[] = {
        {"requestGetFirmwareVersions", "\"kind\":\"withhold\"", nullptr, true},
        {"responseStatusFirmwareVersions", "\"kind\":\"garbled\"", nullptr, true},
        {"responseStatusFirmwareVersions", "\"kind\":\"truncated\"", nullptr, true},
        {"requestGetFirmwareVersions", "\"kind\":\"result\",\"result\":516", "versionsFailed 516 0", true},
        {"requestGetFirmwareVersions", "\"kind\":\"result\",\"result\":513", "invalid 2 0", true},
        {"responseStatusFirmwareVersions", "\"kind\":\"result\",\"result\":513", "invalid 2147483650 0", true},
        {"requestGetFirmwareVersions", "\"kind\":\"long\"", "response 2 700 0", true},
        {"responseStatusFirmwareVersions", "\"kind\":\"late\",\"delayMs\":1000", "response 2 2 0", false},
        {"requestGetFirmwareVersions", "\"kind\":\"answer\"", "response 2 2 0", true},
    };
    // The log is not cleared between rounds, so round n waits for the n-th "response 0 4 2".
    // Without the count, a line from an earlier round would end the wait at once.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.rest);
        ++round;
        // Both ids are set back to normal answers first, or the fault of the round before would
        // still act on its id when this round uses the other one.
        ASSERT_TRUE(dabsim.ok(fault("tunerControl", "requestGetFirmwareVersions", "\"kind\":\"answer\"")));
        ASSERT_TRUE(dabsim.ok(fault("tunerControl", "responseStatusFirmwareVersions", "\"kind\":\"answer\"")));
        ASSERT_TRUE(dabsim.ok(fault("tunerControl", c.id, c.rest)));
        // Taken before the requests go out, so that the lines after this index are those of this
        // round.
        const size_t before = control.log.lines().size();
        // The firmware request must go first: the pool-version answer marks the end of the round
        // because it is queued behind it.
        EXPECT_GT(control.requestGetFirmwareVersions(), 0);
        EXPECT_GT(control.requestGetPoolVersion(), 0);
        ASSERT_TRUE(control.log.waitFor("response 0 4 2", round));
        // A late answer arrives after the marker, about a second later here, so it needs a wait of
        // its own before the lines are taken.
        if (c.seen != nullptr && !c.beforePool) {
            EXPECT_TRUE(control.log.waitFor(c.seen));
        }
        const std::vector<std::string> lines = control.log.lines();
        const std::vector<std::string> fresh(lines.begin() + static_cast<long>(before), lines.end());
        if (c.seen == nullptr) {
            // With nothing seen, the pool-version answer is the single new line.
            ASSERT_EQ(fresh.size(), c.beforePool ? 1u : 2u);
        } else {
            // Exactly two lines: the outcome and the pool version. An extra or doubled callback
            // would fail here.
            ASSERT_EQ(fresh.size(), 2u);
            // For the result 516 row, index 0 holds "versionsFailed 516 0" and index 1 the pool
            // version; for the late row it is the other way round.
            EXPECT_EQ(fresh[c.beforePool ? 0 : 1], c.seen);
        }
        // Whatever came back, both requests reached the device.
        const std::string received = dabsim.command("{\"cmd\":\"received\"}");
        EXPECT_NE(received.find("\"id\":\"requestGetFirmwareVersions\""), std::string::npos) << received;
        EXPECT_NE(received.find("\"id\":\"requestGetPoolVersion\""), std::string::npos) << received;
    }
}

TEST_F(DabsimTest, AGarbledAttributeIsRefusedAndNothingCached)
{
    startDabsim();
    link(control);
    // The initial update must be in the log before any fault is set, because the test ends by
    // counting exactly one hwError line.
    ASSERT_TRUE(control.log.waitFor("attr hwError 0 2"));
    ASSERT_TRUE(control.log.waitFor("attr diag 0 2"));
    // One module error, while the cached list is empty: if a damaged update were accepted, the
    // cache would show size 1.
    const std::string hwError =
        "{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"hwError\",\"value\":[[3,true,false,false]]}";
    // Counts the diagSwitch pushes and picks their value: push 1 sends true, push 2 sends false,
    // so each one changes the switch.
    int diag = 0;
    for (const char* kind : {"garbled", "truncated"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(dabsim.ok(fault("tunerControl", "hwError", std::string("\"kind\":\"") + kind + "\"")));
        ASSERT_TRUE(dabsim.ok(hwError));
        // A later update passes: the refused one came before it.
        ++diag;
        ASSERT_TRUE(dabsim.ok(std::string("{\"cmd\":\"push\",\"interface\":\"tunerControl\",\"id\":\"diagSwitch\",") +
                              "\"value\":" + (diag % 2 == 1 ? "true" : "false") + "}"));
        // The second round waits for "attr diag 0 2" twice, since the initial value has already
        // logged it once. In the first round "attr diag 1 2" is new and one is enough.
        ASSERT_TRUE(control.log.waitFor(line("attr diag", diag % 2, 2), diag == 1 ? 1 : 2));
    }
    thread.stop(); // the cache is read with the main loop at rest
    int hwErrorCalls = 0;
    for (const std::string& l : control.log.lines()) {
        // rfind with position 0 matches just at the start of the line, which makes it a test for
        // the prefix.
        hwErrorCalls += l.rfind("attr hwError", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(hwErrorCalls, 1); // the initial value only
    EXPECT_EQ(control.hwErrorCache().value.getSize(), 0);
    // The refused updates leave the data state alone as well: the cache still counts as valid,
    // with the empty list it had from the start.
    EXPECT_EQ(control.hwErrorCache().state, XRB::DATA_STATE_VALID);
}

} // namespace
