// Shared pieces of the bus tests: a private daemon with the library started on it,
// a bounded wait for what the dispatcher thread reports, and a bus monitor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <dbus/dbus.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/DBusDaemon.h"
#include "vivizu/vivizu_api.h"

namespace vivizutest {

// One report of a callback or handler, as plain copies.
struct Event {
    // The callbacks below fill an Event by position, as in Event{"status", code, name, message,
    // ""}, so the order of the members must stay as it is.
    std::string kind;
    VIVIZU_tStatus status = 0;
    // Their meaning depends on the kind: error name and message for "status", "handle" and
    // "result", the last with its result in c; name and data for "signal"; name, old and new owner
    // for "owner".
    std::string a, b, c;
    bool hasB = true;
    int number = 0;
    void* handle = nullptr;
};

// For callers that fill in single members afterwards, such as a handler that sets just the handle
// and the status.
inline Event note(std::string kind)
{
    Event e;
    e.kind = std::move(kind);
    return e;
}

// Collects events from the dispatcher thread; the test waits for them with a bound.
class Events {
public:
    void add(Event event)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }
    // Counts all events since the object was made, not those since the last call, and returns at
    // once if enough are there. False means the time ran out, so a short bound also serves as a
    // pause between polls.
    bool waitFor(size_t count, int msec = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is checked under the lock before sleeping and after each wake-up, so an
        // event added before the call is not missed.
        return mChanged.wait_for(lock, std::chrono::milliseconds(msec), [&] { return mEvents.size() >= count; });
    }
    // Returns a copy, which stays valid while the dispatcher thread goes on adding.
    std::vector<Event> all()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mEvents;
    }
    // An index past the end gives a default Event, whose status is 0 like that of a success; its
    // empty kind tells it apart. Wait for the event before reading it.
    Event at(size_t i)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return i < mEvents.size() ? mEvents[i] : Event{};
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mEvents.size();
    }

private:
    // Guards mEvents, which the dispatcher thread writes and the test thread reads.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

// Keeps a null pointer apart from an empty string, so a test can check which of the two the
// library passed.
inline std::string str(char const* text)
{
    return text != nullptr ? std::string(text) : std::string("(null)");
}

// Completion callbacks that record into an Events given as context.
inline void onStatus(VIVIZU_tCallbackStatus const* s, void* events)
{
    // The context is used as a bare pointer, so the Events object must outlive any callback that
    // may still come.
    static_cast<Events*>(events)->add(Event{"status", s->errCode, str(s->errName), str(s->errMsg), ""});
}
inline void onHandle(VIVIZU_tCallbackStatus const* s, void* handle, void* events)
{
    Event e{"handle", s->errCode, str(s->errName), str(s->errMsg), ""};
    // Set by name because handle comes after hasB and number, which the list above leaves at their
    // defaults.
    e.handle = handle;
    static_cast<Events*>(events)->add(e);
}
inline void onResult(VIVIZU_tCallbackStatus const* s, char const* result, void* events)
{
    static_cast<Events*>(events)->add(Event{"result", s->errCode, str(s->errName), str(s->errMsg), str(result)});
}
inline void onSignal(char const* name, char const* data, void* events)
{
    static_cast<Events*>(events)->add(Event{"signal", 0, str(name), str(data), ""});
}
inline void onOwner(char const* name, char const* oldOwner, char const* newOwner, void* events)
{
    static_cast<Events*>(events)->add(Event{"owner", 0, str(name), str(oldOwner), str(newOwner)});
}

// The library running on a private daemon, with the shared session connection.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order counts: the daemon must be up before the library starts on it, and the
        // connection comes from the started library. A failed step skips the rest and the test
        // body.
        ASSERT_TRUE(mDaemon.ok());
        ASSERT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
        // The 0 asks for the shared connection; openPeer() passes 1 for a private one.
        ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConn), VIVIZU_ERR_OK);
        ASSERT_NE(mConn, nullptr);
    }
    // Runs before the members are destroyed, so the library is shut down while the mDaemon object
    // still exists.
    void TearDown() override { VIVIZU_shutdown(); }

    // A second, private connection of our own: the scripted peer.
    VIVIZU_tConnection openPeer()
    {
        VIVIZU_tConnection peer = nullptr;
        // EXPECT_EQ, because the ASSERT macros cannot be used in a function that returns a value.
        // On failure the caller may get null and should check for it.
        EXPECT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 1, &peer), VIVIZU_ERR_OK);
        return peer;
    }

    testsupport::ToolResult tool(std::vector<std::string> argv) { return testsupport::DBusDaemon::run(argv); }

    testsupport::DBusDaemon mDaemon;
    VIVIZU_tConnection mConn = nullptr;
};

// A plain libdbus connection on the test thread that watches every message on the bus.
class BusMonitor {
public:
    // Plain copies of the header fields, since the message is released right after it is read.
    // Fields a message does not have are empty strings.
    struct Seen {
        int type;
        std::string sender, destination, path, interface, member, errorName;
        // A reply carries the serial of its call in replySerial, which is how a test pairs the
        // two.
        dbus_uint32_t serial, replySerial;
    };

    // Does not throw on failure: mOk stays false, and the test has to check ok() before relying on
    // what is seen.
    explicit BusMonitor(std::string const& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        // A connection opened directly by address has not said Hello to the bus yet; registering
        // does that and must come before any other call.
        if (mConnection == nullptr || !dbus_bus_register(mConnection, nullptr)) {
            return;
        }
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
        DBusMessageIter iter, rules;
        dbus_message_iter_init_append(call, &iter);
        // The empty array of match rules asks for every message. The array must be written even
        // so, because the method expects an array of strings followed by a uint32.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &rules);
        dbus_message_iter_close_container(&iter, &rules);
        dbus_uint32_t flags = 0;
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &flags);
        // Blocks for up to five seconds. An error or a timeout gives null, which leaves mOk false.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(mConnection, call, 5000, nullptr);
        dbus_message_unref(call);
        mOk = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
    }
    ~BusMonitor()
    {
        if (mConnection != nullptr) {
            // A private connection must be closed by its owner before the last reference is
            // dropped; libdbus does not do it on unref.
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
        }
    }
    bool ok() const { return mOk; }

    // Reads until done() says so over what was seen, bounded.
    bool readUntil(std::function<bool(std::vector<Seen> const&)> const& done, int msec = 10000)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
        // Asked before anything is read, and over all messages since the monitor was made, so
        // something already seen ends the call at once.
        while (!done(mSeen)) {
            // Waits at most 100 ms per turn, so the deadline is looked at regularly even on a
            // silent bus.
            if (std::chrono::steady_clock::now() >= deadline || !dbus_connection_read_write(mConnection, 100)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return false;
                }
            }
            // Reading just fills the connection's queue; the messages are taken out here, all that
            // are there, before done() is asked again.
            while (DBusMessage* m = dbus_connection_pop_message(mConnection)) {
                auto s = [](char const* t) { return t != nullptr ? std::string(t) : std::string(); };
                mSeen.push_back(Seen{
                    dbus_message_get_type(m), s(dbus_message_get_sender(m)), s(dbus_message_get_destination(m)),
                    s(dbus_message_get_path(m)), s(dbus_message_get_interface(m)), s(dbus_message_get_member(m)),
                    s(dbus_message_get_error_name(m)), dbus_message_get_serial(m), dbus_message_get_reply_serial(m)});
                dbus_message_unref(m);
            }
        }
        return true;
    }
    std::vector<Seen> const& seen() const { return mSeen; }

private:
    DBusConnection* mConnection = nullptr;
    bool mOk = false;
    std::vector<Seen> mSeen;
};

} // namespace vivizutest
