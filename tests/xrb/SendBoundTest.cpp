// Sends to a peer that stops reading or replying: every send made while a
// link or list lock is held gives up after the link time-out (here 300 ms),
// so the caller, the main loop and the lock are free again. Each peer here is
// a bare channel or socket that takes the link and then never answers.
#include "tests/support/Eventually.h"
#include "tests/xrb/XRBTestPeers.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"
#include "tests/support/BrokerProcess.h"
#include "xrb/CXRBServicebroker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace xrbtest;
using testsupport::BrokerProcess;
using testsupport::eventually;

class SendBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read by the first client and server of the process, made below.
        ::setenv("XRB_SEND_TIMEOUT", "300", 1);
        ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable()));
        ASSERT_TRUE(mSilent.create());
    }
    void TearDown() override { mSilent.destroy(); }

    // Runs work on a thread of its own and waits for it at most 30 s. A send
    // still blocked then fails the test, and the silent peers are taken away
    // (a destroyed channel and a shut socket end every wait on them), so the
    // test ends and cleans up rather than hanging.
    template <typename Work>
    auto finishes(Work work) -> decltype(work())
    {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(work);
        auto result = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a send to a silent peer did not return within 30 s";
            mSilent.destroy();
            for (int fd : mSilentSockets) {
                (void)::shutdown(fd, SHUT_RDWR);
            }
        }
        return result.get();
    }

    // Takes the connect request that arrives on the silent pair's first
    // channel and answers it with the silent pair itself: the link is up,
    // and nothing ever receives on it again.
    void answerConnectWithSilentPair()
    {
        char buf[64];
        const int rcvid = VQChannelAccess::receive(mSilent.getFirst(), buf, sizeof(buf), 10000, nullptr);
        ASSERT_GT(rcvid, 0);
        XRB::MessageHeader h;
        std::memcpy(&h, buf, sizeof(h));
        ASSERT_EQ(XRB::ConnectRequest, h.command);
        XRB::ConnectRequestInfo reply;
        reply.chid0 = mSilent.getFirst();
        reply.chid1 = mSilent.getSecond();
        reply.pid = ::getpid();
        reply.nd = 0;
        ASSERT_EQ(0, qnx::MsgReply(rcvid, 0, &reply, sizeof(reply)));
    }

    BrokerProcess mBroker;
    CXRBChannel mSilent;
    std::vector<int> mSilentSockets;
};

std::vector<unsigned char> bytes(unsigned int n)
{
    return std::vector<unsigned char>(n, 0x5A);
}

// A request on a link whose server never replies: the sequence number comes
// back, the link stays up, a fragmented request is bounded as a whole, and
// the stop (which sends a DisconnectRequest to the same silent server) ends.
TEST_F(SendBound, RequestToAServerThatNeverRepliesOverMessagePassing)
{
    TestClient client;
    SPartyID party;
    ASSERT_TRUE(CXRBServicebroker::registerInterface(client.getDescription(), mSilent.getFirst(), CVQString(), party));
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.start());
    answerConnectWithSilentPair();
    ASSERT_TRUE(client.log.waitCount("connected", 1));

    const int first = finishes([&client] { return client.echo(bytes(8)); });
    const int second = finishes([&client] { return client.echo(bytes(9000)); });
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    EXPECT_TRUE(client.isConnected()); // a failed send is no loss of the server
    EXPECT_EQ(0, finishes([&rc] { return rc.stop(); }));
    EXPECT_EQ(1, client.log.count("disconnected"));
}

// The same over TCP, where the server's socket takes the link and is never
// read: a request far larger than every socket buffer on the way ends at the
// time-out, and the peer never sees the whole of it.
TEST_F(SendBound, RequestToAServerThatNeverReadsOverTcp)
{
    ::setenv("XRB_FORCE_TCP", "1", 1);
    TestClient client;
    CXRBTCPSocket handshake;
    CXRBTCPSocket requests;
    ASSERT_TRUE(handshake.create(0, 0x7F000001u));
    ASSERT_TRUE(requests.create(0, 0x7F000001u));
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(requests.getDescriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    // The TCP twin first, so that the client finds it when the plain one wakes it.
    SPartyID tcpParty;
    SPartyID party;
    ASSERT_TRUE(CXRBServicebroker::registerInterfaceTCP(client.getDescription(), 0x7F000001u,
                                                        static_cast<unsigned int>(handshake.getLocalPort()), tcpParty));
    ASSERT_TRUE(CXRBServicebroker::registerInterface(client.getDescription(), mSilent.getFirst(), CVQString(), party));
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.start());

    const CXRBTCPSocket listen[1] = {handshake};
    ASSERT_EQ(0, CXRBTCPSocket::select(listen, 1, 10000));
    CXRBTCPSocket peer;
    ASSERT_TRUE(handshake.accept(peer));
    XRB::MessageHeader h;
    XRB::TCPConnectRequestInfo body;
    ASSERT_EQ(40, peer.recv(&h, 40));
    ASSERT_EQ(8, peer.recv(&body, 8));
    ASSERT_EQ(XRB::ConnectRequest, h.command);
    XRB::TCPConnectRequestInfo answer;
    answer.address = 0x7F000001u;
    answer.port = static_cast<unsigned int>(requests.getLocalPort());
    ASSERT_EQ(8, peer.send(&answer, 8));
    const CXRBTCPSocket pending[1] = {requests};
    ASSERT_EQ(0, CXRBTCPSocket::select(pending, 1, 10000));
    CXRBTCPSocket silent;
    ASSERT_TRUE(requests.accept(silent));
    mSilentSockets.push_back(silent.getDescriptor());
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    ASSERT_TRUE(client.getSocket().isValid());

    static const unsigned int size = 16u << 20;
    const int first = finishes([&client] { return client.echo(bytes(size)); });
    const int second = finishes([&client] { return client.echo(bytes(8)); });
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    // What reached the silent socket: less than the first request alone.
    std::vector<char> sink(1 << 20);
    size_t arrived = 0;
    for (ssize_t n; (n = ::recv(silent.getDescriptor(), sink.data(), sink.size(), MSG_DONTWAIT)) > 0;) {
        arrived += static_cast<size_t>(n);
    }
    EXPECT_GT(arrived, 0u);
    EXPECT_LT(arrived, static_cast<size_t>(size));
    EXPECT_EQ(0, finishes([&rc] { return rc.stop(); }));
    silent.close();
    peer.close();
    requests.close();
    handshake.close();
}

// A subscriber whose receive channels are never read: the attribute setter,
// which sends under the server's list lock, returns, and the server's main
// loop and lists are usable again afterwards.
TEST_F(SendBound, NotificationToAClientThatNeverRepliesOverMessagePassing)
{
    TestServer server;
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(server));
    ASSERT_TRUE(rc.start());
    // The silent client's link, made by hand as a client would make it.
    SConnectionInfo info;
    ASSERT_EQ(0, CXRBServicebroker::attachInterface(server.getDescription(), info));
    int coid = -1;
    ASSERT_TRUE(VQChannelAccess::attach(coid, static_cast<int>(info.chid), static_cast<int>(info.pid), 0));
    XRB::MessageHeader h = XRB::makeHeader(XRB::ConnectRequest, info.server, info.client);
    h.bodyLength = XRB::CONNECT_INFO_SIZE;
    XRB::ConnectRequestInfo connect;
    connect.chid0 = mSilent.getFirst();
    connect.chid1 = mSilent.getSecond();
    connect.pid = ::getpid();
    connect.nd = 0;
    const iovec parts[2] = {{&h, sizeof(h)}, {&connect, sizeof(connect)}};
    const iovec reply = {&connect, sizeof(connect)};
    ASSERT_EQ(0, qnx::MsgSendv(coid, parts, 2, &reply, 1));
    (void)qnx::ConnectDetach(coid);
    CXRBChannel link;
    ASSERT_TRUE(link.attach(0, connect.pid, connect.chid0, connect.chid1));
    CXRBOStream subscribe(link, CXRBTCPSocket(), XRB::REQUEST_NOTIFY, XRB::DataRequest, kAttrA, info.client,
                          info.server, 0);
    ASSERT_EQ(0, subscribe.send(10000));
    ASSERT_TRUE(eventually([&server] {
        TVQAutoLock<CVQMutex> lock(server.getListLock());
        return server.getNotifications().getSize() == 1;
    }));

    finishes([&server] { server.setAttribute(kAttrA, XRB::DATA_STATE_VALID, 5); });
    finishes([&server] { server.setAttribute(kAttrA, XRB::DATA_STATE_VALID, 6); });
    EXPECT_EQ(1, server.getClientConnectionCount());
    EXPECT_EQ(0, finishes([&rc] { return rc.stop(); }));
    link.detach();
    (void)CXRBServicebroker::detachInterface(info.client);
}

} // namespace
