// Whose "Emit" signals a subscription takes: on a path that names a service, only those
// of the service's current owner, whatever other rules the connection has; on any other
// path, those of every sender.
#include <atomic>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"
#include "tests/vivizu/BusTest.h"
#include "tests/vivizu/ScopedSubscription.h"
#include "vivizu/Connection.h"
#include "vivizu/DBusRef.h"
#include "vivizu/SignalSubscription.h"

using namespace vivizutest;
using testsupport::NamelessClient;

namespace {

constexpr char const* kService = "com.kestro.service.Test.Source";
constexpr char const* kPath = "/com/kestro/service/Test/Source";

// Counts the "Emit" signals of one sender that reach the shared connection and that no
// subscription took (a filter behind the library's own).
struct Reached {
    std::string sender;
    std::atomic<int> count{0};

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* self)
    {
        auto* const reached = static_cast<Reached*>(self);
        char const* const sender = dbus_message_get_sender(message);
        if (dbus_message_is_signal(message, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_SIGNAL_NAME) && sender != nullptr &&
            reached->sender == sender) {
            ++reached->count;
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
};

class SignalSenderTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        mPeer = openPeer();
        ASSERT_EQ(VIVIZU_registerService(mPeer, kService, nullptr, 0, nullptr, nullptr, &mRegistration), VIVIZU_ERR_OK);
        // The libdbus connection behind the library's shared one; it is set when the
        // connection is made and stays while the test holds the handle.
        mShared = dbus_connection_ref(static_cast<vivizu::Connection*>(mConn)->dbus());
        ASSERT_NE(mShared, nullptr);
    }
    void TearDown() override
    {
        if (mFiltering) {
            dbus_connection_remove_filter(mShared, &Reached::filter, &mReached);
        }
        if (mShared != nullptr) {
            dbus_connection_unref(mShared);
        }
        BusTest::TearDown();
    }

    VIVIZU_tSubscription subscribe(char const* path, char const* name, Events& events)
    {
        VIVIZU_tSubscription subscription = nullptr;
        EXPECT_EQ(VIVIZU_subscribe(mConn, path, name, &onSignal, &events, &subscription), VIVIZU_ERR_OK);
        return subscription;
    }

    void countReached(std::string const& sender)
    {
        mReached.sender = sender;
        ASSERT_TRUE(dbus_connection_add_filter(mShared, &Reached::filter, &mReached, nullptr));
        mFiltering = true;
    }

    // The owner's marker comes after everything sent before it: once it is heard,
    // nothing sent earlier is still on its way.
    void awaitMarker()
    {
        Events marker;
        VIVIZU_tSubscription const subscription = subscribe(kPath, "end", marker);
        ASSERT_EQ(VIVIZU_emit(mRegistration, "end", "{}"), VIVIZU_ERR_OK);
        EXPECT_TRUE(marker.waitFor(1));
        EXPECT_EQ(VIVIZU_unsubscribe(subscription), VIVIZU_ERR_OK);
    }

    static std::vector<std::string> data(Events& events)
    {
        std::vector<std::string> all;
        for (Event const& e : events.all()) {
            all.push_back(e.b);
        }
        return all;
    }

    VIVIZU_tConnection mPeer = nullptr;
    VIVIZU_tRegistration mRegistration = nullptr;
    DBusConnection* mShared = nullptr;
    Reached mReached;
    bool mFiltering = false;
};

TEST_F(SignalSenderTest, OnAServicePathOnlyTheOwnerIsHeardElsewhereEverybody)
{
    struct Case {
        char const* path;
        bool names;
    };
    Case const cases[] = {
        {kPath, true},
        // No bus name gives these paths: one element, an element that begins with a digit.
        {"/outside", false},
        {"/com/kestro/9lives", false},
    };
    NamelessClient impostor(mDaemon.address());
    ASSERT_TRUE(impostor.ok());
    countReached(impostor.unique());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        mReached.count = 0;
        Events events;
        VIVIZU_tSubscription const subscription = subscribe(c.path, "level", events);
        ASSERT_TRUE(impostor.emit(c.path, "level", "{\"from\":\"impostor\"}"));
        if (c.names) {
            ASSERT_EQ(VIVIZU_emit(mRegistration, "level", "{\"from\":\"owner\"}"), VIVIZU_ERR_OK);
        }
        awaitMarker();
        if (c.names) {
            EXPECT_EQ(data(events), std::vector<std::string>{"{\"from\":\"owner\"}"});
            // The bus daemon did not even send it.
            EXPECT_EQ(mReached.count.load(), 0);
        } else {
            EXPECT_EQ(data(events), std::vector<std::string>{"{\"from\":\"impostor\"}"});
        }
        EXPECT_EQ(VIVIZU_unsubscribe(subscription), VIVIZU_ERR_OK);
    }
}

TEST_F(SignalSenderTest, EachNewOwnerIsHeardFromItsFirstSignalAndTheFormerOneNoMore)
{
    constexpr char const* kMoving = "com.kestro.service.Test.Moving";
    constexpr char const* kMovingPath = "/com/kestro/service/Test/Moving";
    // Nobody owns the name yet when the subscription is made.
    Events events;
    subscribe(kMovingPath, "level", events);

    NamelessClient first(mDaemon.address());
    ASSERT_TRUE(first.take(kMoving));
    ASSERT_TRUE(first.emit(kMovingPath, "level", "first 1"));
    ASSERT_TRUE(events.waitFor(1));

    // A restarted peer: a new owner replaces the first, which goes on emitting.
    VIVIZU_tRegistration second = nullptr;
    ASSERT_EQ(VIVIZU_registerService(mPeer, kMoving, nullptr, 0, nullptr, nullptr, &second), VIVIZU_ERR_OK);
    ASSERT_TRUE(first.emit(kMovingPath, "level", "first 2"));
    ASSERT_EQ(VIVIZU_emit(second, "level", "second 1"), VIVIZU_ERR_OK);
    ASSERT_TRUE(events.waitFor(2));
    awaitMarker();
    EXPECT_EQ(data(events), (std::vector<std::string>{"first 1", "second 1"}));

    // Once the name has gone, nobody is heard on its path.
    ASSERT_EQ(VIVIZU_unregisterService(second), VIVIZU_ERR_OK);
    ASSERT_TRUE(first.emit(kMovingPath, "level", "first 3"));
    awaitMarker();
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(SignalSenderTest, AnotherRuleOfTheConnectionLetsNoImpostorThrough)
{
    NamelessClient impostor(mDaemon.address());
    ASSERT_TRUE(impostor.ok());
    countReached(impostor.unique());
    // A rule that takes every "Emit" of the bus onto the same connection.
    std::string const broad = std::string("type='signal',interface='") + VIVIZU_INTERFACE_NAME + "'";
    dbus_bus_add_match(mShared, broad.c_str(), nullptr);
    dbus_connection_flush(mShared);
    // Made after the rule on the same connection: the rule is in place once this is.
    Events events;
    subscribe(kPath, "level", events);

    ASSERT_TRUE(impostor.emit(kPath, "level", "{\"from\":\"impostor\"}"));
    ASSERT_EQ(VIVIZU_emit(mRegistration, "level", "{\"from\":\"owner\"}"), VIVIZU_ERR_OK);
    awaitMarker();
    EXPECT_EQ(data(events), std::vector<std::string>{"{\"from\":\"owner\"}"});
    // It did reach the connection, through the other rule.
    EXPECT_EQ(mReached.count.load(), 1);
}

TEST_F(SignalSenderTest, OwnerChangesAreHeardOnlyFromTheBusDaemon)
{
    constexpr char const* kFaked = "com.kestro.service.Test.Faked";
    constexpr char const* kFollowed = "com.kestro.service.Test.Followed";
    // A rule that takes every signal of the bus interface onto the same connection,
    // so that only the check on delivery stands between a fake and the handlers.
    dbus_bus_add_match(mShared, "type='signal',interface='org.freedesktop.DBus'", nullptr);
    dbus_connection_flush(mShared);
    Events faked, everyName;
    // Both subscriptions end before the events they write into go.
    ScopedSubscription fakedOnly, every;
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(mConn, kFaked, &onOwner, &faked, &fakedOnly.handle), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(mConn, nullptr, &onOwner, &everyName, &every.handle), VIVIZU_ERR_OK);

    NamelessClient impostor(mDaemon.address());
    ASSERT_TRUE(impostor.ok());
    ASSERT_TRUE(impostor.queueOwnerChange(kFaked, "", impostor.unique().c_str()));
    ASSERT_TRUE(impostor.roundTrip());
    // A real change routed after the fake one: once it is heard, the fake one had come too.
    NamelessClient owner(mDaemon.address());
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.take(kFollowed));
    ASSERT_TRUE(testsupport::eventually([&] {
        for (Event const& e : everyName.all()) {
            if (e.a == kFollowed && e.c == owner.unique()) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(faked.size(), 0u);
    for (Event const& e : everyName.all()) {
        EXPECT_NE(e.a, kFaked);
    }
}

// Messages as the bus daemon hands them over, offered to a subscription directly: what
// comes before its question for the owner is answered, and who may say the owner changed.
vivizu::DBusMessagePtr emitFrom(char const* sender, char const* data)
{
    vivizu::DBusMessagePtr message(dbus_message_new_signal(kPath, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_SIGNAL_NAME));
    char const* name = "level";
    dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
    dbus_message_set_sender(message.get(), sender);
    return message;
}

vivizu::DBusMessagePtr ownerChange(char const* sender, char const* oldOwner, char const* newOwner)
{
    vivizu::DBusMessagePtr message(
        dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"));
    char const* name = kService;
    dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                             &newOwner, DBUS_TYPE_INVALID);
    dbus_message_set_sender(message.get(), sender);
    return message;
}

TEST(SignalSenderOwner, EarlySignalsWaitForTheOwnerAndOnlyTheBusDaemonNamesIt)
{
    Events events;
    vivizu::VivIzuSubscription subscription(nullptr, kPath, "level", &onSignal, &events);
    auto offer = [&](vivizu::DBusMessagePtr const& message) {
        (void)subscription.dispatchIfMatch(message.get(), ~uint64_t{0});
    };
    auto all = [&] {
        std::vector<std::string> data;
        for (Event const& e : events.all()) {
            data.push_back(e.b);
        }
        return data;
    };
    // The owner is not known yet: nothing is handed on.
    offer(emitFrom(":1.5", "owner before"));
    offer(emitFrom(":1.9", "impostor before"));
    // A change that anybody but the bus daemon tells is none.
    offer(ownerChange(":1.9", ":1.5", ":1.9"));
    EXPECT_EQ(events.size(), 0u);
    // The bus daemon's: what the owner of the time sent is handed on, in order.
    offer(ownerChange("org.freedesktop.DBus", ":1.5", ":1.7"));
    EXPECT_EQ(all(), std::vector<std::string>{"owner before"});
    offer(emitFrom(":1.5", "former owner"));
    offer(emitFrom(":1.7", "owner"));
    offer(ownerChange(":1.9", ":1.7", ":1.9"));
    offer(emitFrom(":1.9", "impostor"));
    EXPECT_EQ(all(), (std::vector<std::string>{"owner before", "owner"}));
}

TEST(SignalSenderOwner, EarlySignalsAreBoundedNewestKept)
{
    Events events;
    vivizu::VivIzuSubscription subscription(nullptr, kPath, "level", &onSignal, &events);
    for (int i = 0; i < 100; ++i) {
        (void)subscription.dispatchIfMatch(emitFrom(":1.5", std::to_string(i).c_str()).get(), ~uint64_t{0});
    }
    (void)subscription.dispatchIfMatch(ownerChange("org.freedesktop.DBus", ":1.5", "").get(), ~uint64_t{0});
    ASSERT_EQ(events.size(), 64u);
    EXPECT_EQ(events.at(0).b, "36");
    EXPECT_EQ(events.at(63).b, "99");
}

} // namespace
