/*
 * Pins the message protocol against numbers written out in the tests: byte layouts, fragment
 * cutting, header checks, length sums, names, ids and the local address. The layout tests lay the
 * raw bytes of the structs end to end and compare them with a zeroed buffer filled field by field,
 * so a moved field or a changed struct size shows as a byte difference. The fragment and header
 * tests run a table through one body each. The id and address tests rely on values kept between
 * calls, so earlier calls in the same process matter to them.
 */
#include "xrb/XRB.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v little-endian, whatever the host's byte order: 0x200 becomes 00 02 00 00. The buffer
// must already reach offset + 4, since the index is not checked.
void put32(Bytes& b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put16(Bytes& b, size_t offset, uint16_t v)
{
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// Takes the object's bytes as they lie in memory, padding and host byte order included. The
// comparisons with put32 buffers therefore hold only for structs without gaps on a little-endian
// host, which is what sending the structs as they are requires. T must be trivially copyable.
template <typename T>
void append(Bytes& b, const T& v)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
}

// The request of the protocol's own example: id 3, sequence 7, payload int 5.
TEST(XRBWireFormat, RequestIsTheSixtyByteMessage)
{
    SPartyID server{11, 12};
    SPartyID client{21, 22};
    XRB::MessageHeader h = XRB::makeHeader(XRB::DataRequest, server, client);
    // The body counts the event info and the payload but not the header: 16 + 4 = 20, the value
    // expected at offset 32.
    h.bodyLength = XRB::EVENT_INFO_SIZE + 4;
    XRB::EventInfo e;
    e.type = XRB::REQUEST;
    e.updateId = 3;
    e.sequence = 7;
    Bytes msg;
    append(msg, h);
    append(msg, e);
    append(msg, int32_t{5});

    // Header at 0 to 39, event info at 40 to 55, payload at 56. The 7 at offset 24 comes from the
    // header's command; the sequence number is the 7 at offset 52.
    Bytes want(60, 0);
    put32(want, 0, 0x200);
    put16(want, 4, 4);
    put16(want, 6, 0);
    put32(want, 8, 11);
    put32(want, 12, 12);
    put32(want, 16, 21);
    put32(want, 20, 22);
    put32(want, 24, 7);
    put32(want, 28, 0);
    put32(want, 32, 20);
    put32(want, 36, 0);
    put32(want, 40, 0);
    put32(want, 44, 256);
    put32(want, 48, 3);
    put32(want, 52, 7);
    put32(want, 56, 5);
    EXPECT_EQ(want, msg);
}

TEST(XRBWireFormat, ConnectBodiesAndDisconnectHeader)
{
    XRB::ConnectRequestInfo info;
    info.chid0 = 5;
    info.chid1 = 6;
    info.pid = 1234;
    info.nd = 0;
    Bytes got;
    append(got, info);
    // The last word, nd, is 0 and is covered by the zero fill.
    Bytes want(16, 0);
    put32(want, 0, 5);
    put32(want, 4, 6);
    put32(want, 8, 1234);
    EXPECT_EQ(want, got);

    XRB::TCPConnectRequestInfo tcp;
    tcp.address = 0x7F000001;
    tcp.port = 40000;
    got.clear();
    append(got, tcp);
    Bytes wantTcp(8, 0);
    put32(wantTcp, 0, 0x7F000001);
    put32(wantTcp, 4, 40000);
    EXPECT_EQ(wantTcp, got);

    const XRB::MessageHeader d = XRB::makeHeader(XRB::DisconnectRequest, SPartyID{1, 2}, SPartyID{3, 4});
    EXPECT_EQ(0u, d.bodyLength);
    EXPECT_EQ(0u, d.flags);
    // The word takes the major version in its low half and the minor in its high half: 4.0 gives
    // 0x00000004.
    EXPECT_EQ(0x00000004u, d.versionWord());
}

struct FragmentCase {
    unsigned int payload;
    std::vector<XRB::Fragment> fragments; // offset, length, body length, more
};

void PrintTo(const FragmentCase& c, std::ostream* os)
{
    *os << c.payload << " payload bytes";
}

class XRBFragments : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(XRBFragments, CutsAtTheFragmentLimits)
{
    const FragmentCase& c = GetParam();
    // Stops here on a wrong count, so that the loop compares only fragments which both sides have.
    ASSERT_EQ(c.fragments.size(), XRB::fragmentCount(c.payload));
    unsigned int carried = 0;
    for (unsigned int i = 0; i < c.fragments.size(); ++i) {
        const XRB::Fragment f = XRB::fragmentAt(c.payload, i);
        SCOPED_TRACE(i);
        EXPECT_EQ(c.fragments[i].payloadOffset, f.payloadOffset);
        EXPECT_EQ(c.fragments[i].payloadLength, f.payloadLength);
        EXPECT_EQ(c.fragments[i].bodyLength, f.bodyLength);
        EXPECT_EQ(c.fragments[i].more, f.more);
        EXPECT_LE(f.bodyLength, XRB::MAX_BODY_SIZE);
        EXPECT_EQ(carried, f.payloadOffset); // in order, no gap, no overlap
        carried += f.payloadLength;
    }
    EXPECT_EQ(c.payload, carried);
}

// A full fragment is 4096 bytes with its 40-byte header, leaving a body of 4056. The first body
// also holds the 16 bytes of event info, so it carries at most 4040 payload bytes, while later
// ones carry 4056. Hence the steps at 4040, 4040 + 4056 = 8096 and 4040 + 2 * 4056 = 12152, with
// one byte more opening a new fragment. An empty payload still needs one fragment for the event
// info.
INSTANTIATE_TEST_SUITE_P(
    Limits, XRBFragments,
    ::testing::Values(FragmentCase{0, {{0, 0, 16, false}}}, FragmentCase{4, {{0, 4, 20, false}}},
                      FragmentCase{4040, {{0, 4040, 4056, false}}},
                      FragmentCase{4041, {{0, 4040, 4056, true}, {4040, 1, 1, false}}},
                      FragmentCase{8096, {{0, 4040, 4056, true}, {4040, 4056, 4056, false}}},
                      FragmentCase{8097, {{0, 4040, 4056, true}, {4040, 4056, 4056, true}, {8096, 1, 1, false}}},
                      FragmentCase{12152,
                                   {{0, 4040, 4056, true}, {4040, 4056, 4056, true}, {8096, 4056, 4056, false}}}));

// The last fragment starts at 4294963280 and carries 4015 bytes. One more full step would put the
// offset past 2^32, where it would wrap to a small number, so an index beyond the end has to yield
// length 0 instead of a wrapped offset.
TEST(XRBFragmentsLarge, HugePayloadNeverOverflowsTheOffsets)
{
    const unsigned int payload = 0xFFFFFFFFu;
    const unsigned int n = XRB::fragmentCount(payload);
    const XRB::Fragment last = XRB::fragmentAt(payload, n - 1);
    EXPECT_EQ(payload, last.payloadOffset + last.payloadLength);
    EXPECT_FALSE(last.more);
    EXPECT_EQ(0u, XRB::fragmentAt(payload, n).payloadLength);
}

// One header and the length its sender reported, header included, with the verdict expected when
// it opens a message and when it continues one.
struct HeaderCase {
    const char* what;
    XRB::Command command;
    unsigned short major;
    unsigned short minor;
    unsigned int bodyLength;
    size_t srcmsglen;
    XRB::HeaderFault first;
    XRB::HeaderFault continuation;
};

void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.what;
}

class XRBHeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(XRBHeaderChecks, RefusesMalformedHeaders)
{
    const HeaderCase& c = GetParam();
    XRB::MessageHeader h = XRB::makeHeader(c.command, SPartyID{1, 1}, SPartyID{2, 2});
    h.majorVersion = c.major;
    h.minorVersion = c.minor;
    h.bodyLength = c.bodyLength;
    EXPECT_EQ(c.first, XRB::checkFirstFragment(h, c.srcmsglen));
    EXPECT_EQ(c.continuation, XRB::checkContinuation(h, c.srcmsglen));
}

using F = XRB::HeaderFault;
// A first fragment of a data message needs 40 + 16 = 56 bytes, a disconnect only its header, and a
// continuation may even be empty. The version counts only on the first fragment. A body of 100
// needs 140 bytes, so 139 is truncated. The limit of 4056 is tested apart from the sum with the
// header: 40 + 0xFFFFFFF0 wraps to 24 in 32 bits and would seem to fit into 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, XRBHeaderChecks,
    ::testing::Values(
        HeaderCase{"39 bytes", XRB::DataRequest, 4, 0, 16, 39, F::Short, F::Short},
        HeaderCase{"version 4.1", XRB::DataRequest, 4, 1, 16, 56, F::Version, F::None},
        HeaderCase{"version 3.0", XRB::DataRequest, 3, 0, 16, 56, F::Version, F::None},
        HeaderCase{"40-byte disconnect", XRB::DisconnectRequest, 4, 0, 0, 40, F::None, F::None},
        HeaderCase{"40-byte data request", XRB::DataRequest, 4, 0, 0, 40, F::Short, F::None},
        HeaderCase{"event info only", XRB::DataRequest, 4, 0, 16, 56, F::None, F::None},
        HeaderCase{"body below event info", XRB::DataResponse, 4, 0, 15, 56, F::BodyLength, F::None},
        HeaderCase{"body above a fragment", XRB::DataRequest, 4, 0, 4057, 4097, F::BodyLength, F::BodyLength},
        HeaderCase{"full fragment", XRB::DataRequest, 4, 0, 4056, 4096, F::None, F::None},
        HeaderCase{"sender sent less than body", XRB::DataRequest, 4, 0, 100, 139, F::Truncated, F::Truncated},
        HeaderCase{"body length near 2^32", XRB::DataRequest, 4, 0, 0xFFFFFFF0u, 4096, F::BodyLength, F::BodyLength},
        HeaderCase{"empty continuation", XRB::DataRequest, 4, 0, 0, 40, F::Short, F::None}));

// On a stream there is no message length to compare with, so only the version and the body length
// are judged. The flag asks for room for the event info: with it a data request body of 8 is
// refused, without it the same body passes.
TEST(XRBHeaderChecks, StreamHeaders)
{
    XRB::MessageHeader h = XRB::makeHeader(XRB::DataRequest, SPartyID{1, 1}, SPartyID{2, 2});
    h.bodyLength = 16;
    EXPECT_EQ(F::None, XRB::checkStreamHeader(h, true));
    h.bodyLength = 8;
    EXPECT_EQ(F::BodyLength, XRB::checkStreamHeader(h, true));
    EXPECT_EQ(F::None, XRB::checkStreamHeader(h, false));
    // A connect request carries no event info, so the minimum of 16 does not apply even with the
    // flag set. The upper limit of 4056 still does.
    h.command = XRB::ConnectRequest;
    EXPECT_EQ(F::None, XRB::checkStreamHeader(h, true));
    h.bodyLength = 4057;
    EXPECT_EQ(F::BodyLength, XRB::checkStreamHeader(h, false));
    h.bodyLength = 16;
    h.minorVersion = 1;
    EXPECT_EQ(F::Version, XRB::checkStreamHeader(h, true));
}

// 0xFFFFF000 + 0xFFF is exactly the largest 32-bit value and is accepted; one more is refused. On
// refusal the output keeps its old value, here 7.
TEST(XRBLengths, SumsThatOverflowAreRefused)
{
    unsigned int sum = 7;
    EXPECT_TRUE(XRB::addLength(0xFFFFF000u, 0xFFFu, sum));
    EXPECT_EQ(0xFFFFFFFFu, sum);
    sum = 7;
    EXPECT_FALSE(XRB::addLength(0xFFFFF000u, 0x1000u, sum));
    EXPECT_EQ(7u, sum);
}

// Numbers without an enumerator still give a printable string, so log code can pass on values
// straight from the wire.
TEST(XRBNames, KnownAndUnknownValues)
{
    EXPECT_STREQ("DataRequest", XRB::toString(XRB::DataRequest));
    EXPECT_STREQ("DisconnectRequest", XRB::toString(XRB::DisconnectRequest));
    EXPECT_STREQ("InternalEvent", XRB::toString(XRB::InternalEvent));
    EXPECT_STREQ("UNKNOWN", XRB::toString(static_cast<XRB::Command>(11)));
    EXPECT_STREQ("REQUEST_STOP_ALL_REGISTER_NOTIFY", XRB::toString(XRB::REQUEST_STOP_ALL_REGISTER_NOTIFY));
    EXPECT_STREQ("UNKNOWN", XRB::toString(static_cast<XRB::RequestType>(264)));
    EXPECT_STREQ("RESULT_REQUEST_BUSY", XRB::toString(XRB::RESULT_REQUEST_BUSY));
    EXPECT_STREQ("UNKNOWN", XRB::toString(static_cast<XRB::ResultType>(518)));
    EXPECT_STREQ("PULSE_SERVER_AVAILABLE", XRB::toString(XRB::PULSE_SERVER_AVAILABLE));
    EXPECT_STREQ("PULSE_START_TCPIP", XRB::toString(XRB::PULSE_START_TCPIP));
    EXPECT_STREQ("PULSE_UNKNOWN", XRB::toString(static_cast<XRB::PulseCode>(99)));
    EXPECT_STREQ("PULSE_UNKNOWN", XRB::toString(static_cast<XRB::PulseCode>(110)));
}

// Expects the first ids of the process, so nothing may have called createId before this test.
TEST(XRBIds, CounterStartsAtOneAndCounts)
{
    EXPECT_EQ(1, XRB::createId());
    EXPECT_EQ(2, XRB::createId());
    EXPECT_EQ(3, XRB::createId());
}

// sameParty looks at the first word alone, equality at both: {5, 1} and {5, 2} are the same party
// yet unequal.
TEST(XRBIds, PartiesCompareByFirstWordOrBoth)
{
    const SPartyID a{5, 1};
    const SPartyID b{5, 2};
    EXPECT_TRUE(a.sameParty(b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(SPartyID().isNone());
    EXPECT_FALSE(a.isNone());
}

TEST(XRBLocalAddress, LoopbackWithoutEnvironment)
{
    // The environment of the test run may already hold an address.
    unsetenv("XRB_IP_ADDRESS");
    EXPECT_STREQ("127.0.0.1", XRB::getLocalIpAddressString());
    EXPECT_EQ(0x7F000001u, XRB::getLocalIpAddress());
}

TEST(XRBLocalAddress, EnvironmentReadOnceInHostOrder)
{
    setenv("XRB_IP_ADDRESS", "10.1.2.3", 1);
    EXPECT_EQ(0x0A010203u, XRB::getLocalIpAddress());
    setenv("XRB_IP_ADDRESS", "10.9.9.9", 1);
    // The string and the number come from the one value read first, so the later change must not
    // show.
    EXPECT_STREQ("10.1.2.3", XRB::getLocalIpAddressString());
}

} // namespace
