/*
 * Runs the TCP socket wrapper over real loopback connections inside one process and checks the
 * gather-list helper separately with a table. Tests that need a connection build a Link, act on
 * one end and check what the other end sees. Much of the contract lies in the return codes: byte
 * counts on success, a negated count when the stream ends early, -2 when select times out and an
 * index into the list when it finds something readable.
 */
#include "xrb/CXRBTCPSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

const unsigned int kLoopback = 0x7F000001u;

// A connected pair: the accepted end and the connecting end.
struct Link {
    CXRBTCPSocket listener;
    CXRBTCPSocket server;
    CXRBTCPSocket client;

    // Connecting before accepting works on a single thread because the kernel completes the
    // handshake for a listening socket and queues the connection. Port 0 lets the system pick, so
    // the client has to ask the listener for the number. ASSERT macros can't be used in a
    // constructor, so a failure here is recorded but the test body still runs.
    Link()
    {
        EXPECT_TRUE(listener.create(0, kLoopback));
        EXPECT_TRUE(client.connect(kLoopback, listener.getLocalPort()));
        EXPECT_TRUE(listener.accept(server));
    }
    // Some tests have closed one end already, so close() must accept a socket that is no longer
    // open.
    ~Link()
    {
        client.close();
        server.close();
        listener.close();
    }
};

TEST(CXRBTCPSocket, ListensOnASystemChosenPort)
{
    CXRBTCPSocket s;
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(-1, s.getLocalPort());
    ASSERT_TRUE(s.create(0, 0));
    EXPECT_GT(s.getLocalPort(), 0);
    s.close();
    EXPECT_FALSE(s.isValid());
}

TEST(CXRBTCPSocket, ConnectToNobodyLeavesTheSocketInvalid)
{
    CXRBTCPSocket listener;
    ASSERT_TRUE(listener.create(0, kLoopback));
    // Read the port while the listener is still open; a socket that isn't open reports -1.
    const int port = listener.getLocalPort();
    listener.close(); // nobody listens there any more
    CXRBTCPSocket s;
    EXPECT_FALSE(s.connect(kLoopback, port));
    EXPECT_FALSE(s.isValid());
}

TEST(CXRBTCPSocket, RecvReportsAPeerThatClosedEarly)
{
    Link l;
    const char three[3] = {'a', 'b', 'c'};
    ASSERT_EQ(3, l.client.send(three, 3));
    l.client.close();
    char buf[8];
    // Eight bytes were asked for and three came before the end of the stream, so the count comes
    // back negated.
    EXPECT_EQ(-3, l.server.recv(buf, 8));
    // A null buffer or a zero length gives 0, even though the stream has ended.
    EXPECT_EQ(0, l.server.recv(nullptr, 8));
    EXPECT_EQ(0, l.server.recv(buf, 0));
}

TEST(CXRBTCPSocket, NamesOfBothEnds)
{
    Link l;
    char text[32];
    unsigned short port = 0;
    ASSERT_TRUE(l.server.getPeerName(text, sizeof(text), &port));
    EXPECT_STREQ("127.0.0.1", text);
    unsigned int local = 0;
    ASSERT_TRUE(l.client.getLocalName(local));
    EXPECT_EQ(kLoopback, local);
    // The server sees the client's own system-chosen port, not the one the listener is bound to.
    EXPECT_EQ(static_cast<int>(port), l.client.getLocalPort());
    // A short buffer still gets a terminated text.
    char small[4];
    ASSERT_TRUE(l.server.getPeerName(small, sizeof(small), nullptr));
    EXPECT_STREQ("127", small);
    CXRBTCPSocket none;
    EXPECT_FALSE(none.getPeerName(text, sizeof(text), &port));
    EXPECT_FALSE(none.getLocalName(local));
}

TEST(CXRBTCPSocket, SelectTimesOutOnAnEmptyList)
{
    const auto start = std::chrono::steady_clock::now();
    // With no sockets the call is a plain wait in milliseconds, and -2 means that the time ran
    // out.
    EXPECT_EQ(-2, CXRBTCPSocket::select(nullptr, 0, 10));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

TEST(CXRBTCPSocket, SelectRefusesMoreThan256SocketsWithoutWaiting)
{
    std::vector<CXRBTCPSocket> list(257);
    EXPECT_EQ(-1, CXRBTCPSocket::select(list.data(), 257, -1));
}

TEST(CXRBTCPSocket, SelectReturnsTheFirstReadableInListOrder)
{
    Link a;
    Link b;
    // The copies must refer to the same connections as the originals, because data sent later
    // through a and b has to show up in this list.
    CXRBTCPSocket list[3] = {a.listener, a.server, b.server};
    // The listener isn't readable, since its only connection was accepted in Link.
    EXPECT_EQ(-2, CXRBTCPSocket::select(list, 3, 0));
    ASSERT_EQ(1, b.client.send("x", 1));
    EXPECT_EQ(2, CXRBTCPSocket::select(list, 3, 5000));
    ASSERT_EQ(1, a.client.send("y", 1));
    // Index 2 still has its unread byte, yet 1 is returned: list order decides, not order of
    // arrival.
    EXPECT_EQ(1, CXRBTCPSocket::select(list, 3, 5000));
    // A peer's end of stream reads as readable too.
    char c;
    // Both bytes are drained so that only the end of stream can make index 1 readable below.
    ASSERT_EQ(1, a.server.recv(&c, 1));
    ASSERT_EQ(1, b.server.recv(&c, 1));
    a.client.close();
    EXPECT_EQ(1, CXRBTCPSocket::select(list, 3, 5000));
}

TEST(CXRBTCPSocket, SelectWorksForDescriptorsAbove255)
{
    // New descriptors take the lowest free number, so 300 open listeners push those of the Link
    // past 255. The process limit must allow for more than 300.
    std::vector<CXRBTCPSocket> filler(300);
    for (CXRBTCPSocket& s : filler) {
        ASSERT_TRUE(s.create(0, kLoopback));
    }
    Link l;
    ASSERT_GE(l.server.getDescriptor(), 256);
    ASSERT_EQ(1, l.client.send("z", 1));
    EXPECT_EQ(0, CXRBTCPSocket::select(&l.server, 1, 5000));
    for (CXRBTCPSocket& s : filler) {
        s.close();
    }
}

struct AdvanceCase {
    std::vector<size_t> lengths;
    size_t written;
    std::vector<std::pair<size_t, size_t>> left; // offset into the original part, length
};

void PrintTo(const AdvanceCase& c, std::ostream* os)
{
    *os << c.written << " bytes of";
    for (size_t n : c.lengths) {
        *os << ' ' << n;
    }
}

class XRBAdvanceParts : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(XRBAdvanceParts, DropsWhatWasWritten)
{
    const AdvanceCase& c = GetParam();
    std::vector<std::vector<char>> storage;
    std::vector<iovec> parts;
    for (size_t n : c.lengths) {
        // The extra byte gives a part of length 0 a real address too; the length put in the list
        // leaves it out.
        storage.emplace_back(n + 1);
    }
    for (auto& s : storage) {
        parts.push_back(iovec{s.data(), s.size() - 1});
    }
    iovec* rest = parts.data();
    const int left = xrbAdvanceParts(rest, static_cast<int>(parts.size()), c.written);
    ASSERT_EQ(c.left.size(), static_cast<size_t>(left));
    // What remains is the tail of the list: with two of three parts left, rest[0] must point into
    // storage[1].
    const size_t firstIndex = parts.size() - c.left.size();
    for (size_t i = 0; i < c.left.size(); ++i) {
        EXPECT_EQ(storage[firstIndex + i].data() + c.left[i].first, rest[i].iov_base);
        EXPECT_EQ(c.left[i].second, rest[i].iov_len);
    }
}

// 1055 bytes cover 40 + 16 and 999 of the third part, leaving one byte at offset 999. In the last
// row the empty part right after the written bytes is dropped as well, so the result starts with a
// part that has data.
INSTANTIATE_TEST_SUITE_P(Table, XRBAdvanceParts,
                         ::testing::Values(
                             // 50 bytes of 40 + 16 + 1000: the last 6 bytes of the second part, then the third whole.
                             AdvanceCase{{40, 16, 1000}, 50, {{10, 6}, {0, 1000}}},
                             AdvanceCase{{40, 16, 1000}, 40, {{0, 16}, {0, 1000}}},
                             AdvanceCase{{40, 16, 1000}, 0, {{0, 40}, {0, 16}, {0, 1000}}},
                             AdvanceCase{{40, 16, 1000}, 1055, {{999, 1}}}, AdvanceCase{{40, 16, 1000}, 1056, {}},
                             AdvanceCase{{40, 0, 8}, 40, {{0, 8}}}));

TEST(CXRBTCPSocket, GatheredSendSurvivesPartialWrites)
{
    Link l;
    // Small buffers so that the big gathered write is cut many times.
    const int small = 8192;
    setsockopt(l.client.getDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<uint8_t> head(40), info(16), payload(1 << 20);
    for (size_t i = 0; i < head.size(); ++i)
        head[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<uint8_t>(100 + i);
    // i * 7 alone repeats every 256 bytes. The shifted term adds one per 4096 bytes, so byte 0 is
    // 0 and byte 4096 is 1, and swapped blocks would show.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    const iovec parts[3] = {{head.data(), head.size()}, {info.data(), info.size()}, {payload.data(), payload.size()}};
    const int total = static_cast<int>(head.size() + info.size() + payload.size());

    std::vector<uint8_t> got(static_cast<size_t>(total));
    // The reader needs its own thread: with nobody reading, the send of 1048632 bytes would block
    // once the socket buffers are full.
    std::thread reader([&] { EXPECT_EQ(total, l.server.recv(got.data(), total)); });
    EXPECT_EQ(total, l.client.send(parts, 3));
    reader.join();
    std::vector<uint8_t> want(head);
    want.insert(want.end(), info.begin(), info.end());
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_TRUE(want == got);
    EXPECT_EQ(40u, parts[0].iov_len); // the caller's list is left as it was
}

TEST(CXRBTCPSocket, SendsToAVanishedPeerFailWithoutASignal)
{
    Link l;
    l.server.close();
    std::vector<char> block(1 << 16, 'q');
    int rc = 0;
    // The first writes may still be buffered; a later one sees the reset.
    for (int i = 0; i < 100 && rc != -1; ++i) {
        // Writing to a reset connection raises SIGPIPE by default, which would end the whole test
        // program, so getting past this loop is part of the check.
        rc = l.client.send(block.data(), static_cast<int>(block.size()));
    }
    EXPECT_EQ(-1, rc);
    const iovec part{block.data(), block.size()};
    // On the same dead connection the gathered send reports 0 where the plain one reports -1, so
    // callers can't share one failure test.
    EXPECT_EQ(0, l.client.send(&part, 1));
}

TEST(CXRBTCPSocket, ReceiveTimeOutEndsAWaitForASilentPeer)
{
    Link l;
    l.server.setRecvTimeout(50);
    l.server.setNoDelay(true);
    char buf[4];
    // No byte arrived, so the result is -1 rather than a negated count, and EAGAIN tells the
    // expired wait from other errors.
    EXPECT_EQ(-1, l.server.recv(buf, 4));
    EXPECT_EQ(EAGAIN, l.server.getLastError());
    CXRBTCPSocket invalid;
    invalid.setRecvTimeout(10); // nothing happens on an invalid socket
    invalid.setNoDelay(true);
    EXPECT_FALSE(invalid.isValid());
}

} // namespace
