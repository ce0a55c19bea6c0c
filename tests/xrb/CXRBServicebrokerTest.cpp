/*
 * Runs the client side of the service broker against a real broker process, or against a platform
 * root where none was started. The tests check how the broker's path is chosen, what callers get
 * when it cannot be opened, and which entries the broker keeps as interfaces are registered,
 * attached and given back. Results are compared with the broker's own counts and state text, so
 * both sides of a request are covered.
 */
#include "xrb/CXRBServicebroker.h"

#include "platform/PlatformPaths.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/SlogCapture.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

using testsupport::BrokerProcess;

SFNDInterfaceDescription describe(const char* name, unsigned short major, unsigned short minor)
{
    SFNDInterfaceDescription d;
    d.name = name;
    d.major = major;
    d.minor = minor;
    return d;
}

// Unset removes the variable, Broker points it at the running broker, and Nowhere gives it a path
// at which no broker listens.
enum class Env { Unset, Broker, Nowhere };

struct PathCase {
    const char* what;
    Env sbPath;
    Env xrbServicebroker;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its name
// instead of as a dump of its bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.what;
}

class BrokerPathChoice : public ::testing::TestWithParam<PathCase> {};

// The broker runs at the default path under the platform root; the
// environment variables point at it or at nothing.
TEST_P(BrokerPathChoice, SBPathBeforeXRBServicebrokerBeforeTheFixedPath)
{
    BrokerProcess broker;
    ASSERT_TRUE(broker.startInTempRoot(testsupport::brokerExecutable()));
    const std::string nowhere = broker.path() + ".missing";
    auto set = [&](const char* name, Env e) {
        if (e == Env::Unset) {
            unsetenv(name);
        } else {
            setenv(name, e == Env::Broker ? broker.path().c_str() : nowhere.c_str(), 1);
        }
    };
    set("SB_PATH", GetParam().sbPath);
    set("XRBSERVICEBROKER", GetParam().xrbServicebroker);

    // A set SB_PATH decides alone. With SB_PATH at Nowhere and XRBSERVICEBROKER at Broker the
    // request must fail although the second path would work; there is no falling through to the
    // next choice. With both unset the default path reaches the broker.
    const bool reachable = GetParam().sbPath == Env::Broker ||
                           (GetParam().sbPath == Env::Unset && GetParam().xrbServicebroker != Env::Nowhere);
    SPartyID party;
    EXPECT_EQ(reachable, CXRBServicebroker::registerInterface(describe("pkg.Svc", 1, 0), 3, "", party));
    EXPECT_EQ(reachable ? 1 : 0, broker.count("registration"));
}

INSTANTIATE_TEST_SUITE_P(Table, BrokerPathChoice,
                         ::testing::Values(PathCase{"fixed_path", Env::Unset, Env::Unset},
                                           PathCase{"xrbservicebroker", Env::Unset, Env::Broker},
                                           PathCase{"xrbservicebroker_elsewhere", Env::Unset, Env::Nowhere},
                                           PathCase{"sb_path_wins", Env::Broker, Env::Nowhere},
                                           PathCase{"sb_path_elsewhere_wins", Env::Nowhere, Env::Broker}),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.what); });

TEST(CXRBServicebroker, WithoutABrokerEveryRequestFailsAndTheOpenIsRetried)
{
    // Gives the test a platform root of its own, so the fixed path cannot lead to a broker running
    // elsewhere on the machine.
    testsupport::TempPlatformRoot root;
    testsupport::SlogCapture slog;
    unsetenv("SB_PATH");
    unsetenv("XRBSERVICEBROKER");
    SPartyID party;
    EXPECT_FALSE(CXRBServicebroker::registerInterface(describe("pkg.Svc", 1, 0), 3, "", party));
    EXPECT_EQ(0u, CXRBServicebroker::setClientDetachNotification(SPartyID{1, 2}, 3, 4));
    SConnectionInfo info;
    EXPECT_EQ(-1, CXRBServicebroker::attachInterface(describe("pkg.Svc", 1, 0), info));
    const std::string line = "XRB: Error opening servivebroker (" + qnx::platformPath("/srv/servicebroker") + ")";
    const auto lines = slog.linesWith(line);
    // One line for each of the three requests above: a failed open is not remembered, so the next
    // request tries again and logs again.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(2, lines[0].severity);
}

TEST(CXRBServicebroker, NotificationHandlesAndPulseCodes)
{
    BrokerProcess broker;
    ASSERT_TRUE(broker.startInTempRoot(testsupport::brokerExecutable()));
    // With both variables gone, requests go to the default path, where this broker listens.
    unsetenv("SB_PATH");
    unsetenv("XRBSERVICEBROKER");
    const SFNDInterfaceDescription d = describe("pkg.Svc", 1, 0);
    // Channel 999999 of this process does not exist: the pulses go nowhere, the book-keeping shows them.
    EXPECT_NE(0u, CXRBServicebroker::setServerAvailableNotification(d, 999999, 17));
    const std::string state = broker.state();
    EXPECT_NE(std::string::npos, state.find("available pkg.Svc 1.0 code=100 value=17"));

    SPartyID server;
    ASSERT_TRUE(CXRBServicebroker::registerInterface(d, 999999, "", server));
    SConnectionInfo info;
    // Yields both parties of the attachment: the server's id is used to watch for the server
    // going, the client's id to watch for the client detaching.
    ASSERT_EQ(0, CXRBServicebroker::attachInterface(d, info));
    EXPECT_NE(0u, CXRBServicebroker::setServerDisconnectNotification(info.server, 999999, 5));
    EXPECT_NE(0u, CXRBServicebroker::setClientDetachNotification(info.client, 999999, 6));
    EXPECT_NE(std::string::npos, broker.state().find("disconnect"));
    EXPECT_NE(std::string::npos, broker.state().find("code=101 value=5"));
    EXPECT_NE(std::string::npos, broker.state().find("code=102 value=6"));

    EXPECT_EQ(0, CXRBServicebroker::detachInterface(info.client));
    EXPECT_EQ(0, CXRBServicebroker::unregisterInterface(server));
    // No handle was cleared by hand, so the broker itself has dropped all the notifications by the
    // time both parties are gone.
    EXPECT_EQ(0, broker.count("notification"));
    EXPECT_EQ(0, broker.count("attachment"));
    EXPECT_EQ(0, broker.count("registration"));

    SPartyID tcp;
    ASSERT_TRUE(CXRBServicebroker::registerInterfaceTCP(d, 0x7F000001u, 4321, tcp));
    STCPConnectionInfo tcpInfo;
    ASSERT_EQ(0, CXRBServicebroker::attachInterfaceTCP(d, tcpInfo));
    EXPECT_EQ(4321u, tcpInfo.port);
    // The error number is the return value here, not -1 with errno, and an unknown handle gives
    // ENOENT.
    EXPECT_EQ(ENOENT, CXRBServicebroker::clearNotification(12345));
}

} // namespace
