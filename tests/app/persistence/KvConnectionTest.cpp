// The key/value client on the process's shared session-bus connection: removing the client
// gives back its own service and its hold on the connection, and nothing more; the
// connection and the other services on it stay with their owner. A call still running on
// another thread keeps the client until it is done.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/app/persistence/KvTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeadUnitClient.h"
#include "xrb/interfaces/TKPTunerStation.h"

namespace {

char const* const kOtherName = "com.kestro.service.KvConnectionTest";
char const* const kOtherPath = "/com/kestro/service/KvConnectionTest";
char const* const kPong = R"({"pong":true})";

void answerPong(void* context, char const*, char const*, int, void*)
{
    (void)VIVIZU_asyncReturnResult(context, kPong, nullptr, nullptr);
    VIVIZU_freeReqContext(context);
}

// A head unit's view of the bus, on the tests' one head-unit client.
class Outside {
public:
    explicit Outside(std::string const& address) { (void)mClient.connect(address); }

    bool ok() const { return mClient.connected(); }

    bool hasOwner(char const* name) { return mClient.hasOwner(name); }

    // One "ping" of the service at name (its object at path), waited for at most five
    // seconds: the result text, or the error name.
    std::string invoke(char const* name, char const* path)
    {
        EXPECT_EQ(testsupport::HeadUnitClient::pathOf(name), path);
        testsupport::HeadUnitClient::Answer const answer = mClient.invoke(name, "ping", "{}", 5000);
        return answer.answered ? answer.result : answer.errorName;
    }

private:
    testsupport::HeadUnitClient mClient;
};

// The client removed and made again, twice, while the owner's own service on the same
// connection keeps answering; the owner then takes its service down and ends the
// connection in the fixture, with nothing left over.
TEST_F(KvStoreTest, RemovingTheClientLeavesTheSharedConnectionToItsOwner)
{
    VIVIZU_tConnection shared = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &shared), VIVIZU_ERR_OK);
    VIVIZU_tRegistration other = nullptr;
    ASSERT_EQ(VIVIZU_registerService(shared, kOtherName, kOtherPath, 0, answerPong, nullptr, &other), VIVIZU_ERR_OK);
    Outside outside(mDaemon.address());
    ASSERT_TRUE(outside.ok());
    ASSERT_TRUE(outside.hasOwner(DABPersistency::OWN_SERVICE_NAME));
    ASSERT_TRUE(mPeers.ok(R"(answer kv read {"res":true})"));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        DABPersistency::removeInstance();
        EXPECT_FALSE(outside.hasOwner(DABPersistency::OWN_SERVICE_NAME));
        EXPECT_EQ(outside.invoke(kOtherName, kOtherPath), kPong);

        // A new client works on the same connection.
        mClient = DABPersistency::getInstance();
        ASSERT_NE(mClient, nullptr);
        EXPECT_TRUE(outside.hasOwner(DABPersistency::OWN_SERVICE_NAME));
        size_t const reads = received("read").size();
        EXPECT_EQ(mClient->readDab2dabLinkingSwitch(), 0);
        EXPECT_EQ(received("read").size(), reads + 1);
        EXPECT_EQ(outside.invoke(kOtherName, kOtherPath), kPong);
    }

    EXPECT_EQ(VIVIZU_unregisterService(other), VIVIZU_ERR_OK);
    EXPECT_FALSE(outside.hasOwner(kOtherName));
    EXPECT_EQ(VIVIZU_closeConnection(shared), VIVIZU_ERR_OK);
}

// The station engine's timer thread may be writing a preset while its bridge removes the
// client: the removal waits for the write, which ends with the store's answer.
TEST_F(KvStoreTest, RemovalWaitsForACallInFlight)
{
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    std::future<unsigned int> write = std::async(
        std::launch::async, [client = mClient] { return client->writePreset(0, 3, TKPTunerStation::Station()); });
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    std::future<void> removal = std::async(std::launch::async, [] { DABPersistency::removeInstance(); });
    // The removal has begun: later callers find no client.
    (void)testsupport::eventually([] { return DABPersistency::instance == nullptr; }, 10000, 1);
    ASSERT_EQ(DABPersistency::instance, nullptr);
    mClient = nullptr;
    EXPECT_EQ(mPeers.command("release kv write"), "ok 1");
    EXPECT_EQ(write.get(), 0U);
    removal.get();
    Outside outside(mDaemon.address());
    ASSERT_TRUE(outside.ok());
    EXPECT_FALSE(outside.hasOwner(DABPersistency::OWN_SERVICE_NAME));
}

} // namespace
