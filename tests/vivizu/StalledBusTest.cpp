// A bus daemon that stops reading (stopped with SIGSTOP here): what the library queues
// toward it stays bounded. Signals past the bound are dropped and reported as such;
// a reply still goes, and once the daemon reads again everything queued arrives. A
// connection made meanwhile waits for the daemon no longer than its bound.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

#include "tests/support/Eventually.h"
#include "tests/vivizu/BusTest.h"
#include "vivizu/Connection.h"

using namespace vivizutest;

namespace {

constexpr char const* kService = "com.kestro.service.Test.Stall";
constexpr char const* kPath = "/com/kestro/service/Test/Stall";
constexpr int kSignals = 40;
constexpr std::size_t kSignalBytes = 1024u * 1024u;
// What a connection may queue for the bus before signals are dropped.
constexpr long kQueueBound = 16L * 1024L * 1024L;

// The request handler keeps its request unanswered for the test to answer.
struct Held {
    std::atomic<VIVIZU_tRequestContext> request{nullptr};
};

void hold(VIVIZU_tRequestContext request, char const*, char const*, int, void* held)
{
    static_cast<Held*>(held)->request.store(request);
}

// The bus daemon's process id, asked of the daemon itself.
pid_t daemonPid(std::string const& address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    pid_t pid = -1;
    if (connection != nullptr && dbus_bus_register(connection, &error)) {
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID");
        char const* name = "org.freedesktop.DBus";
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 10000, &error);
        dbus_uint32_t value = 0;
        if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID)) {
            pid = static_cast<pid_t>(value);
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        dbus_message_unref(call);
    }
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return pid;
}

class StalledBusTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        mDaemonPid = daemonPid(mDaemon.address());
        ASSERT_GT(mDaemonPid, 0);
        mPeer = openPeer();
        ASSERT_NE(mPeer, nullptr);
        ASSERT_EQ(VIVIZU_registerService(mPeer, kService, nullptr, 0, &hold, &mHeld, &mRegistration), VIVIZU_ERR_OK);
        VIVIZU_tSubscription subscription = nullptr;
        ASSERT_EQ(VIVIZU_subscribe(mConn, kPath, "stall", &onSignal, &mReceived, &subscription), VIVIZU_ERR_OK);
    }
    // The daemon reads again before the library's shutdown talks to it.
    void TearDown() override
    {
        resumeDaemon();
        BusTest::TearDown();
    }

    void stopDaemon()
    {
        ASSERT_EQ(::kill(mDaemonPid, SIGSTOP), 0);
        mStopped = true;
    }
    void resumeDaemon()
    {
        if (mStopped) {
            (void)::kill(mDaemonPid, SIGCONT);
            mStopped = false;
        }
    }
    // Bytes the service's connection holds for the bus.
    long queued()
    {
        return dbus_connection_get_outgoing_size(
            vivizu::Connection::getDBusConnection(static_cast<vivizu::Connection*>(mPeer)));
    }

    pid_t mDaemonPid = -1;
    bool mStopped = false;
    VIVIZU_tConnection mPeer = nullptr;
    VIVIZU_tRegistration mRegistration = nullptr;
    Held mHeld;
    Events mReceived;
};

TEST_F(StalledBusTest, SignalsPastTheBoundAreDroppedWhileTheReplyStillGoes)
{
    // A call waits for its answer across the stall.
    Events answered;
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, kPath, "hold", "{}", 0, 60000, &onResult, nullptr, &answered),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(testsupport::eventually([&] { return mHeld.request.load() != nullptr; }, 10000));

    stopDaemon();
    std::string const data(kSignalBytes, 'd');
    int sent = 0;
    int dropped = 0;
    long mostQueued = 0;
    for (int i = 0; i < kSignals; ++i) {
        VIVIZU_tStatus const status = VIVIZU_emit(mRegistration, "stall", data.c_str());
        if (status == VIVIZU_ERR_OK) {
            ++sent;
        } else {
            EXPECT_EQ(status, VIVIZU_ERR_CONN_SEND) << "signal " << i;
            ++dropped;
        }
        mostQueued = std::max(mostQueued, queued());
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(sent, 0);
    EXPECT_LE(mostQueued, kQueueBound);

    // The reply joins the full queue all the same.
    long const before = queued();
    EXPECT_EQ(VIVIZU_returnResult(mHeld.request.load(), "{\"after\":\"stall\"}"), VIVIZU_ERR_OK);
    VIVIZU_freeReqContext(mHeld.request.load());
    EXPECT_GT(queued(), before);

    // A dropped signal's report says so and counts it.
    Events lastDrop;
    ASSERT_EQ(VIVIZU_asyncEmit(mRegistration, "stall", data.c_str(), &onStatus, &lastDrop), VIVIZU_ERR_OK);
    ASSERT_TRUE(lastDrop.waitFor(1));
    EXPECT_EQ(lastDrop.at(0).status, VIVIZU_ERR_CONN_SEND);
    EXPECT_NE(lastDrop.at(0).b.find("Signal stall dropped"), std::string::npos) << lastDrop.at(0).b;
    EXPECT_NE(lastDrop.at(0).b.find("signals dropped)"), std::string::npos) << lastDrop.at(0).b;

    resumeDaemon();
    ASSERT_TRUE(answered.waitFor(1, 30000));
    EXPECT_EQ(answered.at(0).status, VIVIZU_ERR_OK);
    EXPECT_EQ(answered.at(0).c, "{\"after\":\"stall\"}");
    // Every signal that was queued arrives; the queue empties and takes signals again.
    ASSERT_TRUE(mReceived.waitFor(static_cast<size_t>(sent), 30000));
    ASSERT_TRUE(testsupport::eventually([&] { return queued() == 0; }, 10000));
    EXPECT_EQ(VIVIZU_emit(mRegistration, "stall", "{\"again\":1}"), VIVIZU_ERR_OK);
    ASSERT_TRUE(mReceived.waitFor(static_cast<size_t>(sent) + 1, 10000));
    EXPECT_TRUE(mReceived.at(static_cast<size_t>(sent)).b == "{\"again\":1}") << "the signal after the stall";
}

// A connection made while the daemon takes it into its backlog and answers nothing fails
// within the bound of a connection being made, and the dispatcher thread goes on serving;
// once the daemon answers again, connections are made as before.
TEST_F(StalledBusTest, ConnectionTheBusNeverAnswersFailsWithinTheBound)
{
    stopDaemon();
    Events made;
    ASSERT_EQ(VIVIZU_asyncGetConnection(VIVIZU_CONNECTION_SESSION, 1, &onHandle, &made), VIVIZU_ERR_OK);
    // Far more than the bound; only a connection that waits for ever fails it.
    ASSERT_TRUE(made.waitFor(1, 3 * vivizu::Connection::kRegistrationBoundMs));
    EXPECT_EQ(made.at(0).status, VIVIZU_ERR_DBUS_ERROR);
    // The message leads with the D-Bus error's name.
    EXPECT_EQ(made.at(0).b.rfind(DBUS_ERROR_TIMEOUT, 0), 0u) << made.at(0).b;
    EXPECT_EQ(made.at(0).handle, nullptr);

    resumeDaemon();
    VIVIZU_tConnection connection = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 1, &connection), VIVIZU_ERR_OK);
    int hasOwner = 0;
    EXPECT_EQ(VIVIZU_nameHasOwner(connection, kService, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 1);
    EXPECT_EQ(VIVIZU_closeConnection(connection), VIVIZU_ERR_OK);
}

} // namespace
