// Engineering-parameter reads parked for the following master (dabsim holding its answers
// back): at most the bound wait, a read beyond it is answered "interrupted" at once and not
// passed on, and every waiting read is answered when the master answers, when its link
// goes and when the bridge goes. The dispatcher thread parks, the DAB service thread
// answers: these tests also run under ThreadSanitizer.
#include "app/bridges/CTKPTunerFollowingMasterDBusGateway.h"
#include "app/core/CConfiguration.h"
#include "app/station/CTKPTunerStationDBusGateway.h"
#include "tests/app/bridges/FollowingMasterAnnouncementBusClient.h"
#include "tests/support/ServiceCaller.h"

#include <memory>
#include <string>
#include <vector>

using namespace bridgetest;
using testsupport::ServiceCaller;

namespace {

const char* const kRole = "FollowingMaster";
const char* const kInterrupted = R"({"code":1,"description":"Request was interrupted by another request"})";
const char* const kRead = "requestGetEngineeringParam";
const std::size_t kBound = CDBGWTKPTunerFollowingMasterServer::kMaxParkedReads;
const std::size_t kOver = 3;

class FollowingMasterParked : public BridgeEnvironment {
protected:
    void SetUp() override
    {
        getDabSvcConfiguration().setDab2fmLinkingSwitch(false);
        startEnvironment();
        gateway = std::make_unique<CTKPTunerFollowingMasterDBusGateway>(kRole);
        // As start-up builds it; it lives to the end of the process like there (its end would
        // close the key/value client's connection, which the service-IPC holder shares).
        gateway->setTunerStation(new CTKPTunerStationDBusGateway("DABTunerXRBDevice"));
        const std::string name = busName("TKPTunerFollowingMaster", kRole);
        watcher = std::make_unique<HeadUnit>(daemon.address(), name);
        ASSERT_TRUE(watcher->ok());
        ASSERT_TRUE(caller.connect(daemon.address()));
        ASSERT_TRUE(thread.connection.add(*gateway));
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(watcher->waitOwner(true));
        // The master's first values are in: its link is complete.
        ASSERT_TRUE(watcher->waitSignal("followingModes", "[2,[]]"));
        ASSERT_TRUE(dabsim.ok(fault("followingMaster", kRead, R"("kind":"withhold")")));
        dabsim.clearReceived();
        (void)dabsim.command(R"({"cmd":"received"})");
    }
    void TearDown() override
    {
        stopEnvironment();
        gateway.reset();
    }

    // The bound's worth of reads, each waiting for the master, then kOver more, each
    // answered "interrupted" at once; the waiting serials.
    std::vector<dbus_uint32_t> fill()
    {
        testsupport::ParkedReads parked;
        parked.bound = kBound;
        parked.over = kOver;
        parked.interrupted = kInterrupted;
        parked.setterParam = 44;
        parked.deviceGotSetter = [this](const std::string& args) {
            const bool got = dabsim.waitReceived("\"args\":" + args);
            EXPECT_TRUE(got) << dabsim.receivedLog();
            return got;
        };
        parked.deviceReads = [this] { return reads(); };
        return parked.fill(caller, 0);
    }
    // How many reads the master has got by now.
    std::size_t reads()
    {
        // One more look at its record: an empty fragment is found at the first answer.
        EXPECT_TRUE(dabsim.waitReceived(""));
        const std::string& log = dabsim.receivedLog();
        const std::string id = std::string("\"id\":\"") + kRead + "\"";
        std::size_t n = 0;
        for (std::size_t at = log.find(id); at != std::string::npos; at = log.find(id, at + 1)) {
            ++n;
        }
        return n;
    }
    void expectAll(const std::vector<dbus_uint32_t>& serials, const std::string& text)
    {
        for (dbus_uint32_t serial : serials) {
            const ServiceCaller::Reply reply = caller.wait(serial);
            EXPECT_TRUE(reply.received);
            EXPECT_EQ(reply.text, text);
        }
    }

    std::unique_ptr<CTKPTunerFollowingMasterDBusGateway> gateway;
    std::unique_ptr<HeadUnit> watcher;
    ServiceCaller caller{busName("TKPTunerFollowingMaster", kRole)};
};

TEST_F(FollowingMasterParked, ReadsWaitUpToTheBoundAndTheMastersAnswersReachEveryOne)
{
    const std::vector<dbus_uint32_t> waiting = fill();
    // Each answer of the master goes to the oldest read waiting.
    for (std::size_t i = 0; i < kBound; ++i) {
        ASSERT_TRUE(
            dabsim.ok(push("followingMaster", "responseGetEngineeringParam", "args", "[4," + std::to_string(i) + "]")));
    }
    for (std::size_t i = 0; i < kBound; ++i) {
        const ServiceCaller::Reply reply = caller.wait(waiting[i]);
        EXPECT_EQ(reply.text, R"({"engineeringParam":4,"param":)" + std::to_string(i) + "}");
    }
    // Room again: the next read goes to the master and gets its answer.
    ASSERT_TRUE(dabsim.ok(fault("followingMaster", kRead, R"("kind":"answer")")));
    EXPECT_EQ(caller.call(kRead, R"({"engineeringParam":4})").text, R"({"engineeringParam":4,"param":44})");
    EXPECT_EQ(reads(), kBound + 1) << dabsim.receivedLog();
}

TEST_F(FollowingMasterParked, EveryWaitingReadIsAnsweredWhenTheMastersLinkGoes)
{
    const std::vector<dbus_uint32_t> waiting = fill();
    EXPECT_EQ(dabsim.stop(), 0);
    expectAll(waiting, kInterrupted);
    EXPECT_TRUE(watcher->waitOwner(false));
}

TEST_F(FollowingMasterParked, EveryWaitingReadIsAnsweredWhenTheBridgeGoes)
{
    const std::vector<dbus_uint32_t> waiting = fill();
    // The DAB service thread ends first, as at the end of the process: no link event
    // answers anything, the bridge's end alone does.
    thread.stop();
    EXPECT_FALSE(caller.wait(waiting.back(), 0).received);
    gateway.reset();
    expectAll(waiting, kInterrupted);
}

} // namespace
