// How a stub turns request messages into request operations, keeps its
// attribute states and response bits, and drops subscribers that are gone.
#include "tests/support/XRBTestStreams.h"
#include "tests/support/XRBTestStubs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::encode;
using testsupport::PayloadIStream;

namespace {

using Lines = std::vector<std::string>;

struct RequestCase {
    const char* what;
    unsigned int id;
    Bytes payload;
    Lines expected;
};

// Each case on a fresh stub: the request operations it reached.
template <class Stub, size_t N>
void expectRequests(const RequestCase (&cases)[N])
{
    for (const RequestCase& c : cases) {
        Stub stub;
        PayloadIStream s(c.payload, c.id, XRB::REQUEST);
        stub.processRequest(s);
        EXPECT_EQ(stub.log.lines(), c.expected) << c.what;
    }
}

TEST(StubDispatchTest, AudioControlRequests)
{
    const RequestCase cases[] = {
        {"delay from FF FF", 3, {0xFF, 0xFF}, {"requestSetDelay -1"}},
        {"no payload needed", 2, {}, {"requestStartCorrelation"}},
        {"any non-zero bool", 5, {1, 0, 0, 0, 2, 0, 0, 0}, {"requestSetMuteState 1 1"}},
        {"source", 0, encode(7u), {"requestSetCurrentAudioSource 7"}},
        {"short source", 1, {7, 0, 0}, {}},
        {"past the last request", 6, encode(1u), {}},
        {"a response id", 0x80000000u, encode(1u), {}},
    };
    expectRequests<testsupport::RecordingAudioControlStub>(cases);
}

TEST(StubDispatchTest, FollowingSlaveRequests)
{
    TKPTunerFollowingSlave::StationSelector sel;
    sel.deviceType = 0xFF;
    sel.frequency = 87500;
    sel.id.push_back(1);
    sel.id.push_back(2);
    const Bytes startTune = encode(sel, 3u, true, 44u);
    TKPTunerFollowingSlave::FollowingMode mode;
    mode.master = TKPTunerTypes::DeviceType(0x3F00);
    const RequestCase cases[] = {
        {"start tune", 0, startTune, {"requestStartTune 255 87500 2 3 1 44"}},
        {"start tune one byte short", 0, Bytes(startTune.begin(), startTune.end() - 1), {}},
        {"mode without its flag", 3, encode(mode), {}},
        {"mode", 3, encode(mode, true), {"requestSetFollowingMode 16128 0 1"}},
        {"no payload", 1, {}, {"requestUnblockStation"}},
        {"past the last request", 5, {}, {}},
    };
    expectRequests<testsupport::RecordingFollowingSlaveStub>(cases);
}

TEST(StubDispatchTest, AttributeStatesAndResponseBits)
{
    testsupport::RecordingFollowingSlaveStub stub;
    using namespace TKPTunerFollowingSlave;
    EXPECT_EQ(stub.getAttributeState(XRB::UPD_ID_implVersion), XRB::DATA_STATE_NONE);
    // A fresh stub holds the default bandwidth, but nothing is valid yet.
    EXPECT_EQ(stub.tunerValues().value.bandwidth, 10000);
    EXPECT_EQ(stub.getAttributeState(UPD_ID_tunerValues), XRB::DATA_STATE_NONE);
    EXPECT_EQ(stub.getAttributeState(0xC0000005u), XRB::DATA_STATE_NONE);
    stub.setTunerValues(TunerValues());
    EXPECT_EQ(stub.getAttributeState(UPD_ID_tunerValues), XRB::DATA_STATE_VALID);
    stub.setAttributeState(UPD_ID_tunerValues, XRB::DATA_STATE_INVALID);
    EXPECT_EQ(stub.getAttributeState(UPD_ID_tunerValues), XRB::DATA_STATE_INVALID);
    stub.setAttributeState(XRB::UPD_ID_implVersion, XRB::DATA_STATE_VALID);

    EXPECT_FALSE(stub.getResponseState(UPD_ID_responseSwitchSource));
    stub.setResponseState(UPD_ID_responseSwitchSource, true);
    EXPECT_TRUE(stub.getResponseState(UPD_ID_responseSwitchSource));
    stub.setResponseState(0x80000004u, true);
    EXPECT_FALSE(stub.getResponseState(0x80000004u));
    // Sending the response clears its bit.
    stub.responseSwitchSource(true);
    EXPECT_FALSE(stub.getResponseState(UPD_ID_responseSwitchSource));
    EXPECT_EQ(stub.getResponse(0), -1);
}

// Subscribers whose clients have no link any more are dropped as the sender
// meets them; the walk goes on over the entries that remain.
TEST(StubDispatchTest, VanishedSubscribersAreDroppedOnTheWay)
{
    testsupport::RecordingAudioControlStub stub;
    const unsigned int id = TKPTunerAudioControl::UPD_ID_informationCorrelation;
    const unsigned int other = TKPTunerAudioControl::UPD_ID_responseSetDelay;
    const struct {
        unsigned int party;
        unsigned int id;
    } subscriptions[] = {{11, id}, {12, other}, {13, id}, {11, other}, {14, id}};
    for (const auto& sub : subscriptions) {
        PayloadIStream s(Bytes(), sub.id, XRB::REQUEST_NOTIFY);
        s.getHeader().client = SPartyID{sub.party, 1};
        s.getHeader().command = XRB::DataRequest;
        stub.handleDataRequest(s);
    }
    ASSERT_EQ(stub.getNotifications().getSize(), 5);
    stub.informationCorrelation(-5, true);
    // 11, 13 and 14 are gone with every entry they had; 12's other id stays.
    ASSERT_EQ(stub.getNotifications().getSize(), 1);
    EXPECT_EQ(stub.getNotifications().get(0)->client.first, 12u);
    EXPECT_EQ(stub.getNotifications().get(0)->updateId, other);
}

} // namespace
