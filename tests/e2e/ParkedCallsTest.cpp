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
        testsupport::ParkedReads parked;
        parked.bound = kBound;
        parked.over = kOver;
        parked.interrupted = kInterrupted;
        parked.setterParam = static_cast<unsigned int>(100 + readsBefore);
        parked.deviceGotSetter = [this](std::string const& args) {
            return mSystem.waitDeviceReceived("followingMaster", "requestSetEngineeringParam", args);
        };
        parked.deviceReads = [this] { return mSystem.deviceReceived("followingMaster", kRead).size(); };
        return parked.fill(caller, readsBefore);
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
