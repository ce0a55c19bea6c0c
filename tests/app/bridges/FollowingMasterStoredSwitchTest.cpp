// The DAB-FM linking switch kept in the key/value store (dabpeers): read when the master
// links, before its first switch update is compared, and written when a caller sets it.
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#include "app/core/CConfiguration.h"
#include "tests/app/bridges/FollowingMasterAnnouncementBusClient.h"
#include "tests/support/DabPeersProcess.h"

#include <memory>

using namespace bridgetest;

namespace {

const char* const kRole = "FollowingMaster";

class FollowingMasterStoredSwitchTest : public BridgeEnvironment {
protected:
    void startBridge()
    {
        startEnvironment();
        gateway = std::make_unique<CTKPTunerFollowingMasterDBusGateway>(kRole);
        client = std::make_unique<HeadUnit>(daemon.address(), busName("TKPTunerFollowingMaster", kRole));
        ASSERT_TRUE(client->ok());
        ASSERT_TRUE(thread.connection.add(*gateway));
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(client->waitOwner(true));
    }
    void TearDown() override
    {
        stopEnvironment();
        gateway.reset();
        if (peers.pid() > 0) {
            EXPECT_EQ(peers.stop(), 0);
        }
    }

    testsupport::DabPeersProcess peers;
    std::unique_ptr<CTKPTunerFollowingMasterDBusGateway> gateway;
    std::unique_ptr<HeadUnit> client;
};

// The store holds true while the configuration says false: the stored value wins, so the
// master's own true is taken as it is and nothing is sent back.
TEST_F(FollowingMasterStoredSwitchTest, StoredSwitchIsReadBeforeTheMastersFirstUpdate)
{
    ASSERT_TRUE(daemon.ok());
    ASSERT_TRUE(peers.start(testsupport::dabPeersExecutable(), "kv"));
    ASSERT_TRUE(peers.ok("kv-set dab2fmLinkingSwitch true"));
    getDabSvcConfiguration().setDab2fmLinkingSwitch(false);
    startBridge();
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":true}"))
        << ::testing::PrintToString(client->signals());
    EXPECT_TRUE(getDabSvcConfiguration().getDab2fmLinkingSwitch());
    const auto reads = peers.calls("kv", "read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].parameters, "{\"key\":\"dab2fmLinkingSwitch\"}");
    // A marker request: the master got nothing from the bridge before it.
    EXPECT_EQ(client->call("requestSetCodingFlags", "{\"flags\":1}", 250), std::nullopt);
    ASSERT_TRUE(dabsim.waitReceived("\"id\":\"requestSetCodingFlags\"")) << dabsim.receivedLog();
    EXPECT_EQ(dabsim.receivedLog().find("requestSetFollowingSwitch"), std::string::npos) << dabsim.receivedLog();

    // A caller turns it off: configuration, master and store follow.
    ASSERT_TRUE(peers.ok("clear"));
    EXPECT_EQ(client->call("requestSetFollowingSwitch", "{\"enable\":false}"), std::string("{}"));
    ASSERT_TRUE(peers.awaitCalls("kv", "write", 1));
    EXPECT_EQ(peers.calls("kv", "write")[0].parameters, "{\"dab2fmLinkingSwitch\":false}");
    EXPECT_NE(peers.command("kv-get dab2fmLinkingSwitch").find("false"), std::string::npos);
    EXPECT_FALSE(getDabSvcConfiguration().getDab2fmLinkingSwitch());
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":false}"));
}

// Without a store the configured switch stays as it was and the master is set to it.
TEST_F(FollowingMasterStoredSwitchTest, WithoutAStoreTheConfiguredSwitchHolds)
{
    getDabSvcConfiguration().setDab2fmLinkingSwitch(false);
    startBridge();
    EXPECT_TRUE(dabsim.waitReceived("\"args\":[false]")) << dabsim.receivedLog();
    EXPECT_TRUE(client->waitSignal("followingSwitch", "{\"followingSwitch\":false}"));
    EXPECT_FALSE(getDabSvcConfiguration().getDab2fmLinkingSwitch());
}

} // namespace
