// "Emit" signals, their subscriptions, name-owner following and the shared connection.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/vivizu/BusTest.h"
#include "tests/vivizu/ScopedSubscription.h"

using namespace vivizutest;

namespace {

// Drives subscriptions and connections through the public C interface against a real bus. The
// fixture registers a service on a peer connection, so what a test emits crosses the bus before it
// reaches a subscription on the shared connection. Handlers record what they get in Events
// objects, and the tests wait on these because delivery is asynchronous. Where something must not
// arrive, a later signal from the same sender is awaited first. The remaining tests follow name
// owners, count the users of the shared connection and try arguments that have to be refused.
constexpr char const* kService = "com.kestro.service.Test.Source";
// The service name with a leading slash and its dots turned into slashes. Both constants have to
// change together, since the tests listen on this path for what the registration emits.
constexpr char const* kPath = "/com/kestro/service/Test/Source";

class SignalTest : public BusTest {
protected:
    // The base part comes first, as the peer and the registration build on it. A fatal failure
    // here keeps the test body from running.
    void SetUp() override
    {
        BusTest::SetUp();
        mPeer = openPeer();
        ASSERT_EQ(VIVIZU_registerService(mPeer, kService, nullptr, 0, nullptr, nullptr, &mRegistration), VIVIZU_ERR_OK);
    }

    // Uses EXPECT because a fatal assertion needs a function that returns void; after a failure
    // the caller may get a null handle. The handler writes through the address of events, so
    // events must outlive the subscription.
    VIVIZU_tSubscription subscribe(char const* path, char const* name, Events& events)
    {
        VIVIZU_tSubscription subscription = nullptr;
        EXPECT_EQ(VIVIZU_subscribe(mConn, path, name, &onSignal, &events, &subscription), VIVIZU_ERR_OK);
        return subscription;
    }

    VIVIZU_tConnection mPeer = nullptr;
    VIVIZU_tRegistration mRegistration = nullptr;
};

TEST_F(SignalTest, OnlyExactPathAndNameAreDelivered)
{
    Events wanted, otherPath, both, empty;
    subscribe(kPath, "level", wanted);
    subscribe(kPath, "level", both);
    // The parent of the emitting path, and below it a prefix of the emitted name: a match on
    // prefixes would show up in these two.
    subscribe("/com/kestro/service/Test", "level", otherPath);
    subscribe(kPath, "lev", empty);

    // Another name on the right path, then the right name: only the second reaches.
    ASSERT_EQ(VIVIZU_emit(mRegistration, "levelX", "{\"v\":0}"), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_emit(mRegistration, "level", "{\"v\":1}"), VIVIZU_ERR_OK);
    // Null data reaches the handler as "{}", whereas the empty string sent with the marker stays
    // empty.
    ASSERT_EQ(VIVIZU_emit(mRegistration, "level", nullptr), VIVIZU_ERR_OK);
    ASSERT_TRUE(wanted.waitFor(2));
    ASSERT_TRUE(both.waitFor(2));
    // A signal sent after the others marks the end of what could arrive.
    Events marker;
    subscribe(kPath, "end", marker);
    ASSERT_EQ(VIVIZU_emit(mRegistration, "end", ""), VIVIZU_ERR_OK);
    ASSERT_TRUE(marker.waitFor(1));
    EXPECT_EQ(marker.at(0).b, "");

    for (Events* events : {&wanted, &both}) {
        // The exact count matters: had "levelX" been delivered, there would be three events with
        // {"v":0} in front.
        ASSERT_EQ(events->size(), 2u);
        EXPECT_EQ(events->at(0).a, "level");
        EXPECT_EQ(events->at(0).b, "{\"v\":1}");
        EXPECT_EQ(events->at(1).b, "{}");
    }
    EXPECT_EQ(otherPath.size(), 0u);
    EXPECT_EQ(empty.size(), 0u);
}

TEST_F(SignalTest, OutsideEmitterReachesSubscriberAndUnsubscribeStopsIt)
{
    // A path that no bus name gives: any sender is heard on it.
    Events events;
    VIVIZU_tSubscription subscription = subscribe("/outside", "tick", events);
    // A separate process is the sender here, so nothing of the library is involved on the emitting
    // side.
    auto const r = tool({"dbus-send", "--bus=" + mDaemon.address(), "--type=signal", "/outside",
                         "com.kestro.ServiceIpc.Emit", "string:tick", "string:{\"n\":3}"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.at(0).b, "{\"n\":3}");

    EXPECT_EQ(VIVIZU_unsubscribe(subscription), VIVIZU_ERR_OK);
    // A handle that has been used up is answered with an error, in the blocking and the
    // asynchronous form alike.
    EXPECT_EQ(VIVIZU_unsubscribe(subscription), VIVIZU_ERR_NOT_FOUND);
    Events done;
    // The call itself succeeds, since the request was accepted; that the subscription is unknown
    // comes through the callback.
    ASSERT_EQ(VIVIZU_asyncUnsubscribe(subscription, &onStatus, &done), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_NOT_FOUND);
    EXPECT_EQ(done.at(0).b, "Subscription does not exist");
}

TEST_F(SignalTest, RuleValuesWithQuoteOrBackslashAreRefusedBeforeAnythingIsSent)
{
    VIVIZU_tSubscription subscription = nullptr;
    Events events;
    // Values stand between single quotes in a match rule. The third would close its quote and add
    // a member key of its own to the rule.
    char const* const bad[] = {"/a'b", "/a\\b", "x',member='Other"};
    for (char const* value : bad) {
        SCOPED_TRACE(value);
        EXPECT_EQ(VIVIZU_subscribe(mConn, value, "s", &onSignal, &events, &subscription), VIVIZU_ERR_BAD_ARGS);
        EXPECT_EQ(VIVIZU_subscribe(mConn, "/p", value, &onSignal, &events, &subscription), VIVIZU_ERR_BAD_ARGS);
        // Unlike an unknown subscription, a bad value is refused by the asynchronous call itself;
        // no callback has recorded anything by the end of the test.
        EXPECT_EQ(VIVIZU_asyncSubscribe(mConn, "/p", value, &onSignal, &onHandle, &events), VIVIZU_ERR_BAD_ARGS);
        EXPECT_EQ(VIVIZU_subscribeOwnerChanged(mConn, value, &onOwner, &events, &subscription), VIVIZU_ERR_BAD_ARGS);
        EXPECT_EQ(VIVIZU_asyncSubscribeOwnerChanged(mConn, value, &onOwner, &onHandle, &events), VIVIZU_ERR_BAD_ARGS);
    }
    EXPECT_EQ(subscription, nullptr);
    EXPECT_EQ(events.size(), 0u);
}

TEST_F(SignalTest, NameOwnerFollowsAppearanceVanishingAndReplacement)
{
    constexpr char const* kFollowed = "com.kestro.service.Test.Followed";
    Events owners, everyName;
    // Both end before the events they write into go.
    ScopedSubscription followed, every;
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(mConn, kFollowed, &onOwner, &owners, &followed.handle), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(mConn, nullptr, &onOwner, &everyName, &every.handle), VIVIZU_ERR_OK);

    // A plain libdbus peer takes the name, allows replacement and does not queue for it.
    DBusConnection* raw = dbus_connection_open_private(mDaemon.address().c_str(), nullptr);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(dbus_bus_register(raw, nullptr));
    // Copied, because the returned text belongs to the connection, which is closed before the test
    // ends.
    std::string const rawName = dbus_bus_get_unique_name(raw);
    // Replacement must be allowed for the registration below to take the name. Without the
    // no-queue flag this peer would wait in line and own the name again after the unregistering,
    // so the last change would not end in an empty owner.
    ASSERT_EQ(
        dbus_bus_request_name(raw, kFollowed, DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr),
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    ASSERT_TRUE(owners.waitFor(1));
    // In these events a is the name, b the old owner and c the new one; an empty string means no
    // owner.
    EXPECT_EQ(owners.at(0).a, kFollowed);
    EXPECT_EQ(owners.at(0).b, "");
    EXPECT_EQ(owners.at(0).c, rawName);

    int hasOwner = 0;
    ASSERT_EQ(VIVIZU_nameHasOwner(mConn, kFollowed, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 1);

    // Our registration replaces it: one change naming both owners.
    VIVIZU_tRegistration registration = nullptr;
    ASSERT_EQ(VIVIZU_registerService(mPeer, kFollowed, nullptr, 0, nullptr, nullptr, &registration), VIVIZU_ERR_OK);
    ASSERT_TRUE(owners.waitFor(2));
    EXPECT_EQ(owners.at(1).b, rawName);
    // The peer's unique name is not known here, so it is only told apart from none and from the
    // raw one. The next change must then give it as the old owner.
    EXPECT_NE(owners.at(1).c, "");
    EXPECT_NE(owners.at(1).c, rawName);

    ASSERT_EQ(VIVIZU_unregisterService(registration), VIVIZU_ERR_OK);
    ASSERT_TRUE(owners.waitFor(3));
    EXPECT_EQ(owners.at(2).b, owners.at(1).c);
    EXPECT_EQ(owners.at(2).c, "");
    // A private libdbus connection has to be closed explicitly before its last reference is
    // dropped.
    dbus_connection_close(raw);
    dbus_connection_unref(raw);

    // The subscription without a name saw the same changes of the followed name among those
    // of other names. It is offered each signal after or before the other subscription, so
    // its own record of them is waited for.
    auto changesOf = [](Events& events, char const* name) {
        std::vector<std::pair<std::string, std::string>> changes;
        for (Event const& e : events.all()) {
            if (e.a == name) {
                changes.emplace_back(e.b, e.c);
            }
        }
        return changes;
    };
    // At least three changes are expected: taken, replaced and given up. Comparing earlier could
    // find the second record still incomplete.
    ASSERT_TRUE(testsupport::eventually([&] { return changesOf(everyName, kFollowed).size() >= 3; }));
    EXPECT_EQ(changesOf(everyName, kFollowed), changesOf(owners, kFollowed));

    Events answer;
    // The lambda captures nothing, so that it converts to a plain function pointer; the Events
    // object travels as the user data instead.
    ASSERT_EQ(VIVIZU_asyncNameHasOwner(
                  mConn, kFollowed,
                  [](VIVIZU_tCallbackStatus const* s, char const* name, int has, void* events) {
                      Event e{"has", s->errCode, str(name), "", ""};
                      e.number = has;
                      static_cast<Events*>(events)->add(e);
                  },
                  &answer),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(answer.waitFor(1));
    EXPECT_EQ(answer.at(0).a, kFollowed);
    EXPECT_EQ(answer.at(0).number, 0);
}

TEST_F(SignalTest, SharedConnectionIsCountedAndEndsWithItsLastClose)
{
    constexpr char const* kShared = "com.kestro.service.Test.Shared";
    VIVIZU_tConnection again = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &again), VIVIZU_ERR_OK);
    // The same handle comes back and the connection now has two users, so it takes two closes to
    // end it.
    EXPECT_EQ(again, mConn);
    // Opened now because the shared connection can no longer answer once it has ended.
    VIVIZU_tConnection priv = openPeer();
    EXPECT_NE(priv, mConn);
    EXPECT_NE(priv, mPeer);

    VIVIZU_tRegistration registration = nullptr;
    ASSERT_EQ(VIVIZU_registerService(mConn, kShared, nullptr, 0, nullptr, nullptr, &registration), VIVIZU_ERR_OK);

    EXPECT_EQ(VIVIZU_closeConnection(mConn), VIVIZU_ERR_OK);
    int hasOwner = 0;
    // After the first of the two closes the connection still works and its service keeps the name.
    ASSERT_EQ(VIVIZU_nameHasOwner(mConn, kShared, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 1);

    EXPECT_EQ(VIVIZU_closeConnection(mConn), VIVIZU_ERR_OK);
    EXPECT_EQ(VIVIZU_nameHasOwner(mConn, kShared, &hasOwner), VIVIZU_ERR_NOT_CONNECTED);
    // Asked through the private connection, which the closes did not touch: the bus has released
    // the name along with the connection that owned it.
    ASSERT_EQ(VIVIZU_nameHasOwner(priv, kShared, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 0);
    // The registration went with its connection, so its handle is no longer found.
    EXPECT_EQ(VIVIZU_emit(registration, "gone", "{}"), VIVIZU_ERR_NOT_FOUND);
}

TEST_F(SignalTest, UnknownBusTypeIsRefused)
{
    // Starts as its own address, merely to be non-null; the null found afterwards then proves that
    // the failing call cleared it.
    VIVIZU_tConnection connection = &connection;
    EXPECT_EQ(VIVIZU_getConnection(static_cast<VIVIZU_tConnType>(3), 0, &connection), VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(connection, nullptr);
    Events done;
    // The asynchronous form accepts the request and reports the bad type through the callback,
    // with a text for it.
    ASSERT_EQ(VIVIZU_asyncGetConnection(static_cast<VIVIZU_tConnType>(3), 0, &onHandle, &done), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(done.at(0).a, "(null)");
    EXPECT_EQ(done.at(0).b, "Unknown connection type");
}

TEST_F(SignalTest, ConnectionByAddressWorksAndABadAddressFails)
{
    VIVIZU_tConnection byAddress = nullptr;
    ASSERT_EQ(VIVIZU_openConnection(mDaemon.address().c_str(), 1, &byAddress), VIVIZU_ERR_OK);
    int hasOwner = 0;
    // Finding the fixture's service shows that the address led to the same bus on which the peer
    // registered it.
    ASSERT_EQ(VIVIZU_nameHasOwner(byAddress, kService, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 1);
    EXPECT_EQ(VIVIZU_closeConnection(byAddress), VIVIZU_ERR_OK);

    VIVIZU_tConnection bad = nullptr;
    // Nothing listens at this path, so connecting fails; the caller gets the general bus error and
    // a null handle.
    EXPECT_EQ(VIVIZU_openConnection("unix:path=/nonexistent/bus", 1, &bad), VIVIZU_ERR_DBUS_ERROR);
    EXPECT_EQ(bad, nullptr);
}

} // namespace
