/*
 * Checks how a service client follows the owner of a bus name through a connection holder. A peer
 * connection takes and gives up the name, and the client's recorded events and its subscribed()
 * and connected() answers are compared after the steps. A report made while the client connects is
 * in place when the call returns, while later ones come from another thread and have to be waited
 * for. The last cases cover disconnecting, deletion through the base and a call interface that is
 * already shut down.
 */
#include "vivizu/classes/CVIVIZUClient.h"

#include <type_traits>

#include "tests/vivizu/classes/ServiceClassesTest.h"

using classestest::HolderTest;
using classestest::RawOwner;
using classestest::RecordingClient;

namespace {

// The peer takes the name through its own connection; the handle is what gives it up again.
VIVIZU_tRegistration ownName(VIVIZU_tConnection peer, const char* name)
{
    // Stays null if the registration fails; the EXPECT does not stop the test, so callers that
    // depend on the name assert on the result.
    VIVIZU_tRegistration registration = nullptr;
    EXPECT_EQ(VIVIZU_registerService(peer, name, nullptr, 0, classestest::ignoreRequests, nullptr, &registration),
              VIVIZU_ERR_OK);
    return registration;
}

TEST_F(HolderTest, PeerPresentAtConnectionIsReportedOnTheConnectingThread)
{
    RecordingClient client("TKPFollowingSlave", "AMFM");
    VIVIZU_tConnection const peer = openPeer();
    ASSERT_NE(ownName(peer, client.mBusName.c_str()), nullptr);

    // The name is owned before the client subscribes, so no change of owner will announce it;
    // connecting has to find the present owner itself.
    mHolder->add(client);
    ASSERT_TRUE(client.subscribed());
    // No wait before this check: the report must have been recorded by the time add() returned.
    ASSERT_EQ(client.events.size(), 1U);
    EXPECT_EQ(client.events.at(0).kind, "connected");
    // 1 for a report on the connecting thread; the dispatcher case below expects 0.
    EXPECT_EQ(client.events.at(0).number, 1);
    EXPECT_TRUE(client.connected());
}

TEST_F(HolderTest, PeerComingAndGoingIsReportedFromTheDispatcherThread)
{
    RecordingClient client("TKPFollowingSlave", "AMFM");
    mHolder->add(client);
    ASSERT_TRUE(client.subscribed());
    EXPECT_EQ(client.events.size(), 0U);
    EXPECT_FALSE(client.connected());

    VIVIZU_tConnection const peer = openPeer();
    VIVIZU_tRegistration const registration = ownName(peer, client.mBusName.c_str());
    ASSERT_TRUE(client.events.waitFor(1));
    EXPECT_EQ(client.events.at(0).kind, "connected");
    EXPECT_EQ(client.events.at(0).number, 0);
    EXPECT_TRUE(client.connected());

    ASSERT_EQ(VIVIZU_unregisterService(registration), VIVIZU_ERR_OK);
    ASSERT_TRUE(client.events.waitFor(2));
    EXPECT_EQ(client.events.at(1).kind, "disconnected");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.events.size(), 2U);
}

TEST_F(HolderTest, ChangeOfOwnerIsReportedAsALossOnly)
{
    RecordingClient client("TKPAudioControl", "Mixer");
    RawOwner first(mDaemon.address());
    // Without DBUS_NAME_FLAG_ALLOW_REPLACEMENT the bus would refuse the second owner's request to
    // replace this one, and there would be no direct change from owner to owner.
    ASSERT_EQ(first.requestName(client.mBusName.c_str(), DBUS_NAME_FLAG_ALLOW_REPLACEMENT),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    mHolder->add(client);
    ASSERT_EQ(client.events.size(), 1U);
    EXPECT_TRUE(client.connected());

    // The second owner replaces the first: one change naming both owners.
    RawOwner second(mDaemon.address());
    ASSERT_EQ(second.requestName(client.mBusName.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    ASSERT_TRUE(client.events.waitFor(2));
    EXPECT_EQ(client.events.at(1).kind, "disconnected");
    EXPECT_FALSE(client.connected());

    // The second owner lets go: one more loss, so any report of the hand-over is in already.
    ASSERT_EQ(second.releaseName(client.mBusName.c_str()), DBUS_RELEASE_NAME_REPLY_RELEASED);
    ASSERT_TRUE(client.events.waitFor(3));
    EXPECT_EQ(client.events.at(2).kind, "disconnected");
    // The whole record is connected, disconnected, disconnected: an owner that replaces another is
    // not reported as a new connection.
    EXPECT_EQ(client.events.size(), 3U);
}

TEST_F(HolderTest, DisconnectedClientHearsNothingMoreAndKeepsItsState)
{
    RecordingClient client("TKPFollowingSlave", "AMFM");
    VIVIZU_tConnection const peer = openPeer();
    VIVIZU_tRegistration const registration = ownName(peer, client.mBusName.c_str());
    mHolder->add(client);
    ASSERT_TRUE(client.connected());

    client.disconnectClient();
    EXPECT_FALSE(client.subscribed());
    // The last known state is kept once the client stops following the name, and the loss caused
    // next does not alter it.
    EXPECT_TRUE(client.connected());
    ASSERT_EQ(VIVIZU_unregisterService(registration), VIVIZU_ERR_OK);
    // A second follower of the name shows when the change has been delivered.
    vivizutest::Events witness;
    VIVIZU_tSubscription subscription = nullptr;
    // Subscribed before the name is taken again, so the witness cannot miss that change.
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(peer, client.mBusName.c_str(), vivizutest::onOwner, &witness, &subscription),
              VIVIZU_ERR_OK);
    ASSERT_NE(ownName(peer, client.mBusName.c_str()), nullptr);
    ASSERT_TRUE(witness.waitFor(1));
    EXPECT_EQ(client.events.size(), 1U);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(errorLines("CVIVIZUClient").empty());
}

TEST_F(HolderTest, ClientsAreDeletedThroughTheBase)
{
    static_assert(std::has_virtual_destructor<CVIVIZUClient>::value, "clients are deleted through the base");
    std::unique_ptr<CVIVIZUClient> client(new RecordingClient("TKPFollowingSlave", "AMFM"));
    client->connectClient(*mHolder);
    // Without a live subscription the deletion below would prove nothing.
    ASSERT_TRUE(static_cast<RecordingClient&>(*client).subscribed());
    client.reset();
    // The subscription went with it: a later owner reaches nobody.
    VIVIZU_tConnection const peer = openPeer();
    ASSERT_NE(ownName(peer, "com.kestro.service.TKPFollowingSlave.AMFM"), nullptr);
    EXPECT_TRUE(errorLines("CVIVIZUClient").empty());
}

TEST_F(HolderTest, FailuresOfTheCallInterfaceAreLoggedAndLeaveTheClientUnconnected)
{
    RecordingClient early("TKPFollowingSlave", "Early");
    early.connectClient(*mHolder);
    ASSERT_TRUE(early.subscribed());

    // The early client holds a subscription from before the shutdown and the late one asks for its
    // own after it, which gives one failure on dropping and one on subscribing.
    VIVIZU_shutdown();
    RecordingClient late("TKPFollowingSlave", "Late");
    late.connectClient(*mHolder);
    EXPECT_FALSE(late.subscribed());
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.events.size(), 0U);
    EXPECT_EQ(errorLines("VIVIZU_subscribeOwnerChanged"),
              std::vector<std::string>{
                  "CVIVIZUClient: VIVIZU_subscribeOwnerChanged FAILED (com.kestro.service.TKPFollowingSlave.Late)"});
    EXPECT_TRUE(errorLines("VIVIZU_nameHasOwner").empty());

    // The subscription that cannot be dropped any more is forgotten all the same.
    early.disconnectClient();
    EXPECT_FALSE(early.subscribed());
    // Nothing is left to drop, so the log holds one line for the two calls.
    early.disconnectClient();
    EXPECT_EQ(errorLines("VIVIZU_unsubscribe"),
              std::vector<std::string>{
                  "CVIVIZUClient: VIVIZU_unsubscribe FAILED (com.kestro.service.TKPFollowingSlave.Early)"});
}
} // namespace
