// Shared pieces of the service base-class tests: the holder started on a private daemon,
// an echo service, a client that records its reports, and small bus helpers.
#pragma once

#include <atomic>
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/SlogCapture.h"
#include "tests/vivizu/BusTest.h"
#include "vivizu/classes/CVIVIZUClient.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/CVIVIZUService.h"

namespace classestest {

// Asks the daemon through an outside client.
inline bool nameHasOwner(const std::string& address, const std::string& name)
{
    testsupport::ToolResult const r = testsupport::DBusDaemon::run(
        {"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.find("true") != std::string::npos;
}

// The request handler of a peer that only holds a name.
inline void ignoreRequests(void*, const char*, const char*, int, void*) {}

// Answers every call at once with its own parameters.
class EchoService : public CVIVIZUService {
public:
    EchoService(const char* interfaceName, const char* roleName) : CVIVIZUService(interfaceName, roleName) {}
    ~EchoService() override { unregisterService(); }
    using CVIVIZUService::mBusName;
    using CVIVIZUService::mObjectPath;
    using CVIVIZUService::mRegistration;

protected:
    void onRequest(void* requestContext, const char* /*method*/, const char* parameters, int noReplyExpected) override
    {
        mReqContext = requestContext;
        mReplyExpected = noReplyExpected == 0;
        if (mReplyExpected) {
            (void)VIVIZU_asyncReturnResult(mReqContext, parameters, nullptr, nullptr);
        }
        VIVIZU_freeReqContext(mReqContext);
        mReqContext = nullptr;
    }
};

// Records each report, and on which thread it came.
class RecordingClient : public CVIVIZUClient {
public:
    RecordingClient(const char* interfaceName, const char* roleName) : CVIVIZUClient(interfaceName, roleName) {}
    ~RecordingClient() override { disconnectClient(); }
    using CVIVIZUClient::mBusName;
    bool connected() const { return mConnected; }
    bool subscribed() const { return mOwnerSubscription != nullptr; }

    vivizutest::Events events;

protected:
    void componentConnected() override { report("connected"); }
    void componentDisconnected() override { report("disconnected"); }

private:
    void report(const char* kind)
    {
        vivizutest::Event e = vivizutest::note(kind);
        e.number = pthread_equal(pthread_self(), mCreator) ? 1 : 0;
        events.add(e);
    }
    pthread_t mCreator = pthread_self();
};

// The holder of the process on a private daemon; the system log is captured.
class HolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDaemon.ok());
        mHolder = CVIVIZUConnection::getInstance();
        ASSERT_NE(mHolder, nullptr);
    }
    void TearDown() override { VIVIZU_shutdown(); }

    // A private connection of our own that plays the peer.
    VIVIZU_tConnection openPeer()
    {
        VIVIZU_tConnection peer = nullptr;
        EXPECT_EQ(VIVIZU_openConnection(mDaemon.address().c_str(), 1, &peer), VIVIZU_ERR_OK);
        return peer;
    }

    bool nameHasOwner(const std::string& name) { return classestest::nameHasOwner(mDaemon.address(), name); }

    // The lines our classes logged as errors of module 0.
    std::vector<std::string> errorLines(const std::string& fragment)
    {
        std::vector<std::string> texts;
        for (testsupport::SlogLine const& l : mSlog.linesWith(fragment)) {
            if (l.code == 10000 && l.severity == 2) {
                texts.push_back(l.text.substr(l.text.find(": ") + 2));
            }
        }
        return texts;
    }

    testsupport::SlogCapture mSlog;
    testsupport::DBusDaemon mDaemon;
    CVIVIZUConnection* mHolder = nullptr;
};

// A plain libdbus connection of the test thread owning a name, handing it over on request.
class RawOwner {
public:
    explicit RawOwner(const std::string& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        if (mConnection != nullptr && !dbus_bus_register(mConnection, nullptr)) {
            close();
        }
    }
    ~RawOwner() { close(); }
    RawOwner(const RawOwner&) = delete;
    RawOwner& operator=(const RawOwner&) = delete;

    // DBUS_REQUEST_NAME_REPLY_* or -1.
    int requestName(const std::string& name, unsigned int flags)
    {
        return mConnection != nullptr ? dbus_bus_request_name(mConnection, name.c_str(), flags, nullptr) : -1;
    }
    int releaseName(const std::string& name)
    {
        return mConnection != nullptr ? dbus_bus_release_name(mConnection, name.c_str(), nullptr) : -1;
    }
    void close()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
            mConnection = nullptr;
        }
    }

private:
    DBusConnection* mConnection = nullptr;
};

} // namespace classestest
