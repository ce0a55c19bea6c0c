/*
 * Checks the message streams from both ends: the payload bytes an output stream lays down, the
 * fragments that send cuts them into, and how the input streams join and decode them. Loopback
 * links a receive pair to its own process; since a message send blocks until it is answered,
 * sender and receiver run on two threads there. Other tests write into unattached streams, send
 * hand-built bytes past the output stream, or use a socket pair in place of a TCP link. Errors are
 * sticky: after the first one, later reads and writes leave targets and payload as they are.
 */
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBOStream.h"

#include "framework/CVQBuffer.h"
#include "framework/CVQString.h"
#include "platform/QnxMsg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Four different numbers, so that swapped parties or swapped halves of one party show up in the
// comparisons.
const SPartyID kServer{11, 12};
const SPartyID kClient{21, 22};

// Copies the payload alone, without header or event info. A stream that holds no buffer has size 0
// and gives an empty vector.
Bytes payloadOf(const CXRBStreamBase& s)
{
    return Bytes(s.getBuffer(), s.getBuffer() + s.getSize());
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 1792 +
// 1, which is 1 after the cast. Fragments joined in the wrong order or twice therefore do not
// compare equal.
Bytes pattern(unsigned int n)
{
    Bytes b(n);
    for (unsigned int i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return b;
}

// Builds a data request from kClient to kServer. A seq of 0 makes the stream draw a number of its
// own; another value is kept.
CXRBOStream request(const CXRBChannel& link, const CXRBTCPSocket& socket, unsigned int id, int seq)
{
    return CXRBOStream(link, socket, XRB::REQUEST, XRB::DataRequest, id, kClient, kServer, seq);
}

// A receive pair and a link to it in this process. Messages sent on the link
// are received on another thread, as the connection's receiver does.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mReceive.create());
        ASSERT_TRUE(mLink.attach(0, ::getpid(), mReceive.getFirst(), mReceive.getSecond()));
    }
    void TearDown() override
    {
        mLink.detach();
        mReceive.destroy();
    }

    // Sends on another thread; receives here and answers the last fragment.
    // Returns the send's result.
    int sendAndReceive(CXRBOStream& out, CXRBIStream& in)
    {
        // The send returns only after the reply below, so on this thread it would wait for itself.
        std::future<int> sent = std::async(std::launch::async, [&out] { return out.send(-1); });
        // Earlier fragments are answered inside receive; the id returned belongs to the last one,
        // and its sender stays blocked until the caller replies.
        const int rcvid = in.receive(10000);
        EXPECT_GT(rcvid, 0);
        if (rcvid > 0) {
            EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
        }
        return sent.get();
    }

    CXRBChannel mReceive;
    CXRBChannel mLink;
    CXRBTCPSocket mNoSocket;
};

TEST_F(Loopback, RequestIsTheSixtyByteMessageOnTheWire)
{
    CXRBOStream out = request(mLink, mNoSocket, 3, 7);
    out.write<int>(5);
    std::future<int> sent = std::async(std::launch::async, [&out] { return out.send(-1); });
    // Larger than the expected 60 bytes, so a message that is too long is seen as such and not cut
    // to fit.
    uint8_t raw[100];
    qnx::_msg_info info;
    const int rcvid = qnx::MsgReceive(mReceive.getFirst(), raw, sizeof(raw), &info);
    ASSERT_GT(rcvid, 0);
    ASSERT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    ASSERT_EQ(0, sent.get());
    ASSERT_EQ(60, info.srcmsglen);
    // Ten words of header, four of event info and one of payload make 60 bytes. The 20 is the body
    // length, 16 bytes of event info plus the 4-byte int; 11, 12 and 21, 22 are the server and
    // client parties, and the last three words are update id 3, sequence number 7 and the value 5.
    const uint32_t want[15] = {0x200, 4, 11, 12, 21, 22, 7, 0, 20, 0, 0, 256, 3, 7, 5};
    EXPECT_EQ(0, std::memcmp(want, raw, 60));
}

TEST(CXRBOStream, SequenceNumbers)
{
    CXRBChannel none;
    CXRBTCPSocket noSocket;
    // Ids come from one running counter, so the stream built next with sequence number 0 must get
    // the one after this. Drawing another id in between would break the expectation.
    const int next = XRB::createId() + 1;
    CXRBOStream fresh = request(none, noSocket, 1, 0);
    EXPECT_EQ(next, fresh.getSequenceNumber());
    EXPECT_EQ(7, request(none, noSocket, 1, 7).getSequenceNumber());
    // A response keeps the number it is given, 0 included.
    CXRBOStream response(none, noSocket, XRB::RESULT_OK, XRB::DataResponse, 0x80000001u, 0, kClient, kServer);
    EXPECT_EQ(0, response.getSequenceNumber());
    EXPECT_EQ(XRB::RESULT_OK, response.getResultType());
    EXPECT_EQ(kServer, response.getServerParty());
    EXPECT_EQ(kClient, response.getClientParty());
    EXPECT_EQ(XRB::MESSAGE_TYPE, response.getHeader().messageType);
}

// Each writer's bytes, alignment counted from the payload start.
struct WriteCase {
    const char* name;
    // A plain function pointer, which is why the lambdas in the table capture nothing.
    void (*write)(CXRBOStream&);
    Bytes bytes;
};

class PayloadWriters : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PayloadWriters, Bytes)
{
    CXRBChannel none;
    CXRBTCPSocket noSocket;
    CXRBOStream out = request(none, noSocket, 1, 1);
    GetParam().write(out);
    EXPECT_EQ(0, out.getError());
    EXPECT_EQ(GetParam().bytes, payloadOf(out));
}

INSTANTIATE_TEST_SUITE_P(
    CXRBOStream, PayloadWriters,
    ::testing::Values(
        WriteCase{"IntAfterOneByte",
                  [](CXRBOStream& s) {
                      // The int is aligned to 4, so offsets 1 to 3 are filled with zeros and -2
                      // follows at offset 4, low byte first.
                      s.write<unsigned char>(9);
                      s.write<int>(-2);
                  },
                  {9, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        WriteCase{"ShortAfterOneByte",
                  [](CXRBOStream& s) {
                      // A short is aligned to 2: one fill byte at offset 1, then 0x0102 as 2, 1.
                      s.write<unsigned char>(9);
                      s.write<short>(0x0102);
                  },
                  {9, 0, 2, 1}},
        WriteCase{"BytesNeverMove",
                  [](CXRBOStream& s) {
                      s.write<unsigned char>(1);
                      s.write<unsigned char>(2);
                      s.write("xy", 2);
                  },
                  {1, 2, 'x', 'y'}},
        WriteCase{
            "ThreeLetterString", [](CXRBOStream& s) { s.write(CVQString("abc")); }, {4, 0, 0, 0, 'a', 'b', 'c', 0}},
        WriteCase{"EmptyString", [](CXRBOStream& s) { s.write(CVQString()); }, {0, 0, 0, 0}},
        WriteCase{"StringCountAlignsItsTextDoesNot",
                  [](CXRBOStream& s) {
                      // The byte at 0 pushes the count to offset 4. The count is 2 because it
                      // includes the terminating zero, the text takes offsets 8 and 9, and the
                      // next byte follows at 10 without a gap. An empty string, in contrast, is a
                      // count of 0 with no terminator at all.
                      s.write<unsigned char>(7);
                      s.write(CVQString("a"));
                      s.write<unsigned char>(8);
                  },
                  {7, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 8}},
        WriteCase{"Bools",
                  [](CXRBOStream& s) {
                      // A bool takes four bytes on the wire, not one.
                      s.write(true);
                      s.write(false);
                  },
                  {1, 0, 0, 0, 0, 0, 0, 0}},
        WriteCase{"EnumAsFourBytes", [](CXRBOStream& s) { s.write(XRB::RESULT_DATA_INVALID); }, {3, 2, 0, 0}},
        WriteCase{"UnsignedShortAndUnsigned",
                  [](CXRBOStream& s) {
                      // The short ends at offset 2, so two zero bytes come before the 4-byte
                      // value.
                      s.write<unsigned short>(0xFFFF);
                      s.write<unsigned int>(0x01020304u);
                  },
                  {0xFF, 0xFF, 0, 0, 4, 3, 2, 1}},
        WriteCase{"Buffer",
                  [](CXRBOStream& s) {
                      // Same layout as a string, count first, but without a terminator: three
                      // bytes give a count of 3.
                      CVQBuffer b;
                      b.copyTo("\x01\x02\x03", 3, 0);
                      s.write(b);
                  },
                  {3, 0, 0, 0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(CXRBStreamBase, CapacityGrowsFrom128ByDoublingAndResetReleases)
{
    CXRBChannel none;
    CXRBTCPSocket noSocket;
    CXRBOStream s = request(none, noSocket, 1, 1);
    EXPECT_EQ(0u, s.getCapacity());
    // Capacity doubles from 128 until the request fits: 128, 256, 512 for 300 bytes. Only room is
    // reserved; the size stays 0 until something is written.
    s.reset(300);
    EXPECT_EQ(512u, s.getCapacity());
    s.write<int>(1);
    EXPECT_EQ(4u, s.getSize());
    // Resetting to 0 gives the buffer back, unlike the reset to 300 above, which leaves one in
    // place.
    s.reset(0);
    EXPECT_EQ(0u, s.getCapacity());
    EXPECT_EQ(nullptr, s.getBuffer());
    EXPECT_EQ(0u, s.getSize());
    // One byte more than the first step, so a single doubling to 256 is needed.
    EXPECT_TRUE(s.setCapacity(129));
    EXPECT_EQ(256u, s.getCapacity());
    // Contents survive growth.
    s.write("abcdefgh", 8);
    EXPECT_TRUE(s.setCapacity(5000));
    EXPECT_EQ(8192u, s.getCapacity());
    EXPECT_EQ(0, std::memcmp("abcdefgh", s.getBuffer(), 8));
}

TEST(CXRBStreamBase, GrowthThatCannotBeHeldIsStickyAndStopsTheSend)
{
    CXRBChannel none;
    CXRBTCPSocket noSocket;
    CXRBOStream s = request(none, noSocket, 1, 1);
    s.write<int>(1);
    // Beyond what 32-bit doubling can reach: refused before any allocation.
    EXPECT_FALSE(s.setCapacity(0x80000001u));
    // Doubling from 128 gets to 0x80000000, and the next step would wrap to 0 in 32 bits, so one
    // byte more can never be reached. The refusal leaves the old buffer of 128 bytes and its four
    // bytes of payload untouched.
    EXPECT_EQ(ENOMEM, s.getError());
    EXPECT_EQ(128u, s.getCapacity());
    s.write<int>(2);
    s.write(CVQString("x"));
    EXPECT_EQ(4u, s.getSize());
    // One byte is already covered by the 128 held, but the earlier error makes this fail too. Only
    // a reset makes the stream usable again.
    EXPECT_FALSE(s.setCapacity(1));
    // A message that could not be written whole is not sent.
    errno = 0;
    EXPECT_EQ(-1, s.send(-1));
    EXPECT_EQ(ENOMEM, errno);
    s.reset(0);
    EXPECT_EQ(0, s.getError());

    // A raw write whose end would pass 32 bits is refused the same way.
    CXRBOStream t = request(none, noSocket, 1, 1);
    t.write<int>(1);
    // The end would be 4 + 0xFFFFFFFF, which wraps to 3 in 32 bits and would look as if it fitted.
    // The refusal has to come before any copying, since the source is a tiny literal.
    t.write("x", 0xFFFFFFFFu);
    EXPECT_EQ(ENOMEM, t.getError());
    EXPECT_EQ(4u, t.getSize());
}

TEST_F(Loopback, ReadersDecodeWhatTheWritersWrote)
{
    // The payload carries no type marks, so the reads further down must repeat these writes in the
    // same order and with the same widths to find the same offsets.
    CXRBOStream out = request(mLink, mNoSocket, 0x80000002u, 9);
    out.write<unsigned char>(200);
    out.write<int>(-5);
    out.write<short>(-3);
    out.write(CVQString("abc"));
    out.write(CVQString());
    out.write(true);
    const float f = 1.5f;
    out.write(&f, 0);                     // nothing
    // Sent as the bit pattern of 1.5f and read back as a float, which shows that a 4-byte read
    // takes the bits over without converting them.
    out.write<unsigned int>(0x3FC00000u); // 1.5f
    out.write(XRB::REQUEST_STOP_ALL_NOTIFY);
    // Leftover payload is not an error: getError is still 0 after the reads below stop short of
    // these bytes.
    out.write("tail bytes nobody reads", 16);

    CXRBIStream in(mReceive);
    ASSERT_EQ(0, sendAndReceive(out, in));
    EXPECT_EQ(XRB::DataRequest, in.getCommand());
    EXPECT_EQ(XRB::REQUEST, in.getRequestType());
    EXPECT_EQ(0x80000002u, in.getUpdateId());
    EXPECT_EQ(9, in.getSequenceNumber());
    EXPECT_EQ(kServer, in.getServerParty());
    EXPECT_EQ(kClient, in.getClientParty());
    EXPECT_EQ(::getpid(), in.getMsgInfo().pid);

    unsigned char c = 0;
    int i = 0;
    short sh = 0;
    CVQString text;
    // Starts out non-empty, so that reading an empty string has something to clear.
    CVQString empty("x");
    bool b = false;
    float fl = 0;
    XRB::RequestType type = XRB::REQUEST_NOP;
    in.read(c);
    in.read<int>(i);
    in.read(sh);
    in.read(text);
    in.read(empty);
    in.read(b);
    in.read<float>(fl);
    in.read(type);
    EXPECT_EQ(0, in.getError());
    EXPECT_EQ(200, c);
    EXPECT_EQ(-5, i);
    EXPECT_EQ(-3, sh);
    EXPECT_STREQ("abc", text.c_str());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(b);
    EXPECT_EQ(1.5f, fl);
    EXPECT_EQ(XRB::REQUEST_STOP_ALL_NOTIFY, type);
}

TEST_F(Loopback, ReadPastThePayloadIsStickyAndLeavesTargets)
{
    CXRBOStream out = request(mLink, mNoSocket, 1, 1);
    const uint8_t two[2] = {2, 0};
    out.write(two, 2);
    CXRBIStream in(mReceive);
    ASSERT_EQ(0, sendAndReceive(out, in));
    ASSERT_EQ(2u, in.getSize());

    int i = 42;
    // Four bytes are needed and two are there; the read fails as a whole and i keeps its value.
    in.read(i);
    EXPECT_EQ(ERANGE, in.getError());
    EXPECT_EQ(42, i);
    // The error is already set when this read starts, so the string is left alone. A string read
    // that is itself the first to fail on its count empties the target instead.
    CVQString text("keep");
    in.read(text);
    EXPECT_STREQ("keep", text.c_str());
    unsigned short us = 7;
    in.read(us); // would fit, but the error is sticky
    EXPECT_EQ(7, us);
}

struct ReadCase {
    const char* name;
    Bytes payload;
    // Takes a const stream although reads move the position and can set the error, so both change
    // even on a const object.
    void (*check)(const CXRBIStream&);
};

class PayloadReaders : public Loopback, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PayloadReaders, Decode)
{
    CXRBOStream out = request(mLink, mNoSocket, 1, 1);
    out.write(GetParam().payload.data(), static_cast<unsigned int>(GetParam().payload.size()));
    CXRBIStream in(mReceive);
    ASSERT_EQ(0, sendAndReceive(out, in));
    GetParam().check(in);
}

INSTANTIATE_TEST_SUITE_P(CXRBIStream, PayloadReaders,
                         ::testing::Values(ReadCase{"AnyNonZeroIsTrue",
                                                    {2, 0, 0, 0},
                                                    [](const CXRBIStream& in) {
                                                        bool b = false;
                                                        in.read(b);
                                                        EXPECT_TRUE(b);
                                                        EXPECT_EQ(0, in.getError());
                                                    }},
                                           ReadCase{"StringCountBeyondThePayload",
                                                    {9, 0, 0, 0, 'a', 'b', 0},
                                                    [](const CXRBIStream& in) {
                                                        // The count can be read, but it announces 9 bytes
                                                        // where 3 remain. In this case the target keeps its
                                                        // old text.
                                                        CVQString s("old");
                                                        in.read(s);
                                                        EXPECT_EQ(ERANGE, in.getError());
                                                        EXPECT_STREQ("old", s.c_str());
                                                    }},
                                           ReadCase{"StringWithoutRoomForItsCountIsEmptied",
                                                    {1, 2},
                                                    [](const CXRBIStream& in) {
                                                        // Two bytes cannot hold the 4-byte count, so there
                                                        // is no length to go by and the target is emptied,
                                                        // unlike in the case above.
                                                        CVQString s("old");
                                                        in.read(s);
                                                        EXPECT_EQ(ERANGE, in.getError());
                                                        EXPECT_TRUE(s.isEmpty());
                                                    }},
                                           ReadCase{"HugeStringCountFailsWithoutAllocating",
                                                    {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
                                                    [](const CXRBIStream& in) {
                                                        // Offset 4 plus this count wraps to 3 in 32 bits,
                                                        // which lies within the 5-byte payload. The count
                                                        // has to be measured against the one byte that is
                                                        // left.
                                                        CVQString s;
                                                        in.read(s);
                                                        EXPECT_EQ(ERANGE, in.getError());
                                                    }},
                                           ReadCase{"AlignmentGapCountsAgainstThePayload",
                                                    {1, 0, 0, 0, 5},
                                                    [](const CXRBIStream& in) {
                                                        // The byte is at offset 0 and the short at 2 and 3
                                                        // after a one-byte gap. The int would need offsets 4
                                                        // to 7, but the payload ends after offset 4.
                                                        unsigned char c = 0;
                                                        short s = 0;
                                                        in.read(c);
                                                        in.read(s); // at offset 2
                                                        EXPECT_EQ(0, in.getError());
                                                        int i = 3;
                                                        in.read(i); // offset 4 holds one byte only
                                                        EXPECT_EQ(ERANGE, in.getError());
                                                        EXPECT_EQ(3, i);
                                                    }},
                                           ReadCase{"RawReadPastTheEnd",
                                                    {1, 2, 3},
                                                    [](const CXRBIStream& in) {
                                                        // Nothing is copied in part: three of the four bytes
                                                        // exist, and still b[0] stays 9.
                                                        uint8_t b[4] = {9, 9, 9, 9};
                                                        in.read(b, 4);
                                                        EXPECT_EQ(ERANGE, in.getError());
                                                        EXPECT_EQ(9, b[0]);
                                                    }}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Payload sizes at the fragment limits, joined byte-identical.
class Fragments : public Loopback, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(Fragments, ReassembledOverMessagePassing)
{
    const Bytes payload = pattern(GetParam());
    CXRBOStream out = request(mLink, mNoSocket, 5, 5);
    out.write(payload.data(), static_cast<unsigned int>(payload.size()));
    CXRBIStream in(mReceive);
    ASSERT_EQ(0, sendAndReceive(out, in));
    EXPECT_EQ(payload, payloadOf(in));
    EXPECT_EQ(5u, in.getUpdateId());
}

TEST_P(Fragments, RawFragmentsOverMessagePassing)
{
    const unsigned int size = GetParam();
    const Bytes payload = pattern(size);
    CXRBOStream out = request(mLink, mNoSocket, 5, 5);
    out.write(payload.data(), size);
    // Here the receiving side is done by hand, so that each fragment can be looked at before the
    // input stream would join it.
    std::future<int> sent = std::async(std::launch::async, [&out] { return out.send(-1); });
    Bytes joined;
    for (unsigned int i = 0; i < XRB::fragmentCount(size); ++i) {
        Bytes raw(XRB::MAX_FRAGMENT_SIZE + 1);
        qnx::_msg_info info;
        const int rcvid =
            qnx::MsgReceive(i == 0 ? mReceive.getFirst() : mReceive.getSecond(), raw.data(), raw.size(), &info);
        ASSERT_GT(rcvid, 0);
        ASSERT_LE(info.srcmsglen, 4096);
        XRB::MessageHeader h;
        std::memcpy(&h, raw.data(), sizeof(h));
        EXPECT_EQ(XRB::HEADER_SIZE + h.bodyLength, static_cast<unsigned int>(info.srcmsglen));
        EXPECT_EQ(i + 1 < XRB::fragmentCount(size), h.moreFragments());
        EXPECT_EQ(XRB::fragmentAt(size, i).bodyLength, h.bodyLength);
        // Only the first fragment has event info: its payload starts at byte 56, that of the later
        // ones at byte 40.
        const unsigned int skip = XRB::HEADER_SIZE + (i == 0 ? XRB::EVENT_INFO_SIZE : 0);
        joined.insert(joined.end(), raw.begin() + skip, raw.begin() + info.srcmsglen);
        // The sender waits for this answer before it sends the next fragment.
        ASSERT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    }
    ASSERT_EQ(0, sent.get());
    EXPECT_EQ(payload, joined);
}

TEST_P(Fragments, ReassembledOverTCP)
{
    const Bytes payload = pattern(GetParam());
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    CXRBTCPSocket writer = CXRBTCPSocket::fromDescriptor(pair[0]);
    CXRBTCPSocket reader = CXRBTCPSocket::fromDescriptor(pair[1]);
    // The channel is unattached and the socket is valid, so the message can only travel over the
    // socket.
    CXRBOStream out = request(CXRBChannel(), writer, 6, 6);
    out.write(payload.data(), static_cast<unsigned int>(payload.size()));
    // A payload of several fragments may fill the socket's buffer, and then the write waits for
    // the reader below.
    std::future<int> sent = std::async(std::launch::async, [&out] { return out.send(-1); });

    XRB::MessageHeader h;
    // The TCP input stream starts from a header that has already been read, so these 40 bytes must
    // be taken off the socket first. Its receive then reads the event info, the payload and any
    // continuations.
    ASSERT_EQ(40, reader.recv(&h, 40));
    ASSERT_EQ(XRB::HeaderFault::None, XRB::checkStreamHeader(h, true));
    CXRBTCPIStream in(h, reader);
    in.receive();
    ASSERT_EQ(0, sent.get());
    EXPECT_EQ(0, in.getError());
    EXPECT_EQ(payload, payloadOf(in));
    EXPECT_EQ(6, in.getSequenceNumber());
    writer.close();
    reader.close();
}

// A message holds at most 4096 bytes. The first fragment loses 40 to the header and 16 to the
// event info, leaving 4040 for payload; each later one has 4056. So 4040 fits in one fragment and
// 4041 needs two, 8096 is exactly 4040 + 4056 and 8097 needs a third, and 20000 takes five. An
// empty payload still makes one message.
INSTANTIATE_TEST_SUITE_P(CXRBStream, Fragments, ::testing::Values(0u, 4040u, 4041u, 8096u, 8097u, 20000u));

// Raw senders of malformed messages: every one is answered EINVAL and the
// receiver goes on to the next message.
struct Refusal {
    const char* name;
    Bytes message;
};

// Builds header bytes with any command, version, length and flags, including combinations that the
// output stream would not produce.
Bytes header(unsigned int command, unsigned int bodyLength, uint16_t major = 4, uint16_t minor = 0,
             unsigned int flags = 0)
{
    XRB::MessageHeader h = XRB::makeHeader(static_cast<XRB::Command>(command), kServer, kClient);
    h.majorVersion = major;
    h.minorVersion = minor;
    h.bodyLength = bodyLength;
    h.flags = flags;
    Bytes b(sizeof(h));
    std::memcpy(b.data(), &h, sizeof(h));
    return b;
}

// Appends n zero bytes but leaves bodyLength as it is, so a test can make the announced and the
// real length differ.
Bytes withBody(Bytes b, unsigned int n)
{
    b.resize(b.size() + n, 0);
    return b;
}

Bytes cut(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

class Refusals : public Loopback, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AnsweredEinvalAndTheReceiverGoesOn)
{
    CXRBIStream in(mReceive);
    // One receive call has to cover the whole test: it answers the bad message itself and keeps
    // waiting until the good one arrives.
    std::future<int> received = std::async(std::launch::async, [&in] { return in.receive(10000); });
    const Bytes& m = GetParam().message;
    errno = 0;
    // The -1 and errno come from the receiver's error reply, so this also proves that the sender
    // is released and not left blocked.
    EXPECT_EQ(-1, qnx::MsgSend(mLink.getFirst(), m.data(), m.size(), nullptr, 0));
    EXPECT_EQ(EINVAL, errno);

    CXRBOStream good = request(mLink, mNoSocket, 77, 1);
    good.write<int>(1);
    std::future<int> sent = std::async(std::launch::async, [&good] { return good.send(-1); });
    const int rcvid = received.get();
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(77u, in.getUpdateId());
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    EXPECT_EQ(0, sent.get());
}

// A data request needs a body of 16 to 4056 bytes and a message that really carries it. 8 is less
// than the event info, 4057 with the header makes 4097 bytes, one above the limit, and the last
// case announces 100 bytes but brings 50. The version must be exactly 4.0, so both 4.1 and 3.0 are
// refused.
INSTANTIATE_TEST_SUITE_P(CXRBIStream, Refusals,
                         ::testing::Values(Refusal{"ThirtyNineBytes", cut(header(7, 16), 39)},
                                           Refusal{"Version41", withBody(header(7, 16, 4, 1), 16)},
                                           Refusal{"Version30", withBody(header(7, 16, 3, 0), 16)},
                                           Refusal{"FortyByteDataRequest", header(7, 16)},
                                           Refusal{"BodyBelowTheEventInfo", withBody(header(7, 8), 16)},
                                           Refusal{"BodyAboveOneFragment", withBody(header(7, 4057), 4057)},
                                           Refusal{"ShorterThanItsBodyLength", withBody(header(7, 100), 50)}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Loopback, FortyByteDisconnectRequestIsAMessage)
{
    CXRBIStream in(mReceive);
    std::future<int> received = std::async(std::launch::async, [&in] { return in.receive(10000); });
    // Unlike a data request, this command has no event info, so the bare 40-byte header is a
    // complete message.
    const Bytes m = header(XRB::DisconnectRequest, 0);
    std::future<int> sent = std::async(
        std::launch::async, [this, &m] { return qnx::MsgSend(mLink.getFirst(), m.data(), m.size(), nullptr, 0); });
    const int rcvid = received.get();
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(XRB::DisconnectRequest, in.getCommand());
    EXPECT_EQ(0u, in.getSize());
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    EXPECT_EQ(0, sent.get());
}

TEST_F(Loopback, PulseLiesAtTheStartOfTheHeader)
{
    ASSERT_EQ(0, qnx::MsgSendPulse(mLink.getFirst(), 10, XRB::PULSE_STOP, 33));
    CXRBIStream in(mReceive);
    // 0 means a pulse, a positive result is a message that must be answered, and -1 is a failure
    // with the reason in errno.
    EXPECT_EQ(0, in.receive(10000));
    EXPECT_EQ(XRB::PULSE_STOP, in.getPulse().code);
    // The value was sent as an int but is read through the pointer member, so it is narrowed back
    // before comparing.
    EXPECT_EQ(33, static_cast<int>(reinterpret_cast<intptr_t>(in.getPulse().value.sival_ptr)));
    EXPECT_EQ(::getpid(), in.getMsgInfo().pid);
}

TEST_F(Loopback, ReceiveTimesOut)
{
    CXRBIStream in(mReceive);
    errno = 0;
    EXPECT_EQ(-1, in.receive(20));
    EXPECT_EQ(ETIMEDOUT, errno);
}

// A first fragment that announces more, then continuations sent by hand.
TEST_F(Loopback, ContinuationRules)
{
    CXRBIStream in(mReceive);
    std::future<int> received = std::async(std::launch::async, [&in] { return in.receive(10000); });
    XRB::EventInfo e;
    e.updateId = 8;
    // The body length is 20: 16 bytes of event info and the four payload bytes. The flag sends the
    // receiver on to the second channel for the rest.
    Bytes first = header(XRB::DataRequest, 16 + 4, 4, 0, XRB::FLAG_MORE_FRAGMENTS);
    first.insert(first.end(), reinterpret_cast<uint8_t*>(&e), reinterpret_cast<uint8_t*>(&e) + sizeof(e));
    first.insert(first.end(), {1, 2, 3, 4});
    // Can run on this thread because the receiver answers a fragment at once when more are to
    // follow.
    ASSERT_EQ(0, qnx::MsgSend(mLink.getFirst(), first.data(), first.size(), nullptr, 0));
    // A stray short message on the second channel is refused; the message goes on.
    const uint8_t stray[10] = {0};
    errno = 0;
    EXPECT_EQ(-1, qnx::MsgSend(mLink.getSecond(), stray, sizeof(stray), nullptr, 0));
    EXPECT_EQ(EINVAL, errno);
    // An empty continuation adds nothing.
    const Bytes empty = header(XRB::DataRequest, 0, 4, 0, XRB::FLAG_MORE_FRAGMENTS);
    ASSERT_EQ(0, qnx::MsgSend(mLink.getSecond(), empty.data(), empty.size(), nullptr, 0));
    Bytes last = header(XRB::DataRequest, 2);
    last.insert(last.end(), {5, 6});
    // Without the flag this fragment completes the message. Its answer is left to the caller of
    // receive, so the send needs a thread of its own.
    std::future<int> sent = std::async(std::launch::async, [this, &last] {
        return qnx::MsgSend(mLink.getSecond(), last.data(), last.size(), nullptr, 0);
    });
    const int rcvid = received.get();
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), payloadOf(in));
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    EXPECT_EQ(0, sent.get());
}

TEST_F(Loopback, ContinuationThatLiesAboutItsLengthEndsTheMessage)
{
    CXRBIStream in(mReceive);
    std::future<int> received = std::async(std::launch::async, [&in] { return in.receive(10000); });
    // Event info only, with more announced, so the receiver is waiting on the second channel when
    // the bad continuation comes.
    Bytes first = withBody(header(XRB::DataRequest, 16, 4, 0, XRB::FLAG_MORE_FRAGMENTS), 16);
    ASSERT_EQ(0, qnx::MsgSend(mLink.getFirst(), first.data(), first.size(), nullptr, 0));
    // Announces 4000 bytes, which is within the limit for a fragment, but carries 10. The message
    // begun above is given up, and receive does not return for it.
    const Bytes lying = withBody(header(XRB::DataRequest, 4000), 10);
    errno = 0;
    EXPECT_EQ(-1, qnx::MsgSend(mLink.getSecond(), lying.data(), lying.size(), nullptr, 0));
    EXPECT_EQ(EINVAL, errno);
    // The receiver is back on the first channel.
    CXRBOStream good = request(mLink, mNoSocket, 78, 1);
    std::future<int> sent = std::async(std::launch::async, [&good] { return good.send(-1); });
    const int rcvid = received.get();
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(78u, in.getUpdateId());
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    EXPECT_EQ(0, sent.get());
}

// TCP streams whose rest does not arrive whole are marked broken.
struct TcpCase {
    const char* name;
    // Together with flags this goes into the header handed to the stream; rest is what the socket
    // delivers after that header.
    unsigned int firstBody;
    unsigned int flags;
    Bytes rest;
};

class TcpBroken : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpBroken, MarkedWithEio)
{
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const Bytes& rest = GetParam().rest;
    // The few bytes fit into the socket's buffer, so they can be written before anyone reads. With
    // the writing end closed afterwards, missing bytes show up as the end of the stream and the
    // read does not block.
    ASSERT_EQ(static_cast<ssize_t>(rest.size()), ::write(pair[0], rest.data(), rest.size()));
    ::close(pair[0]);
    XRB::MessageHeader h = XRB::makeHeader(XRB::DataRequest, kServer, kClient);
    h.bodyLength = GetParam().firstBody;
    h.flags = GetParam().flags;
    CXRBTCPSocket reader = CXRBTCPSocket::fromDescriptor(pair[1]);
    CXRBTCPIStream in(h, reader);
    in.receive();
    EXPECT_EQ(EIO, in.getError());
    reader.close();
}

// Zeros stand in for the event info and the first payload chunk; tail holds whatever follows, such
// as a continuation header.
Bytes tcpRest(unsigned int eventInfo, unsigned int payload, Bytes tail = {})
{
    Bytes b(eventInfo + payload, 0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Each row stops or goes wrong one stage later in the reading, except the last. The event info has
// 10 of 16 bytes, the payload 3 of 4, the continuation header 20 of 40; then a continuation
// announces 5000 bytes, above the 4056 allowed, and another brings 10 of 100. In the last row all
// 16 bytes are there, but a body length of 8 cannot hold the event info.
INSTANTIATE_TEST_SUITE_P(
    CXRBTCPIStream, TcpBroken,
    ::testing::Values(TcpCase{"ShortEventInfo", 20, 0, tcpRest(10, 0)}, TcpCase{"ShortPayload", 20, 0, tcpRest(16, 3)},
                      TcpCase{"ShortContinuationHeader", 20, 1, tcpRest(16, 4, Bytes(20, 0))},
                      TcpCase{"ContinuationAboveOneFragment", 20, 1, tcpRest(16, 4, header(7, 5000))},
                      TcpCase{"ShortContinuationChunk", 20, 1, tcpRest(16, 4, withBody(header(7, 100), 10))},
                      TcpCase{"FirstBodyBelowTheEventInfo", 8, 0, tcpRest(16, 0)}),
    [](const ::testing::TestParamInfo<TcpCase>& info) { return std::string(info.param.name); });

} // namespace
