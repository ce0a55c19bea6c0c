// Messages above the bus daemon's message limit: the daemon would drop the sending
// connection for one, so the library never sends such a reply, signal or call. The
// caller of a too-large reply gets an error instead, the sender its status, and the
// connection with its services stays on the bus.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/SlogCapture.h"
#include "tests/vivizu/BusTest.h"
#include "vivizu/MessageLimit.h"

using namespace vivizutest;

namespace {

constexpr char const* kService = "com.kestro.service.Test.Large";
constexpr char const* kPath = "/com/kestro/service/Test/Large";

// One byte more than a message body may carry in the whole message.
std::string const& oversized()
{
    static std::string const text(vivizu::kBusMessageLimit, 'x');
    return text;
}

// "large" answers with a text above the limit, "echo" with its parameters.
void answer(VIVIZU_tRequestContext request, char const* method, char const* parameters, int, void* events)
{
    std::string const m = method;
    static_cast<Events*>(events)->add(note(m));
    VIVIZU_asyncReturnResult(request, m == "large" ? oversized().c_str() : parameters, &onStatus, events);
    VIVIZU_freeReqContext(request);
}

class MessageLimitTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        mPeer = openPeer();
        ASSERT_NE(mPeer, nullptr);
        ASSERT_EQ(VIVIZU_registerService(mPeer, kService, nullptr, 0, &answer, &mServed, &mRegistration),
                  VIVIZU_ERR_OK);
    }

    // The service's connection is still on the bus and answers.
    void expectStillServing()
    {
        int hasOwner = 0;
        ASSERT_EQ(VIVIZU_nameHasOwner(mConn, kService, &hasOwner), VIVIZU_ERR_OK);
        EXPECT_EQ(hasOwner, 1);
        VIVIZU_tResponse* response = nullptr;
        EXPECT_EQ(VIVIZU_invoke(mConn, kService, kPath, "echo", "{\"still\":1}", 10000, &response), VIVIZU_ERR_OK);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(str(response->result), "{\"still\":1}");
        VIVIZU_freeResponse(response);
    }

    testsupport::SlogCapture mSlog;
    VIVIZU_tConnection mPeer = nullptr;
    VIVIZU_tRegistration mRegistration = nullptr;
    Events mServed;
};

TEST_F(MessageLimitTest, TooLargeReplyBecomesAnErrorForTheCallerAndTheServiceStays)
{
    VIVIZU_tResponse* response = nullptr;
    EXPECT_EQ(VIVIZU_invoke(mConn, kService, kPath, "large", "{}", 20000, &response), VIVIZU_ERR_DBUS_ERROR);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(str(response->errName), vivizu::kLimitsExceededError);
    EXPECT_EQ(str(response->result), "(null)");
    VIVIZU_freeResponse(response);

    // The service's own completion says that its reply did not go out.
    ASSERT_TRUE(mServed.waitFor(2));
    EXPECT_EQ(mServed.at(1).kind, "status");
    EXPECT_EQ(mServed.at(1).status, VIVIZU_ERR_CONN_SEND);
    EXPECT_EQ(mSlog.linesWith("exceeds the bus's message limit").size(), 1u);

    expectStillServing();
}

TEST_F(MessageLimitTest, TooLargeSignalAndCallAreRefusedAndTheConnectionStays)
{
    Events emitted;
    ASSERT_EQ(VIVIZU_asyncEmit(mRegistration, "big", oversized().c_str(), &onStatus, &emitted), VIVIZU_ERR_OK);
    ASSERT_TRUE(emitted.waitFor(1));
    EXPECT_EQ(emitted.at(0).status, VIVIZU_ERR_CONN_SEND);

    // A call of ours above the limit fails at once, without waiting for its time-out.
    VIVIZU_tResponse* response = nullptr;
    EXPECT_EQ(VIVIZU_invoke(mPeer, kService, kPath, "echo", oversized().c_str(), 20000, &response),
              VIVIZU_ERR_CONN_SEND);
    VIVIZU_freeResponse(response);
    EXPECT_EQ(mServed.size(), 0u) << "the call reached the service";

    // One just below the limit still goes: the bound is the bus's, not a smaller one.
    Events small;
    std::string const fits(vivizu::kBusMessageLimit - vivizu::kHeaderRoom - 64, 'y');
    ASSERT_EQ(VIVIZU_asyncEmit(mRegistration, "fits", fits.c_str(), &onStatus, &small), VIVIZU_ERR_OK);
    ASSERT_TRUE(small.waitFor(1));
    EXPECT_EQ(small.at(0).status, VIVIZU_ERR_OK);

    expectStillServing();
}

} // namespace
