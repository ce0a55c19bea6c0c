#include "tests/xrb/XRBTestPeers.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SlogCapture.h"
#include "xrb/CXRBServicebroker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using namespace xrbtest;
using testsupport::BrokerProcess;
using testsupport::ChildProcess;
using testsupport::eventually;

std::vector<unsigned char> pattern(unsigned int n)
{
    std::vector<unsigned char> b(n);
    for (unsigned int i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    return b;
}

class XRBConnection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable())); }

    BrokerProcess mBroker;
};

TEST_F(XRBConnection, StartTwiceStopValueAndAdditionRules)
{
    TestClient client;
    TestServer server;
    RunningConnection rc;
    EXPECT_FALSE(rc.connection.stop(1)); // nothing to stop yet
    ASSERT_TRUE(rc.connection.add(server));
    ASSERT_TRUE(rc.start());
    EXPECT_EQ(-1, rc.connection.start());
    // Added while running: the client asks at once and links.
    ASSERT_TRUE(rc.connection.add(client));
    EXPECT_FALSE(rc.connection.add(client));
    CXRBConnection other;
    EXPECT_FALSE(other.add(client));
    EXPECT_FALSE(other.add(server));
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    EXPECT_EQ(7, rc.stop(7));
    // The stop took the link down once and gave back everything at the broker.
    EXPECT_EQ(1, client.log.count("disconnected"));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(0, mBroker.count("attachment"));
    EXPECT_EQ(0, mBroker.count("registration"));
    EXPECT_EQ(0, mBroker.count("notification"));
}

TEST_F(XRBConnection, RequestWhileDisconnectedSendsNothing)
{
    TestClient client;
    TestServer server;
    EXPECT_EQ(-1, client.echo(pattern(4)));
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.connection.add(server));
    ASSERT_TRUE(rc.start());
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    const int seq = client.echo(pattern(8));
    EXPECT_GT(seq, 0);
    ASSERT_TRUE(client.log.waitCount("response", 1));
    const Event e = client.log.events().back();
    EXPECT_EQ(XRB::RESULT_OK, e.type);
    EXPECT_EQ(kEchoResponse, e.id);
    EXPECT_EQ(seq, e.seq);
    EXPECT_EQ(seq, e.current); // visible during the handling only
    EXPECT_EQ(pattern(8), e.payload);
    EXPECT_EQ(1, server.requests.count("request"));
    rc.stop();
    EXPECT_EQ(0, client.getCurrentSequenceNumber());
}

// Building, running and tearing down connections (empty, never started, and
// linked with traffic) trips no container assertion.
TEST_F(XRBConnection, TeardownLogsNoContainerFault)
{
    testsupport::SlogCapture slog;
    {
        CXRBConnection empty;
    }
    {
        TestClient client;
        CXRBConnection idle;
        ASSERT_TRUE(idle.add(client));
    }
    {
        EchoLink link;
        ASSERT_TRUE(link.up());
        ASSERT_GT(link.echoOnce(pattern(8)), 0);
        link.rc.stop();
    }
    EXPECT_TRUE(slog.linesWith("Invalid parameter").empty());
    EXPECT_TRUE(slog.linesWith("TVQVector").empty());
}

// Subscriptions and notifications: attribute B serves as a barrier, since a
// server's messages to one client arrive in the order they were sent.
class XRBSubscriptions : public XRBConnection {
protected:
    void SetUp() override
    {
        XRBConnection::SetUp();
        ASSERT_TRUE(mRc.connection.add(mServer));
        ASSERT_TRUE(mRc.connection.add(mClient));
        mServer.setAttributeState(kAttrB, XRB::DATA_STATE_VALID);
        ASSERT_TRUE(mRc.start());
        ASSERT_TRUE(mClient.log.waitCount("connected", 1));
    }
    // An attribute change once the client's earlier requests are handled.
    void notify(unsigned int id, XRB::DataStateType state, int value)
    {
        (void)barrier();
        mServer.setAttribute(id, state, value);
    }
    void TearDown() override { mRc.stop(); }

    // A subscription to B goes through the server's main loop after every
    // earlier request of the client, and its answer reaches the client after
    // everything the server sent before. Returns every non-B event so far.
    std::vector<Event> barrier()
    {
        const int before = countOf(kAttrB);
        EXPECT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrB, 0));
        EXPECT_TRUE(mClient.log.waitFor([&](const std::vector<Event>& es) { return countIn(es, kAttrB) > before; }));
        std::vector<Event> seen;
        for (const Event& e : mClient.log.events()) {
            if (e.what == "response" && e.id != kAttrB) {
                seen.push_back(e);
            }
        }
        return seen;
    }
    static int countIn(const std::vector<Event>& es, unsigned int id)
    {
        int n = 0;
        for (const Event& e : es) {
            n += e.what == "response" && e.id == id ? 1 : 0;
        }
        return n;
    }
    int countOf(unsigned int id) { return countIn(mClient.log.events(), id); }

    TestServer mServer;
    TestClient mClient{{}};
    RunningConnection mRc;
};

TEST_F(XRBSubscriptions, ValidAttributeAnswersAtOnceAndAgainOnASecondSubscription)
{
    mServer.setAttributeState(kAttrA, XRB::DATA_STATE_VALID);
    notify(kAttrA, XRB::DATA_STATE_VALID, 5); // nobody subscribed yet
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    std::vector<Event> seen = barrier();
    ASSERT_EQ(2u, seen.size());
    for (const Event& e : seen) {
        EXPECT_EQ(XRB::RESULT_DATA_OK, e.type);
        EXPECT_EQ(0, e.seq);
        EXPECT_EQ((std::vector<unsigned char>{5, 0, 0, 0}), e.payload);
    }
    // One entry only: a change reaches the client once.
    notify(kAttrA, XRB::DATA_STATE_VALID, 6);
    seen = barrier();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ((std::vector<unsigned char>{6, 0, 0, 0}), seen.back().payload);
}

TEST_F(XRBSubscriptions, InvalidAttributeIsSentWithoutPayload)
{
    mServer.setAttributeState(kAttrA, XRB::DATA_STATE_INVALID);
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    EXPECT_TRUE(barrier().empty()); // nothing at subscription in state 1
    notify(kAttrA, XRB::DATA_STATE_INVALID, 9);
    const std::vector<Event> seen = barrier();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(XRB::RESULT_DATA_INVALID, seen[0].type);
    EXPECT_EQ(0, seen[0].seq);
    EXPECT_TRUE(seen[0].payload.empty());
}

TEST_F(XRBSubscriptions, UnknownAttributeReadsAsStateNone)
{
    const unsigned int unknown = 0xC0000077u;
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, unknown, 0));
    EXPECT_TRUE(barrier().empty());
    EXPECT_EQ(XRB::DATA_STATE_NONE, mServer.getAttributeState(unknown));
}

TEST_F(XRBSubscriptions, StopAndStopAllRemoveOnlyTheirEntries)
{
    TestClient other{{}};
    ASSERT_TRUE(mRc.connection.add(other));
    ASSERT_TRUE(other.log.waitCount("connected", 1));
    ASSERT_EQ(0, other.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    mServer.setAttributeState(kAttrA, XRB::DATA_STATE_INVALID);
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_STOP_NOTIFY, kAttrA, 0));
    notify(kAttrA, XRB::DATA_STATE_INVALID, 1);
    EXPECT_TRUE(barrier().empty());
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_REGISTER_NOTIFY, kAttrA, 40));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_STOP_REGISTER_NOTIFY, kAttrA, 40));
    notify(kAttrA, XRB::DATA_STATE_INVALID, 2);
    EXPECT_TRUE(barrier().empty());
    // Stop-all takes every entry of this client, and none of the other's.
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_REGISTER_NOTIFY, 0x80000003u, 41));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_STOP_ALL_NOTIFY, XRB::UPD_ID_NONE, 0));
    notify(kAttrA, XRB::DATA_STATE_INVALID, 3);
    EXPECT_TRUE(barrier().empty());
    ASSERT_TRUE(other.log.waitCount("response", 3));
    mRc.connection.remove(other);
}

TEST_F(XRBSubscriptions, SessionsShareEntriesAndStopAllRegisterEndsThem)
{
    mServer.setAttributeState(kAttrA, XRB::DATA_STATE_INVALID);
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_REGISTER_NOTIFY, kAttrA, 50));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_REGISTER_NOTIFY, 0x80000005u, 50));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_REGISTER_NOTIFY, kAttrA, 50)); // no second entry
    (void)barrier();
    EXPECT_EQ(1, mServer.getSessionCount());
    notify(kAttrA, XRB::DATA_STATE_INVALID, 0);
    EXPECT_EQ(1u, barrier().size());
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_STOP_ALL_REGISTER_NOTIFY, XRB::UPD_ID_NONE, 50));
    notify(kAttrA, XRB::DATA_STATE_INVALID, 0);
    EXPECT_EQ(1u, barrier().size());
    // The session entry itself stays until the client goes.
    EXPECT_EQ(1, mServer.getSessionCount());
    // The client's DisconnectRequest is handled on the main loop.
    mRc.connection.remove(mClient);
    EXPECT_TRUE(eventually([this] { return mServer.getClientConnectionCount() == 0; }));
    EXPECT_EQ(0, mServer.getSessionCount());
}

TEST_F(XRBSubscriptions, NotificationsFollowTheListOrder)
{
    TestClient second{{}};
    ASSERT_TRUE(mRc.connection.add(second));
    ASSERT_TRUE(second.log.waitCount("connected", 1));
    mServer.setAttributeState(kAttrA, XRB::DATA_STATE_INVALID);
    // Both clients are served by one main loop, so the order of their
    // callbacks is the order in which the server sent.
    auto lastA = [](TestClient& c) {
        const std::vector<Event> es = c.log.events();
        for (auto it = es.rbegin(); it != es.rend(); ++it) {
            if (it->what == "response" && it->id == kAttrA) {
                return it->order;
            }
        }
        return 0;
    };
    auto notifyBoth = [&](int round) {
        notify(kAttrA, XRB::DATA_STATE_INVALID, 0);
        EXPECT_TRUE(
            second.log.waitFor([&](const std::vector<Event>& es) { return EventLog::count(es, "response") >= round; }));
        (void)barrier();
    };
    ASSERT_EQ(0, second.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    ASSERT_EQ(0, mClient.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    notifyBoth(1);
    EXPECT_LT(lastA(second), lastA(mClient));
    // Subscribing anew puts the second client at the end of the list.
    ASSERT_EQ(0, second.send(XRB::REQUEST_STOP_NOTIFY, kAttrA, 0));
    ASSERT_EQ(0, second.send(XRB::REQUEST_NOTIFY, kAttrA, 0));
    notifyBoth(2);
    EXPECT_GT(lastA(second), lastA(mClient));
    mRc.connection.remove(second);
}

TEST_F(XRBConnection, RefusalsOnTheReceiveAndMainLoopChannels)
{
    TestClient client;
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.start());
    const CXRBChannel pair = rc.connection.getReceivePair();
    int coid = -1;
    ASSERT_TRUE(VQChannelAccess::attach(coid, pair.getFirst(), ::getpid(), 0));
    XRB::MessageHeader h = XRB::makeHeader(XRB::ConnectRequest, SPartyID{999, 1}, SPartyID{5, 5});
    h.bodyLength = XRB::CONNECT_INFO_SIZE;
    XRB::ConnectRequestInfo info;
    const iovec parts[2] = {{&h, sizeof(h)}, {&info, sizeof(info)}};
    errno = 0;
    EXPECT_EQ(-1, qnx::MsgSendv(coid, parts, 2, nullptr, 0));
    EXPECT_EQ(ENOENT, errno);
    (void)qnx::ConnectDetach(coid);

    const int mainChannel = rc.connection.getMainLoopChannel();
    const pid_t parent = ::getpid();
    // Another process: its 16 bytes are refused, its message pulse is ignored.
    ChildProcess child([mainChannel, parent](ChildProcess::Link& link) {
        int c = qnx::ConnectAttach(0, parent, mainChannel, qnx::SIDE_CHANNEL, 0);
        unsigned char bytes[16] = {0};
        errno = 0;
        const int rc = qnx::MsgSend(c, bytes, sizeof(bytes), nullptr, 0);
        (void)link.put(rc == -1 ? errno : 0);
        (void)qnx::MsgSendPulse(c, 10, XRB::PULSE_MESSAGE, 0x1234);
        (void)qnx::MsgSendPulse(c, 10, XRB::PULSE_STOP, 3);
        (void)qnx::MsgSendPulse(c, 10, XRB::PULSE_INTERNAL_EVENT_CLIENT, 0x5678);
        return 0;
    });
    long childErrno = 0;
    ASSERT_TRUE(child.link().get(childErrno));
    EXPECT_EQ(ENOSYS, childErrno);
    EXPECT_EQ(0, child.wait());

    // From this process the same 16 bytes are a pulse: an internal event for the client.
    ASSERT_TRUE(VQChannelAccess::attach(coid, mainChannel, ::getpid(), 0));
    qnx::_pulse p;
    std::memset(&p, 0, sizeof(p));
    p.code = XRB::PULSE_INTERNAL_EVENT_CLIENT;
    p.value.sival_ptr = new CXRBConnection::SInternalEvent{client.getId(), 42, reinterpret_cast<void*>(77)};
    EXPECT_EQ(0, qnx::MsgSend(coid, &p, sizeof(p), nullptr, 0));
    ASSERT_EQ(0, qnx::MsgSendPulse(coid, 10, XRB::PULSE_MESSAGE, 0)); // nothing to handle
    ASSERT_TRUE(client.log.waitCount("internal", 1));
    EXPECT_EQ(42u, client.log.events().back().id);
    EXPECT_EQ(77, client.log.events().back().seq);
    (void)qnx::ConnectDetach(coid);
    // The foreign stop pulse did not end the loop.
    EXPECT_TRUE(rc.connection.isRunning());
    EXPECT_EQ(5, rc.stop(5));
}

TEST_F(XRBConnection, ClientDetachedPulseOfNoConnectionChangesNothing)
{
    TestServer server;
    EXPECT_FALSE(server.handleClientDetached(123456));
    server.handleDisconnectRequest(SPartyID{1, 2});
    EXPECT_EQ(0, server.getClientConnectionCount());
}

// A registration whose server refuses every connect request.
TEST_F(XRBConnection, RefusedConnectLeavesNothingAndWaitsForTheServerToGo)
{
    CXRBChannel fake;
    ASSERT_TRUE(fake.create());
    TestClient client;
    SFNDInterfaceDescription d = client.getDescription();
    SPartyID party;
    ASSERT_TRUE(CXRBServicebroker::registerInterface(d, fake.getFirst(), CVQString(), party));
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.start());
    auto refuseOne = [&fake] {
        char buf[64];
        const int rcvid = VQChannelAccess::receive(fake.getFirst(), buf, sizeof(buf), 10000, nullptr);
        EXPECT_GT(rcvid, 0);
        XRB::MessageHeader h;
        std::memcpy(&h, buf, sizeof(h));
        EXPECT_EQ(XRB::ConnectRequest, h.command);
        EXPECT_TRUE(VQChannelAccess::errorReply(rcvid, ENOENT));
    };
    refuseOne();
    // The client gave its attachment back and waits for this server to go
    // (a server-disconnect notification, code 101), rather than asking again
    // at once (a server-available one, code 100, answered at once).
    EXPECT_TRUE(eventually([this] {
        const std::string state = mBroker.state();
        return mBroker.count("attachment") == 0 && mBroker.count("notification") == 1 &&
               state.find("code=101") != std::string::npos;
    }));
    EXPECT_EQ(std::string::npos, mBroker.state().find("code=100"));
    // The server goes and comes back: one more attempt.
    EXPECT_EQ(0, CXRBServicebroker::unregisterInterface(party));
    ASSERT_TRUE(CXRBServicebroker::registerInterface(d, fake.getFirst(), CVQString(), party));
    refuseOne();
    EXPECT_EQ(0, client.log.count("connected"));
    EXPECT_EQ(0, client.log.count("disconnected"));
    rc.stop();
    fake.destroy();
}

TEST_F(XRBConnection, TcpConnectBackOnlyToThePeerItself)
{
    TestServer server(true);
    RunningConnection rc;
    ASSERT_TRUE(rc.start());
    ASSERT_TRUE(rc.connection.add(server)); // registers at once, on this thread
    const int port = rc.connection.getIPPort();
    ASSERT_GT(port, 0);
    ASSERT_FALSE(server.getTCPParty().isNone());
    CXRBTCPSocket s;
    ASSERT_TRUE(s.connect(0x7F000001u, port));
    XRB::MessageHeader h = XRB::makeHeader(XRB::ConnectRequest, server.getTCPParty(), SPartyID{7, 7});
    h.bodyLength = XRB::TCP_CONNECT_INFO_SIZE;
    XRB::TCPConnectRequestInfo body;
    body.address = 0x0A010203u; // someone else
    body.port = static_cast<unsigned int>(port);
    const iovec parts[2] = {{&h, sizeof(h)}, {&body, sizeof(body)}};
    ASSERT_EQ(48, s.send(parts, 2));
    XRB::TCPConnectRequestInfo reply;
    reply.address = 1;
    ASSERT_EQ(8, s.recv(&reply, 8));
    EXPECT_EQ(0u, reply.address);
    EXPECT_EQ(0u, reply.port);
    EXPECT_EQ(0, server.getClientConnectionCount());
    s.close();
}

// Client and server in two processes, over message passing and over TCP.
class XRBTwoProcesses : public XRBConnection, public ::testing::WithParamInterface<bool> {
protected:
    // Children are forked before this process has threads or a broker handle;
    // one that is told to wait starts its server on the go-ahead.
    static int serve(ChildProcess::Link& link, bool wait)
    {
        long go = 0;
        if (wait && !link.get(go, 60000)) {
            return 1;
        }
        TestServer server(true);
        CXRBConnection connection;
        (void)connection.add(server);
        (void)link.put(1);
        return connection.start();
    }
};

TEST_P(XRBTwoProcesses, LifecycleAcrossAServerLoss)
{
    if (GetParam()) {
        ::setenv("XRB_FORCE_TCP", "1", 1);
    }
    TestClient client;
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(client));
    std::unique_ptr<ChildProcess> server(new ChildProcess([](ChildProcess::Link& l) { return serve(l, false); }));
    std::unique_ptr<ChildProcess> restarted(new ChildProcess([](ChildProcess::Link& l) { return serve(l, true); }));
    ASSERT_TRUE(rc.start());
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    EXPECT_EQ(GetParam(), client.getSocket().isValid());
    // Over TCP the unused message-passing attachment is given back after the link is up.
    EXPECT_TRUE(eventually([this] { return mBroker.count("attachment") == 1; }));

    const std::vector<unsigned char> big = pattern(9000);
    const int seq = client.echo(big);
    ASSERT_TRUE(client.log.waitCount("response", 1));
    EXPECT_EQ(seq, client.log.events().back().seq);
    EXPECT_EQ(big, client.log.events().back().payload);

    server->kill();
    ASSERT_TRUE(client.log.waitCount("disconnected", 1));
    EXPECT_EQ(-1, client.echo(big));
    ASSERT_TRUE(restarted->link().put(1));
    ASSERT_TRUE(client.log.waitCount("connected", 2));
    EXPECT_EQ(1, client.log.count("disconnected"));
    const int seq2 = client.echo(pattern(10));
    ASSERT_TRUE(client.log.waitCount("response", 2));
    EXPECT_EQ(seq2, client.log.events().back().seq);
    rc.stop();
    EXPECT_EQ(2, client.log.count("disconnected")); // the loss, then the stop
    EXPECT_EQ(0, mBroker.count("attachment"));
}

INSTANTIATE_TEST_SUITE_P(Links, XRBTwoProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ForcedTcp" : "MessagePassing");
                         });

TEST_F(XRBConnection, ForcedTcpWithoutTcpRegistrationFallsBack)
{
    ::setenv("XRB_FORCE_TCP", "1", 1);
    TestClient client;
    TestServer server(false);
    RunningConnection rc;
    ASSERT_TRUE(rc.connection.add(server));
    ASSERT_TRUE(rc.connection.add(client));
    ASSERT_TRUE(rc.start());
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    EXPECT_FALSE(client.getSocket().isValid());
    EXPECT_EQ(1, mBroker.count("attachment"));
}

} // namespace
