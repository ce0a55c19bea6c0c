/*
 * Checks the process-wide connection holder: that threads racing for it get the same one, that
 * starting it again changes nothing, and that services and clients added before a connection
 * exists are taken up by start(). The holder finds the bus through the session address in the
 * environment, which the last test points at a path of its own making. Two of the tests work
 * without the common fixture and so end with VIVIZU_shutdown() themselves.
 */
#include "vivizu/classes/CVIVIZUConnection.h"

#include <algorithm>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/vivizu/classes/ServiceClassesTest.h"

using classestest::EchoService;
using classestest::HolderTest;
using classestest::RecordingClient;

namespace {

TEST(CVIVIZUConnection, OneHolderForEveryThread)
{
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    std::vector<CVIVIZUConnection*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value and the vector keeps its size, so the threads write to
        // separate elements and need no lock.
        threads.emplace_back([&seen, i] { seen[i] = CVIVIZUConnection::getInstance(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (CVIVIZUConnection* holder : seen) {
        EXPECT_EQ(holder, seen[0]);
    }
    // The holder was connected when it was first fetched, so start() has nothing to do; in the
    // last test the first start() connects and returns VIVIZU_ERR_OK, the second gives this value
    // again.
    EXPECT_EQ(seen[0]->start(), 0xFFFFFFFFU);
    VIVIZU_shutdown();
}

TEST_F(HolderTest, StartingAgainRegistersNothingAgain)
{
    EchoService service("TKPTunerStation", "DAB");
    mHolder->add(service);
    VIVIZU_tRegistration const registration = service.mRegistration;
    ASSERT_NE(registration, nullptr);
    // Attached after the service was added, so the RequestName of that first registration is not
    // in its record and one found there would come from the second start().
    vivizutest::BusMonitor monitor(mDaemon.address());
    ASSERT_TRUE(monitor.ok());

    EXPECT_EQ(mHolder->start(), 0xFFFFFFFFU);
    EXPECT_EQ(service.mRegistration, registration);
    // A call of our own marks the point up to which the monitor has seen everything.
    VIVIZU_tConnection const peer = openPeer();
    int owned = 0;
    ASSERT_EQ(VIVIZU_nameHasOwner(peer, service.mBusName.c_str(), &owned), VIVIZU_ERR_OK);
    EXPECT_EQ(owned, 1);
    ASSERT_TRUE(monitor.readUntil([](auto const& seen) {
        return std::any_of(seen.begin(), seen.end(), [](auto const& s) { return s.member == "NameHasOwner"; });
    }));
    for (vivizutest::BusMonitor::Seen const& s : monitor.seen()) {
        EXPECT_NE(s.member, "RequestName");
    }
}

// The connection comes after the services and clients: the daemon is reached through a
// path that exists only once the test creates it.
TEST(CVIVIZUConnection, WhatIsAddedBeforeTheConnectionIsRegisteredByStart)
{
    testsupport::SlogCapture slog;
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    std::string const& address = daemon.address();
    ASSERT_EQ(address.rfind("unix:path=", 0), 0U) << address;
    // Cuts the path out of the address: in "unix:path=/tmp/bus,guid=1" the comma is at 18, so 8
    // characters from position 10 give "/tmp/bus". With no comma the length becomes huge and
    // substr runs to the end.
    std::string const socket = address.substr(10, address.find(',') - 10);
    std::string const later = daemon.directory() + "/later";
    // Must be set before the holder is fetched, so that its first attempt meets a path that does
    // not exist yet.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + later).c_str(), 1);

    CVIVIZUConnection* const holder = CVIVIZUConnection::getInstance();
    ASSERT_NE(holder, nullptr);
    {
        VIVIZU_tConnection peer = nullptr;
        // The peer uses the real address and is therefore connected while the holder is not.
        ASSERT_EQ(VIVIZU_openConnection(address.c_str(), 1, &peer), VIVIZU_ERR_OK);
        RecordingClient client("TKPFollowingSlave", "AMFM");
        VIVIZU_tRegistration peerName = nullptr;
        ASSERT_EQ(VIVIZU_registerService(peer, client.mBusName.c_str(), nullptr, 0, classestest::ignoreRequests,
                                         nullptr, &peerName),
                  VIVIZU_ERR_OK);

        EchoService before("TKPTunerStation", "DAB");
        holder->add(before);
        holder->add(client);
        EXPECT_EQ(before.mRegistration, nullptr);
        EXPECT_FALSE(classestest::nameHasOwner(address, before.mBusName.c_str()));
        EXPECT_FALSE(client.subscribed());
        EXPECT_EQ(client.events.size(), 0U);

        // Only now does the holder's address lead to the daemon's socket.
        ASSERT_EQ(symlink(socket.c_str(), later.c_str()), 0);
        EXPECT_EQ(holder->start(), VIVIZU_ERR_OK);
        EXPECT_TRUE(classestest::nameHasOwner(address, before.mBusName.c_str()));
        EXPECT_TRUE(client.subscribed());
        ASSERT_EQ(client.events.size(), 1U);
        EXPECT_EQ(client.events.at(0).kind, "connected");
        EXPECT_EQ(holder->start(), 0xFFFFFFFFU);

        // From now on an added service is registered at once, and a removed one goes.
        EchoService after("TKPTunerStation", "FM");
        holder->add(after);
        EXPECT_TRUE(classestest::nameHasOwner(address, after.mBusName.c_str()));
        holder->remove(before);
        EXPECT_FALSE(classestest::nameHasOwner(address, before.mBusName.c_str()));
        EXPECT_EQ(before.mRegistration, nullptr);
        holder->remove(after);
        EXPECT_TRUE(slog.linesWith("CVIVIZU").empty());
    }
    // The services and clients ended with the block above, while the call interface was still up.
    VIVIZU_shutdown();
}

} // namespace
