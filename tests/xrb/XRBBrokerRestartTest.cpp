// The runtime and a broker that dies and starts again (or is not there yet):
// links keep working while it is away, and once one serves the servers are
// registered and the clients are watched again; a client whose server went
// while no broker watched is taken as disconnected.
#include "tests/xrb/XRBTestPeers.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

using namespace xrbtest;
using testsupport::BrokerProcess;

std::vector<unsigned char> bytes(unsigned int n)
{
    return std::vector<unsigned char>(n, static_cast<unsigned char>(n));
}

class XRBBrokerRestart : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable())); }

    // The broker's book-keeping holds these many entries of each kind (bounded wait).
    bool brokerHolds(int registrations, int attachments, int notifications)
    {
        return testsupport::eventually([&] {
            return mBroker.count("registration") == registrations && mBroker.count("attachment") == attachments &&
                   mBroker.count("notification") == notifications;
        });
    }

    // One echo request answered (bounded wait).
    static bool echoAnswered(TestClient& client)
    {
        const int before = client.log.count("response");
        return client.echo(bytes(8)) > 0 && client.log.waitCount("response", before + 1);
    }

    BrokerProcess mBroker;
};

// The server's and the client's connections are apart, so that the server can
// go on its own.
TEST_F(XRBBrokerRestart, LinkOutlivesBrokerRestartAndIsWatchedByTheNewBroker)
{
    TestClient client({kEchoResponse, kAttrA});
    TestServer server;
    RunningConnection clientSide;
    RunningConnection serverSide;
    ASSERT_TRUE(serverSide.connection.add(server));
    ASSERT_TRUE(serverSide.start());
    ASSERT_TRUE(clientSide.connection.add(client));
    ASSERT_TRUE(clientSide.start());
    ASSERT_TRUE(client.log.waitCount("connected", 1));
    // The registration, the attachment, and each side's watch of the other.
    ASSERT_TRUE(brokerHolds(1, 1, 2)) << mBroker.state();

    ASSERT_TRUE(mBroker.kill() >= 0);
    // While no broker serves the link works.
    EXPECT_TRUE(echoAnswered(client));

    ASSERT_TRUE(mBroker.restart(testsupport::brokerExecutable()));
    // The new broker knows the same: server registered, client attached, both watched.
    ASSERT_TRUE(brokerHolds(1, 1, 2)) << mBroker.state();
    // The derived class noticed nothing, requests and subscriptions go on
    // (the attribute reaches the client on its new link).
    EXPECT_EQ(1, client.log.count("connected"));
    EXPECT_EQ(0, client.log.count("disconnected"));
    EXPECT_TRUE(echoAnswered(client));
    server.setAttribute(kAttrA, XRB::DATA_STATE_VALID, 5);
    ASSERT_TRUE(client.log.waitFor([](const std::vector<Event>& es) {
        for (const Event& e : es) {
            if (e.what == "response" && e.id == kAttrA) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(1, server.getClientConnectionCount());

    // The new broker tells the client when the server goes.
    (void)serverSide.stop();
    ASSERT_TRUE(client.log.waitCount("disconnected", 1));
    EXPECT_EQ(1, client.log.count("connected"));
}

// Taken as disconnected once a broker serves again; a server that registers
// later is linked to as ever.
TEST_F(XRBBrokerRestart, ServerGoneWhileNoBrokerServedIsTakenAsDisconnected)
{
    TestClient client;
    RunningConnection clientSide;
    ASSERT_TRUE(clientSide.connection.add(client));
    ASSERT_TRUE(clientSide.start());
    {
        TestServer server;
        RunningConnection serverSide;
        ASSERT_TRUE(serverSide.connection.add(server));
        ASSERT_TRUE(serverSide.start());
        ASSERT_TRUE(client.log.waitCount("connected", 1));
        ASSERT_TRUE(mBroker.kill() >= 0);
        (void)serverSide.stop();
    }
    // No broker to tell it: the client still counts itself linked.
    EXPECT_EQ(0, client.log.count("disconnected"));

    ASSERT_TRUE(mBroker.restart(testsupport::brokerExecutable()));
    ASSERT_TRUE(client.log.waitCount("disconnected", 1));
    // Waiting for a server at the new broker, nothing else left there.
    ASSERT_TRUE(brokerHolds(0, 0, 1)) << mBroker.state();

    TestServer next;
    RunningConnection nextSide;
    ASSERT_TRUE(nextSide.connection.add(next));
    ASSERT_TRUE(nextSide.start());
    ASSERT_TRUE(client.log.waitCount("connected", 2));
    EXPECT_TRUE(echoAnswered(client));
}

// A broker that dies before it serves the handle it took (its listener took
// the connection, as a dying broker's may) is no broker serving: its failed
// answers tell the client nothing of the server. The broker that serves next
// takes the server as gone.
TEST_F(XRBBrokerRestart, BrokerDyingBeforeItServesTellsNothingOfTheServer)
{
    testsupport::SlogCapture slog;
    const auto logged = [&slog](const char* what, size_t n) {
        return testsupport::eventually([&] { return slog.linesWith(what).size() >= n; });
    };
    TestClient client;
    RunningConnection clientSide;
    ASSERT_TRUE(clientSide.connection.add(client));
    ASSERT_TRUE(clientSide.start());
    {
        TestServer server;
        RunningConnection serverSide;
        ASSERT_TRUE(serverSide.connection.add(server));
        ASSERT_TRUE(serverSide.start());
        ASSERT_TRUE(client.log.waitCount("connected", 1));
        ASSERT_TRUE(mBroker.kill() >= 0);
        (void)serverSide.stop();
    }
    ASSERT_TRUE(logged("XRB: servicebroker lost", 1));

    // Stopped once it listens and only then put at the path: it takes the
    // watch's connection and never serves it.
    BrokerProcess dying;
    const std::string aside = mBroker.path() + ".next";
    ASSERT_TRUE(dying.start(testsupport::brokerExecutable(), aside));
    ASSERT_EQ(0, ::kill(dying.pid(), SIGSTOP));
    ASSERT_EQ(0, std::rename(aside.c_str(), mBroker.path().c_str()));
    ASSERT_TRUE(logged("XRB: servicebroker serves again", 1));
    ASSERT_TRUE(dying.kill() >= 0);
    // Lost again: the clients were told of its return before that.
    ASSERT_TRUE(logged("XRB: servicebroker lost", 2));
    // An event queued behind that news: once the client has it, it has had the news.
    int coid = -1;
    ASSERT_TRUE(VQChannelAccess::attach(coid, clientSide.connection.getMainLoopChannel(), ::getpid(), 0));
    ASSERT_EQ(0, qnx::MsgSendPulsePtr(coid, 10, XRB::PULSE_INTERNAL_EVENT_CLIENT,
                                      new CXRBConnection::SInternalEvent{client.getId(), 1, nullptr}));
    (void)qnx::ConnectDetach(coid);
    ASSERT_TRUE(client.log.waitCount("internal", 1));
    EXPECT_EQ(0, client.log.count("disconnected"));
    EXPECT_TRUE(client.isConnected());

    ASSERT_TRUE(mBroker.restart(testsupport::brokerExecutable()));
    ASSERT_TRUE(client.log.waitCount("disconnected", 1));
    ASSERT_TRUE(brokerHolds(0, 0, 1)) << mBroker.state();
    EXPECT_EQ(1, client.log.count("connected"));
}

// A broker that is not there when the connection starts is found once it is:
// the server registers, the waiting client links.
TEST_F(XRBBrokerRestart, BrokerStartedAfterTheConnectionIsFound)
{
    ASSERT_TRUE(mBroker.kill() >= 0);
    EchoLink link;
    ASSERT_TRUE(link.rc.connection.add(link.client));
    ASSERT_TRUE(link.rc.connection.add(link.server));
    ASSERT_TRUE(link.rc.start());
    EXPECT_FALSE(link.client.isConnected());

    ASSERT_TRUE(mBroker.restart(testsupport::brokerExecutable()));
    ASSERT_TRUE(link.client.log.waitCount("connected", 1));
    EXPECT_TRUE(echoAnswered(link.client));
    ASSERT_TRUE(brokerHolds(1, 1, 2)) << mBroker.state();
}

} // namespace
