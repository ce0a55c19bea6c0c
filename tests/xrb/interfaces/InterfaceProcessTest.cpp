// Each of the six bindings against a peer in another process, linked through
// the service broker: the four proxies against a device-side server and the
// two stubs against a device-side client, both built from the same tables.
#include "tests/support/BrokerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XRBInterfacePeers.h"
#include "tests/support/XRBTestStubs.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using testsupport::BrokerProcess;
using testsupport::ChildProcess;
using testsupport::ConnectionThread;
using testsupport::DeviceClient;
using testsupport::DeviceServer;
using testsupport::EventLines;
using testsupport::LinkedProxy;
using testsupport::PayloadIStream;

namespace {

// Joins a tag and two numbers into one log entry, so line("sourceActivity", 7, 3) gives
// "sourceActivity 7 3". An omitted number still appears as 0. The overrides that log through it
// and the tests that wait for the entry both build the text here, so a format change keeps them in
// step.
std::string line(const char* what, unsigned long a = 0, unsigned long b = 0)
{
    return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
}

// The peer lives in a child process, while the proxy or client under test lives in the test
// process on a ConnectionThread of its own. Calls cross through the broker, and whatever comes
// back is turned into log text. A test starts the peer, connects its own side, waits for
// "connected", then alternates requests with waits on the log, and calls stopPeer last.
class InterfaceProcessTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a broker.
    void SetUp() override { ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable())); }

    // Runs the peer that setUp builds in a child process, on a connection of
    // its own, until the test is done with it.
    template <class Peer>
    void startPeer(const std::function<Peer*()>& setUp)
    {
        // setUp is captured by value and called inside the child, so the peer object and the
        // handlers registered on it exist there and not in the test process. The child's return
        // value becomes the exit code that stopPeer checks: 1 for a peer that could not be
        // started, 2 for one that was never told to stop, 0 otherwise.
        mPeer.reset(new ChildProcess([setUp](ChildProcess::Link& link) {
            ConnectionThread thread;
            Peer* peer = setUp();
            // The peer joins the connection before the thread starts, so attributes and handlers
            // given to it in setUp are in place before any request is served.
            if (!thread.connection.add(*peer) || !thread.start()) {
                return 1;
            }
            // A test that never says it is done fails through the exit code.
            long done = 0;
            // The number received is not looked at; its arrival within the time limit is the
            // signal.
            const bool told = link.get(done, 60000);
            thread.stop();
            return told ? 0 : 2;
        }));
    }
    // Needs an earlier startPeer, since mPeer is empty until then. The number sent ends the
    // child's blocking get, and the wait then collects its exit code, which turns a failed start
    // or a timeout in the child into a failure of this test.
    void stopPeer()
    {
        ASSERT_TRUE(mPeer->link().put(1));
        EXPECT_EQ(mPeer->wait(), 0);
    }

    // Declared before mPeer, so it is destroyed after it: the child's handle goes away while the
    // broker object still exists.
    BrokerProcess mBroker;
    std::unique_ptr<ChildProcess> mPeer;
};

// The ids given to the base match the overrides below: one logs the station, the other the answer
// to a source activity request.
class StationProxy : public LinkedProxy<CTKPTunerStationXRBProxy> {
public:
    StationProxy()
        : LinkedProxy(
              {TKPTunerStation::UPD_ID_informationCurrentStation, TKPTunerStation::UPD_ID_responseSetSourceActivity})
    {
    }
    void informationCurrentStation(const TKPTunerStation::Station& s) override
    {
        // The name is a list, and an entry is read when there is exactly one. An empty or longer
        // list logs "station ?", which fails the wait instead of reading past the end.
        log.add(std::string("station ") + (s.name.getSize() == 1 ? s.name.get(0)->c_str() : "?"));
    }
    void responseSetSourceActivity(unsigned int handle, TKPTunerTypes::Feedback feedback) override
    {
        log.add(line("sourceActivity", handle, feedback));
    }
};

TEST_F(InterfaceProcessTest, StationProxy)
{
    using namespace TKPTunerStation;
    startPeer<DeviceServer>([] {
        auto* server = new DeviceServer(SERVICE_NAME, "DABTunerXRBDevice", MAJOR_VERSION, MINOR_VERSION);
        server->on(UPD_ID_requestSetSourceActivity, [](DeviceServer& device, const CXRBIStream& s) {
            // Starts from zeroed values and answers after all three fields have decoded; a payload
            // that does not decode gets no response, and the test's wait fails.
            SourceActivity activity{};
            unsigned char number = 0;
            unsigned int handle = 0;
            if (XRBCodec::readAll(s, activity, number, handle)) {
                // The sum puts two decoded arguments into one feedback value: activity 2 and
                // number 1 give 3, and handle 7 comes back unchanged, so the proxy logs
                // "sourceActivity 7 3".
                device.respond(UPD_ID_responseSetSourceActivity, handle, activity + number);
            }
        });
        server->on(UPD_ID_requestForceUpdate, [](DeviceServer& device, const CXRBIStream& s) {
            unsigned int id = 0;
            Station station;
            // The blanks around the name are deliberate. The test waits for "station Jazz FM" with
            // a single space, so the name has to reach the proxy without them.
            station.name.push_back(" Jazz FM ");
            // The id travels as an ordinary argument, and the station is sent back when it names
            // that very update.
            if (XRBCodec::readAll(s, id) && id == UPD_ID_informationCurrentStation) {
                device.respond(UPD_ID_informationCurrentStation, station);
            }
        });
        return server;
    });

    StationProxy proxy;
    // The proxy is not on a connection yet, so the request is refused with -1 instead of being
    // queued for later.
    EXPECT_EQ(proxy.requestForceUpdate(UPD_ID_informationCurrentStation), -1);
    // Declared after the proxy and so destroyed before it: the proxy outlives the connection it
    // was added to. The other tests keep the same order.
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(proxy));
    ASSERT_TRUE(thread.start());
    // Requests have to wait for this entry, because one made without a link returns -1 as above.
    ASSERT_TRUE(proxy.log.waitFor("connected"));

    const int first = proxy.requestSetSourceActivity(SourceActivity(2), 1, 7);
    const int second = proxy.requestForceUpdate(UPD_ID_informationCurrentStation);
    EXPECT_GT(first, 0);
    // Accepted requests return positive numbers that grow from one call to the next.
    EXPECT_GT(second, first);
    EXPECT_TRUE(proxy.log.waitFor(line("sourceActivity", 7, 3)));
    EXPECT_TRUE(proxy.log.waitFor("station Jazz FM"));
    stopPeer();
}

class TunerControlProxy : public LinkedProxy<CTKPDabTunerControlXRBProxy> {
public:
    TunerControlProxy()
        : LinkedProxy({TKPDabTunerControl::UPD_ID_codingData, TKPDabTunerControl::UPD_ID_tunerState,
                       TKPDabTunerControl::UPD_ID_responseStatusFirmwareVersions,
                       TKPDabTunerControl::UPD_ID_responseFrequencyLabel})
    {
    }
    void onCodingDataUpdate(const TKPDabTunerControl::CodingData& d, XRB::DataStateType state) override
    {
        // Packs two fields into one number: region 5 and flags 9 give 5 * 100 + 9 = 509. The
        // packing is unambiguous while the flags stay below 100.
        log.add(line("codingData", d.regionCode * 100 + d.codingFlags, state));
    }
    void onTunerStateUpdate(const TVQVector<TKPDabTunerControl::TunerState>& s, XRB::DataStateType state) override
    {
        log.add(line("tunerState", static_cast<unsigned long>(s.getSize()), state));
    }
    void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& v) override
    {
        // Reports the patch version of the second entry, or 0 when there are fewer than two, which
        // also keeps get(1) within the list.
        log.add(
            line("versions", static_cast<unsigned long>(v.getSize()), v.getSize() > 1 ? v.get(1)->patchVersion : 0));
    }
    void responseFrequencyLabel(const CVQString& label) override { log.add(std::string("label ") + label.c_str()); }
};

TEST_F(InterfaceProcessTest, TunerControlProxy)
{
    using namespace TKPDabTunerControl;
    startPeer<DeviceServer>([] {
        auto* server = new DeviceServer(SERVICE_NAME, "DABTunerXRBDevice", MAJOR_VERSION, MINOR_VERSION);
        CodingData coding;
        coding.regionCode = RegionCode(5);
        coding.codingFlags = 9;
        server->setAttribute(UPD_ID_codingData, coding);
        TVQVector<TunerState> states;
        // Three default elements are enough, as the proxy logs the size of this list and not its
        // contents.
        states.resize(3);
        server->setAttribute(UPD_ID_tunerState, states);
        server->on(UPD_ID_requestGetFirmwareVersions, [](DeviceServer& device, const CXRBIStream&) {
            TVQVector<VersionNumber> versions;
            versions.resize(2);
            // Setting the second entry rather than the first shows that decoding stays aligned
            // past one whole element. The expected entry is "versions 2 6".
            versions.get(1)->patchVersion = 6;
            device.respond(UPD_ID_responseStatusFirmwareVersions, versions);
        });
        server->on(UPD_ID_requestSetFrequencyTable, [](DeviceServer& device, const CXRBIStream& s) {
            BandType band{};
            TVQVector<FrequencyElement> table;
            // The answer depends on the band and the table size as well as on decoding, so the
            // single label response vouches for the whole request.
            if (XRBCodec::readAll(s, band, table) && band == 3 && table.getSize() == 2) {
                device.respond(UPD_ID_responseFrequencyLabel, table.get(0)->label);
            }
        });
        return server;
    });

    TunerControlProxy proxy;
    EXPECT_STREQ(proxy.getFullName(), "DABTunerXRBDevice.TKPDabTunerControl");
    // The version is written out here, while the server takes it from the interface constants. A
    // change of those constants has to be repeated in these two lines.
    EXPECT_EQ(proxy.getMajor(), 4);
    EXPECT_EQ(proxy.getMinor(), 2);
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(proxy));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(proxy.log.waitFor("connected"));
    // No request precedes these two waits: the values set on the server before it went on its
    // connection arrive through the subscription alone.
    EXPECT_TRUE(proxy.log.waitFor(line("codingData", 509, 2)));
    EXPECT_TRUE(proxy.log.waitFor(line("tunerState", 3, 2)));

    EXPECT_GT(proxy.requestGetFirmwareVersions(), 0);
    EXPECT_TRUE(proxy.log.waitFor(line("versions", 2, 6)));
    TVQVector<FrequencyElement> table;
    table.resize(2);
    table.get(0)->frequency = 174928;
    table.get(0)->label = "5A";
    table.get(1)->frequency = 175000;
    EXPECT_GT(proxy.requestSetFrequencyTable(BandType(3), table), 0);
    EXPECT_TRUE(proxy.log.waitFor("label 5A"));
    stopPeer();
}

// Unlike the other proxies here, this one passes a component name to the base. It has to equal the
// name its server is created with, or the two do not find each other.
class FollowingMasterProxy : public LinkedProxy<CTKPTunerFollowingMasterXRBProxy> {
public:
    FollowingMasterProxy()
        : LinkedProxy({TKPTunerFollowingMaster::UPD_ID_followingState, TKPTunerFollowingMaster::UPD_ID_codingFlags,
                       TKPTunerFollowingMaster::UPD_ID_responseGetEngineeringParam},
                      "FollowingMaster")
    {
    }
    void onFollowingStateUpdate(const TKPTunerFollowingMaster::FollowingState& s, XRB::DataStateType state) override
    {
        // Puts the master above the low 16 bits and the slave into them: 0x3F00 and 0xFF give
        // 0x3F0000FF. The ul suffix makes the multiplication unsigned long, so a master of 0x8000
        // or more does not overflow a 32-bit int.
        log.add(line("followingState", s.master * 0x10000ul + s.slave, state));
    }
    void onCodingFlagsUpdate(unsigned int flags, XRB::DataStateType state) override
    {
        log.add(line("codingFlags", flags, state));
    }
    void responseGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam p, unsigned int value) override
    {
        log.add(line("engineering", p, value));
    }
};

TEST_F(InterfaceProcessTest, FollowingMasterProxy)
{
    using namespace TKPTunerFollowingMaster;
    startPeer<DeviceServer>([] {
        auto* server = new DeviceServer(SERVICE_NAME, "FollowingMaster", MAJOR_VERSION, MINOR_VERSION);
        FollowingState state;
        state.master = TKPTunerTypes::DeviceType(0x3F00);
        state.slave = TKPTunerTypes::DeviceType(0xFF);
        server->setAttribute(UPD_ID_followingState, state);
        server->on(UPD_ID_requestGetEngineeringParam, [](DeviceServer& device, const CXRBIStream& s) {
            EngineeringParam p{};
            if (XRBCodec::readAll(s, p)) {
                // The parameter is echoed beside a fixed value, so the test can tell that the
                // answer belongs to parameter 17. The u suffix gives the value the unsigned int
                // type that the proxy's override takes.
                device.respond(UPD_ID_responseGetEngineeringParam, p, 42u);
            }
        });
        // The debug event's buffer size comes back as the coding flags.
        server->on(UPD_ID_requestSetDebugEvent, [](DeviceServer& device, const CXRBIStream& s) {
            int type = 0;
            int tuner = 0;
            CVQBuffer data;
            if (XRBCodec::readAll(s, type, tuner, data)) {
                // Answers through an attribute instead of a response, which shows that an
                // attribute changed inside a request handler reaches the subscriber. With 3 bytes,
                // type 10 and tuner 20 the flags become 33.
                device.setAttribute(UPD_ID_codingFlags, data.getSize() + static_cast<unsigned int>(type + tuner));
            }
        });
        return server;
    });

    FollowingMasterProxy proxy;
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(proxy));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(proxy.log.waitFor("connected"));
    EXPECT_TRUE(proxy.log.waitFor(line("followingState", 0x3F0000FFul, 2)));
    EXPECT_GT(proxy.requestGetEngineeringParam(EngineeringParam(17)), 0);
    EXPECT_TRUE(proxy.log.waitFor(line("engineering", 17, 42)));
    CVQBuffer data;
    const unsigned char bytes[] = {1, 2, 3};
    // Despite its name, the call fills data from bytes: the 33 expected below is 10 + 20 plus a
    // buffer size of 3.
    data.copyTo(bytes, sizeof bytes, 0);
    EXPECT_GT(proxy.requestSetDebugEvent(10, 20, data), 0);
    EXPECT_TRUE(proxy.log.waitFor(line("codingFlags", 33, 2)));
    stopPeer();
}

// Follows one attribute and two messages, so a single filter request can be seen both as a changed
// list and as a response.
class AnnouncementProxy : public LinkedProxy<CTKPTunerAnnouncementXRBProxy> {
public:
    AnnouncementProxy()
        : LinkedProxy({TKPTunerAnnouncement::UPD_ID_filters, TKPTunerAnnouncement::UPD_ID_responseSetFilter,
                       TKPTunerAnnouncement::UPD_ID_informationCurrentAnnouncement})
    {
    }
    void onFiltersUpdate(const TVQVector<TKPTunerAnnouncement::Filter>& f, XRB::DataStateType state) override
    {
        log.add(line("filters", static_cast<unsigned long>(f.getSize()), state));
    }
    void responseSetFilter(unsigned int handle, TKPTunerTypes::Feedback feedback) override
    {
        log.add(line("setFilter", handle, feedback));
    }
    void informationCurrentAnnouncement(const TKPTunerAnnouncement::Announcement& a) override
    {
        log.add(std::string("announcement ") + a.name.c_str());
    }
};

TEST_F(InterfaceProcessTest, AnnouncementProxy)
{
    using namespace TKPTunerAnnouncement;
    startPeer<DeviceServer>([] {
        auto* server = new DeviceServer(SERVICE_NAME, "DABTunerXRBDevice", MAJOR_VERSION, MINOR_VERSION);
        // An empty list is still a value: the proxy gets an update for it, logged with size 0,
        // before any filter is set.
        server->setAttribute(UPD_ID_filters, TVQVector<Filter>());
        server->on(UPD_ID_requestSetFilter, [](DeviceServer& device, const CXRBIStream& s) {
            Filter filter;
            unsigned int handle = 0;
            if (XRBCodec::readAll(s, filter, handle)) {
                TVQVector<Filter> filters;
                filters.push_back(filter);
                device.setAttribute(UPD_ID_filters, filters);
                // The priority is returned as the feedback to prove that the filter's contents
                // were decoded: priority 4 with handle 9 is logged as "setFilter 9 4".
                device.respond(UPD_ID_responseSetFilter, handle, TKPTunerTypes::Feedback(filter.priority));
            }
        });
        // The request's payload is ignored; it merely serves as a trigger for the announcement.
        server->on(UPD_ID_requestUnblockStation, [](DeviceServer& device, const CXRBIStream&) {
            Announcement a;
            a.name = "Traffic";
            device.respond(UPD_ID_informationCurrentAnnouncement, a);
        });
        return server;
    });

    AnnouncementProxy proxy;
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(proxy));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(proxy.log.waitFor("connected"));
    EXPECT_TRUE(proxy.log.waitFor(line("filters", 0, 2)));
    Filter filter;
    filter.priority = 4;
    EXPECT_GT(proxy.requestSetFilter(filter, 9), 0);
    EXPECT_TRUE(proxy.log.waitFor(line("filters", 1, 2)));
    EXPECT_TRUE(proxy.log.waitFor(line("setFilter", 9, 4)));
    EXPECT_GT(proxy.requestUnblockStation(), 0);
    EXPECT_TRUE(proxy.log.waitFor("announcement Traffic"));
    stopPeer();
}

// Decodes the payload of the first message with the id into values.
template <class... A>
bool payloadOf(DeviceClient& client, unsigned int id, A&... values)
{
    // The first match decides, and later messages with the same id are not looked at. No match
    // gives false.
    for (const DeviceClient::Message& m : client.messages()) {
        if (m.id == id) {
            PayloadIStream s(m.payload);
            // The atEnd check rejects a payload that is longer than the values asked for, which
            // readAll alone would let pass.
            return XRBCodec::readAll(s, values...) && s.atEnd();
        }
    }
    return false;
}

// Counts what has arrived up to now and does not wait. A count, above all one of zero, means
// something only after a message sent later has been seen.
int countOf(DeviceClient& client, unsigned int id)
{
    int n = 0;
    for (const DeviceClient::Message& m : client.messages()) {
        n += m.id == id ? 1 : 0;
    }
    return n;
}

// The text that DeviceClient logs for a received message, as the waits below rely on. line() would
// not match it, as it appends two numbers.
std::string messageLine(unsigned int id)
{
    return "message " + std::to_string(id);
}

// Answers from inside its own request handlers, so the test can judge from the client's side what
// the stub decoded. Arguments are passed back where the response has room for them.
class EchoingSlaveStub : public testsupport::RecordingFollowingSlaveStub {
public:
    void requestStartTune(const TKPTunerFollowingSlave::StationSelector& station,
                          TKPTunerFollowingSlave::OccupationPriority, bool blockStation, unsigned int handle) override
    {
        // The block flag takes the place of the success flag, so a request with true comes back as
        // success. The priority is not part of the answer.
        responseStartTune(station, blockStation, handle);
    }
    void requestSetFollowingMode(const TKPTunerFollowingSlave::FollowingMode& mode, bool enable) override
    {
        // The first flag tells whether the master survived the trip, the second repeats enable.
        informationMuteRequest(mode.master == 0x3F00, enable);
    }
    // Setter rules, then a marker response.
    void requestSwitchSource() override
    {
        // Writes back the value already held, which must send nothing. The two identical lists
        // that follow must both be sent, as lists are not compared.
        setTunerValues(tunerValues().value);
        TVQVector<TKPTunerFollowingSlave::StationSelector> alternatives;
        alternatives.resize(2);
        setAlternatives(alternatives);
        setAlternatives(alternatives);
        // Starts from a copy of the current values, so the bandwidth is the one field that differs
        // and has to cause the second update.
        TKPTunerFollowingSlave::TunerValues changed = tunerValues().value;
        changed.bandwidth = 9000;
        setTunerValues(changed);
        // Has to stay last: once the client has this response, the updates sent before it have
        // arrived and can be counted.
        responseSwitchSource(true);
    }
};

TEST_F(InterfaceProcessTest, FollowingSlaveStub)
{
    using namespace TKPTunerFollowingSlave;
    startPeer<EchoingSlaveStub>([] {
        auto* stub = new EchoingSlaveStub();
        TunerValues values;
        values.channelSeparation = 3;
        // Set before the stub goes on its connection, so a client that subscribes later receives
        // it as the first update.
        stub->setTunerValues(values);
        return stub;
    });

    DeviceClient device(SERVICE_NAME, "AMFMTunerXRBDevice", MAJOR_VERSION, MINOR_VERSION,
                        {UPD_ID_tunerValues, UPD_ID_currentStation, UPD_ID_alternatives, UPD_ID_responseStartTune,
                         UPD_ID_responseSwitchSource, UPD_ID_informationMuteRequest});
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(device));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(device.log.waitFor("connected"));
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_tunerValues)));
    TunerValues values;
    ASSERT_TRUE(payloadOf(device, UPD_ID_tunerValues, values));
    EXPECT_EQ(values.channelSeparation, 3);
    // The peer never set the bandwidth, so this is the default of TunerValues.
    EXPECT_EQ(values.bandwidth, 10000);

    StationSelector sel;
    sel.deviceType = 0xFF;
    sel.frequency = 87500;
    sel.id.push_back(0xC0DE);
    // The argument types decide the encoding, hence the explicit priority type and the unsigned
    // 77u. The stub turns the true into the success flag checked below.
    EXPECT_GT(device.request(UPD_ID_requestStartTune, sel, OccupationPriority(1), true, 77u), 0);
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_responseStartTune)));
    StationSelector back;
    bool success = false;
    unsigned int handle = 0;
    ASSERT_TRUE(payloadOf(device, UPD_ID_responseStartTune, back, success, handle));
    EXPECT_EQ(back, sel);
    EXPECT_TRUE(success);
    EXPECT_EQ(handle, 77u);

    // The mode without its flag is dropped; the whole one is answered.
    FollowingMode mode;
    mode.master = TKPTunerTypes::DeviceType(0x3F00);
    // Sending succeeds even though the payload is one argument short; it is the stub that drops
    // it, before its handler runs.
    EXPECT_GT(device.request(UPD_ID_requestSetFollowingMode, mode), 0);
    EXPECT_GT(device.request(UPD_ID_requestSetFollowingMode, mode, false), 0);
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_informationMuteRequest)));
    // Both start as the opposite of what is expected, so values left unwritten by the decoding
    // would fail the checks.
    bool mute = false;
    bool serviceChange = true;
    ASSERT_TRUE(payloadOf(device, UPD_ID_informationMuteRequest, mute, serviceChange));
    EXPECT_TRUE(mute);
    EXPECT_FALSE(serviceChange);

    // An equal value sends nothing, a list always, a changed value again.
    EXPECT_GT(device.request(UPD_ID_requestSwitchSource), 0);
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_responseSwitchSource)));
    // The initial values and the changed bandwidth make two; the equal value set in between adds
    // none.
    EXPECT_EQ(countOf(device, UPD_ID_tunerValues), 2);
    EXPECT_EQ(countOf(device, UPD_ID_alternatives), 2);
    // Subscribed, but the stub never sets it, so no update may arrive.
    EXPECT_EQ(countOf(device, UPD_ID_currentStation), 0);
    // Two mode requests were sent and one was answered, which confirms that the short one was
    // dropped.
    EXPECT_EQ(countOf(device, UPD_ID_informationMuteRequest), 1);
    stopPeer();
}

class EchoingAudioControlStub : public testsupport::RecordingAudioControlStub {
public:
    void requestSetDelay(short delay) override
    {
        // Sent ahead of the correlation message on purpose: if it were delivered without a
        // subscription, it would already be in the client's list when the correlation arrives.
        responseSetDelay(true);
        informationCorrelation(delay, true);
    }
    void requestStartCorrelation() override { responseStartCorrelation(true); }
};

TEST_F(InterfaceProcessTest, AudioControlStub)
{
    using namespace TKPTunerAudioControl;
    startPeer<EchoingAudioControlStub>([] { return new EchoingAudioControlStub(); });

    // Not subscribed to responseSetDelay: it must never arrive.
    DeviceClient device(SERVICE_NAME, "AudioControl", MAJOR_VERSION, MINOR_VERSION,
                        {UPD_ID_informationCorrelation, UPD_ID_responseStartCorrelation});
    ConnectionThread thread;
    ASSERT_TRUE(thread.connection.add(device));
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(device.log.waitFor("connected"));

    EXPECT_GT(device.request(UPD_ID_requestSetDelay, static_cast<short>(-5)), 0);
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_informationCorrelation)));
    const auto messages = device.messages();
    // Exactly one message, so the earlier responseSetDelay was held back for want of a
    // subscription.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].result, XRB::RESULT_OK);
    // The short -5 is 0xFFFB, sent low byte first as FB FF and padded with two zero bytes to four.
    // The flag true then takes four bytes of its own, 1 0 0 0.
    EXPECT_EQ(messages[0].payload, (testsupport::Bytes{0xFB, 0xFF, 0, 0, 1, 0, 0, 0}));

    // This request is accepted for sending but brings no message back. The next one is still
    // answered, and the total of 2 below is the correlation and the start response.
    EXPECT_GT(device.request(6u), 0);
    EXPECT_GT(device.request(UPD_ID_requestStartCorrelation), 0);
    ASSERT_TRUE(device.log.waitFor(messageLine(UPD_ID_responseStartCorrelation)));
    EXPECT_EQ(device.messages().size(), 2u);
    stopPeer();
}

// The later subscriber hears a response first; each hears it once.
TEST_F(InterfaceProcessTest, ResponsesReachTheNewestSubscriberFirst)
{
    using namespace TKPTunerAudioControl;
    startPeer<EchoingAudioControlStub>([] { return new EchoingAudioControlStub(); });

    const std::vector<unsigned int> ids = {UPD_ID_informationCorrelation, UPD_ID_responseStartCorrelation};
    DeviceClient first(SERVICE_NAME, "AudioControl", MAJOR_VERSION, MINOR_VERSION, ids);
    DeviceClient second(SERVICE_NAME, "AudioControl", MAJOR_VERSION, MINOR_VERSION, ids);
    ConnectionThread thread;
    // Started with no clients on it, so that they can be added one at a time and their order of
    // subscription is controlled.
    ASSERT_TRUE(thread.start());
    // Each client's subscriptions are in place once its own round trip is answered.
    ASSERT_TRUE(thread.connection.add(first));
    ASSERT_TRUE(first.log.waitFor("connected"));
    EXPECT_GT(first.request(UPD_ID_requestStartCorrelation), 0);
    ASSERT_TRUE(first.log.waitFor(messageLine(UPD_ID_responseStartCorrelation)));
    // Added only after the first client's round trip, which fixes it as the newer subscriber.
    ASSERT_TRUE(thread.connection.add(second));
    ASSERT_TRUE(second.log.waitFor("connected"));
    EXPECT_GT(second.request(UPD_ID_requestStartCorrelation), 0);
    ASSERT_TRUE(second.log.waitFor(messageLine(UPD_ID_responseStartCorrelation)));
    // Both heard the second round trip: it went to every subscriber.
    ASSERT_TRUE(first.log.waitFor(messageLine(UPD_ID_responseStartCorrelation), 2));

    EXPECT_GT(first.request(UPD_ID_requestSetDelay, static_cast<short>(3)), 0);
    // Both waits have to pass before the orders are compared: a client without the message would
    // keep order 0, and a missing one on the second client would then look like the earlier one.
    ASSERT_TRUE(first.log.waitFor(messageLine(UPD_ID_informationCorrelation)));
    ASSERT_TRUE(second.log.waitFor(messageLine(UPD_ID_informationCorrelation)));
    int firstOrder = 0;
    int secondOrder = 0;
    for (const DeviceClient::Message& m : first.messages()) {
        // Keeps the order of the matching message and skips the start responses. The numbers are
        // compared between two clients, so they must come from one sequence that spans both.
        firstOrder = m.id == UPD_ID_informationCorrelation ? m.order : firstOrder;
    }
    for (const DeviceClient::Message& m : second.messages()) {
        secondOrder = m.id == UPD_ID_informationCorrelation ? m.order : secondOrder;
    }
    // The smaller number was received earlier, so the client that subscribed last was served
    // first.
    EXPECT_LT(secondOrder, firstOrder);
    EXPECT_EQ(countOf(first, UPD_ID_informationCorrelation), 1);
    EXPECT_EQ(countOf(second, UPD_ID_informationCorrelation), 1);
    stopPeer();
}

} // namespace
