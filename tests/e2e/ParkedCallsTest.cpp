// Calls parked in radiomux while the device holds its answers back: engineering-parameter
// reads of the following master wait up to their bound, a read beyond it is answered
// "interrupted" at once and never reaches the device, the device's answers reach every
// waiting read, and when the device dies every read still waiting is answered.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/ServiceCaller.h"

#include <csignal>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::ServiceCaller;

namespace {

char const* const kInterrupted = R"({"code":1,"description":"Request was interrupted by another request"})";
char const* const kRead = "requestGetEngineeringParam";
// The bound radiomux keeps to; a few calls beyond it.
std::size_t const kBound = 32;
std::size_t const kOver = 3;

class ParkedCallsTest : public E2ETest {
protected:
    // The bound's worth of reads that wait for the device, after kOver more answered at once.
    std::vector<dbus_uint32_t> fill(ServiceCaller& caller, std::size_t readsBefore)
    {
        std::vector<dbus_uint32_t> waiting;
        for (std::size_t i = 0; i < kBound; ++i) {
            waiting.push_back(caller.send(kRead, R"({"engineeringParam":4})"));
        }
        std::vector<dbus_uint32_t> refused;
        for (std::size_t i = 0; i < kOver; ++i) {
            refused.push_back(caller.send(kRead, R"({"engineeringParam":4})"));
        }
        for (dbus_uint32_t serial : refused) {
            EXPECT_EQ(caller.wait(serial).text, kInterrupted);
        }
        // A setter sent after them reaches the device after every read that went out.
        std::string const marker = std::to_string(100 + readsBefore);
        caller.send("requestSetEngineeringParam", R"({"engineeringParam":4,"param":)" + marker + "}");
        EXPECT_TRUE(mSystem.waitDeviceReceived("followingMaster", "requestSetEngineeringParam", "[4," + marker + "]"));
        EXPECT_EQ(mSystem.deviceReceived("followingMaster", kRead).size(), readsBefore + kBound);
        for (dbus_uint32_t serial : waiting) {
            EXPECT_FALSE(caller.wait(serial, 0).received);
        }
        return waiting;
    }
};

TEST_F(ParkedCallsTest, FollowingMasterReadsWaitUpToTheBoundAndAreAllAnswered)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kFollowingMasterBus, true));
    ServiceCaller caller(E2ESystem::kFollowingMasterBus);
    ASSERT_TRUE(caller.connect(mSystem.busAddress()));
    ASSERT_TRUE(mSystem.dabsim().ok(
        R"({"cmd":"fault","interface":"followingMaster","id":"requestGetEngineeringParam","kind":"withhold"})"));

    // The device answers at last: each answer reaches the oldest read still waiting.
    std::vector<dbus_uint32_t> const answered = fill(caller, 0);
    for (std::size_t i = 0; i < kBound; ++i) {
        ASSERT_TRUE(mSystem.dabsim().ok(
            R"({"cmd":"push","interface":"followingMaster","id":"responseGetEngineeringParam","args":[4,)" +
            std::to_string(i) + "]}"));
    }
    for (std::size_t i = 0; i < kBound; ++i) {
        EXPECT_EQ(caller.wait(answered[i]).text, R"({"engineeringParam":4,"param":)" + std::to_string(i) + "}");
    }

    // The device dies with the bound waiting again: every one of them is answered.
    std::vector<dbus_uint32_t> const orphaned = fill(caller, kBound);
    (void)::kill(mSystem.dabsim().pid(), SIGKILL);
    (void)mSystem.dabsim().stop();
    for (dbus_uint32_t serial : orphaned) {
        ServiceCaller::Reply const reply = caller.wait(serial);
        EXPECT_TRUE(reply.received);
        EXPECT_EQ(reply.text, kInterrupted);
    }
    EXPECT_TRUE(mSystem.bus().waitOwner(E2ESystem::kFollowingMasterBus, false));
}

} // namespace
