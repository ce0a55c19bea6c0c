// The broker stand-in as a process, driven through the broker calls by this
// process and by forked peers.
#include "xrb/SBServicebroker.h"

#include "platform/QnxMsg.h"
#include "platform/ResourceManager.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <unistd.h>

namespace {

using testsupport::BrokerProcess;
using testsupport::ChildProcess;

// The part of a received pulse that the tests compare. receivePulse writes it only on success, so
// after a failed receive it still holds the defaults or the previous pulse.
struct Pulse {
    int code = -1;
    intptr_t value = 0;
};

// Waits at most timeoutMs for a pulse on chid.
bool receivePulse(int chid, Pulse& out, int timeoutMs = 10000)
{
    // Widened to 64 bits before multiplying: the default 10000 ms gives 10,000,000,000 ns, more
    // than 32 bits can hold.
    const uint64_t ns = static_cast<uint64_t>(timeoutMs) * 1000000u;
    // Arms a time-out for this thread's next blocking kernel call only, so it has to stay directly
    // before MsgReceive, and each receive needs its own.
    if (qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE, nullptr, &ns, nullptr) != 0) {
        return false;
    }
    qnx::_pulse p;
    const int rc = qnx::MsgReceive(chid, &p, sizeof(p), nullptr);
    // MsgReceive returns 0 for a pulse, a positive receive id for a message and -1 on error, so
    // only 0 means that p holds a pulse.
    if (rc != 0) {
        return false; // time-out, or a message where a pulse was due
    }
    out.code = p.code;
    out.value = reinterpret_cast<intptr_t>(p.value.sival_ptr);
    return true;
}

// Gives each test a fresh broker, one handle to it and one channel. The same channel serves as the
// registered server's address and as the target of the notification pulses, so pulses of every
// kind arrive there in one queue.
class BrokerDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable()));
        // Peers find the broker through SB_PATH.
        ::setenv("SB_PATH", mBroker.path().c_str(), 1);
        // Opened only after SB_PATH is set; peers forked later inherit that variable and reach the
        // same broker with the same call.
        mHandle = SBOpen(nullptr);
        ASSERT_GE(mHandle, 0);
        mChid = qnx::ChannelCreate(0);
        ASSERT_GT(mChid, 0);
    }
    void TearDown() override
    {
        qnx::ChannelDestroy(mChid);
        qnx::close(mHandle);
    }

    // A peer that opens its own broker handle, runs body and then waits for the go-ahead to end.
    static int peer(ChildProcess::Link& link, const std::function<long(int)>& body)
    {
        // Opened in the child and not closed here, so the handle lasts until the process ends. The
        // tests rely on that end to make the broker drop what the peer held.
        const int h = SBOpen(nullptr);
        if (h < 0) {
            // The codes 10 and 11 differ from the 0 of a normal end, so a failed check of wait()
            // shows which step went wrong.
            return 10;
        }
        if (!link.put(body(h))) {
            return 11;
        }
        long done = 0;
        // Keeps the process, and with it its registration or attachment, alive while the test
        // looks at the broker. The result is not checked: the peer returns 0 even if no go-ahead
        // came.
        link.get(done, 30000);
        return 0;
    }

    BrokerProcess mBroker;
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so both numbers start at -1
    // rather than at something that might name a real descriptor.
    int mHandle = -1;
    int mChid = -1;
};

// A requested version and the status that attaching must give when 2.3 is registered.
struct VersionCase {
    int major;
    int minor;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. A failing case then prints as "asks 2.4".
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << "asks " << c.major << '.' << c.minor;
}

class BrokerVersions : public BrokerDaemon, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(BrokerVersions, EqualMajorAndAtLeastTheRequestedMinor)
{
    SPartyID server;
    ASSERT_EQ(0, SBRegisterInterface(mHandle, "pkg.Svc", 2, 3, mChid, &server));
    SConnectionInfo info;
    EXPECT_EQ(GetParam().status, SBAttachInterface(mHandle, "pkg.Svc", GetParam().major, GetParam().minor, &info));
    // A refused attach must leave no entry behind. Asking for 2.0 attaches because 0 is not above
    // 3, while 2.4 wants too high a minor, and 1.3 and 3.0 differ in the major.
    EXPECT_EQ(GetParam().status == 0 ? 1 : 0, mBroker.count("attachment"));
}

INSTANTIATE_TEST_SUITE_P(Registered2_3, BrokerVersions,
                         ::testing::Values(VersionCase{2, 3, 0}, VersionCase{2, 0, 0}, VersionCase{2, 4, ENOENT},
                                           VersionCase{1, 3, ENOENT}, VersionCase{3, 0, ENOENT}));

TEST_F(BrokerDaemon, RegistrationAndAttachmentHandOutDistinctParties)
{
    SPartyID server;
    SPartyID tcp;
    ASSERT_EQ(0, SBRegisterInterface(mHandle, "pkg.Svc", 1, 0, mChid, &server));
    ASSERT_EQ(0, SBRegisterInterfaceTCP(mHandle, "pkg.Svc", 1, 0, 0x7F000001u, 40000, &tcp));
    EXPECT_FALSE(server.isNone());
    // Both registrations share name and version, yet each gets its own party, which is what lets
    // one be removed without the other.
    EXPECT_NE(server.first, tcp.first);

    SConnectionInfo info;
    ASSERT_EQ(0, SBAttachInterface(mHandle, "pkg.Svc", 1, 0, &info));
    EXPECT_EQ(0u, info.nd);
    EXPECT_EQ(static_cast<unsigned int>(::getpid()), info.pid);
    EXPECT_EQ(static_cast<unsigned int>(mChid), info.chid);
    EXPECT_EQ(server, info.server);
    EXPECT_NE(server.first, info.client.first);
    EXPECT_NE(tcp.first, info.client.first);

    STCPConnectionInfo tcpInfo;
    ASSERT_EQ(0, SBAttachInterfaceTCP(mHandle, "pkg.Svc", 1, 0, &tcpInfo));
    EXPECT_EQ(0x7F000001u, tcpInfo.address);
    EXPECT_EQ(40000u, tcpInfo.port);
    EXPECT_EQ(tcp, tcpInfo.server);
    EXPECT_EQ(2, mBroker.count("attachment"));

    EXPECT_EQ(0, SBDetachInterface(mHandle, 0, info.client.first, info.client.second));
    // The first detach used up the party, so repeating it finds nothing.
    EXPECT_EQ(ENOENT, SBDetachInterface(mHandle, 0, info.client.first, info.client.second));
    EXPECT_EQ(0, SBUnregisterInterface(mHandle, 0, server.first, server.second));
    // The entry left is the TCP registration. The next attach still fails, since a plain attach
    // does not match a TCP one.
    EXPECT_EQ(1, mBroker.count("registration"));
    EXPECT_EQ(ENOENT, SBAttachInterface(mHandle, "pkg.Svc", 1, 0, &info));
}

TEST_F(BrokerDaemon, ServerAvailableFiresAtOnceOrOnRegistration)
{
    SPartyID server;
    ASSERT_EQ(0, SBRegisterInterface(mHandle, "pkg.Here", 1, 0, mChid, &server));
    unsigned int handle = 0;
    ASSERT_EQ(0, SBSetServerAvailableNotification(mHandle, "pkg.Here", 1, 0, mChid, 100, 41, &handle));
    EXPECT_NE(0u, handle);
    Pulse p;
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(100, p.code);
    EXPECT_EQ(41, p.value);

    // Not there yet: a peer process registers it later.
    ASSERT_EQ(0, SBSetServerAvailableNotification(mHandle, "pkg.Later", 1, 2, mChid, 100, 42, &handle));
    // Only the waiting request is counted: the one for pkg.Here has fired and left no entry.
    EXPECT_EQ(1, mBroker.count("notification"));
    ChildProcess child([](ChildProcess::Link& link) {
        return peer(link, [](int h) {
            SPartyID party;
            // Version 1.3 satisfies the wait for 1.2. Nothing in this test connects to channel 7.
            return static_cast<long>(SBRegisterInterface(h, "pkg.Later", 1, 3, 7, &party));
        });
    });
    long status = -1;
    ASSERT_TRUE(child.link().get(status));
    EXPECT_EQ(0, status);
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(100, p.code);
    EXPECT_EQ(42, p.value);
    EXPECT_EQ(0, mBroker.count("notification")); // delivered once
    child.link().put(1);
    EXPECT_EQ(0, child.wait());
}

TEST_F(BrokerDaemon, ClearedNotificationIsNotDelivered)
{
    unsigned int handle = 0;
    ASSERT_EQ(0, SBSetServerAvailableNotification(mHandle, "pkg.Svc", 1, 0, mChid, 100, 1, &handle));
    EXPECT_EQ(0, SBClearNotification(mHandle, handle));
    EXPECT_EQ(ENOENT, SBClearNotification(mHandle, handle));
    // A marker that spares waiting out a time-out to prove that nothing came: one registration
    // would fire both requests, so the first pulse received tells whether the cleared one was
    // still there.
    ASSERT_EQ(0, SBSetServerAvailableNotification(mHandle, "pkg.Svc", 1, 0, mChid, 100, 2, &handle));
    SPartyID server;
    ASSERT_EQ(0, SBRegisterInterface(mHandle, "pkg.Svc", 1, 0, mChid, &server));
    Pulse p;
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(2, p.value); // the first, cleared one never came before it
}

TEST_F(BrokerDaemon, KilledServerUnregistersAndFiresServerDisconnect)
{
    ChildProcess server([](ChildProcess::Link& link) {
        return peer(link, [](int h) {
            SPartyID party;
            if (SBRegisterInterface(h, "pkg.Svc", 1, 0, 9, &party) != 0) {
                // Not a valid party number, so the parent's check for a value above 0 stops the
                // test.
                return -1L;
            }
            return static_cast<long>(party.first);
        });
    });
    long first = 0;
    ASSERT_TRUE(server.link().get(first));
    ASSERT_GT(first, 0);
    SConnectionInfo info;
    ASSERT_EQ(0, SBAttachInterface(mHandle, "pkg.Svc", 1, 0, &info));
    EXPECT_EQ(static_cast<unsigned int>(server.pid()), info.pid);
    unsigned int handle = 0;
    ASSERT_EQ(0, SBSetServerDisconnectNotification(mHandle, 0, info.server.first, info.server.second, mChid, 101, 77,
                                                   &handle));
    server.kill();
    // An end by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(128 + SIGKILL, server.wait());
    Pulse p;
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(101, p.code);
    EXPECT_EQ(77, p.value);
    EXPECT_EQ(0, mBroker.count("registration"));
    // A notification for a server that is already gone fires at once.
    ASSERT_EQ(0, SBSetServerDisconnectNotification(mHandle, 0, info.server.first, info.server.second, mChid, 101, 78,
                                                   &handle));
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(78, p.value);
    // The attachment outlives its server: it stays in the broker's books until the client
    // detaches, hence 0 here and not ENOENT.
    EXPECT_EQ(0, SBDetachInterface(mHandle, 0, info.client.first, info.client.second));
    EXPECT_EQ(0, mBroker.count("attachment"));
}

TEST_F(BrokerDaemon, ClientDetachOnDetachAndOnAKilledClient)
{
    SPartyID server;
    ASSERT_EQ(0, SBRegisterInterface(mHandle, "pkg.Svc", 1, 0, mChid, &server));
    auto attacher = [](ChildProcess::Link& link) {
        return peer(link, [](int h) {
            SConnectionInfo info;
            if (SBAttachInterface(h, "pkg.Svc", 1, 0, &info) != 0) {
                return -1L;
            }
            // Packs both halves of the party into the one long the link carries, which needs a
            // 64-bit long. With first 7 and second 2 the value is 8589934599; the parent's cast
            // gives back 7 and the shift by 32 gives 2.
            return static_cast<long>(info.client.first) | (static_cast<long>(info.client.second) << 32);
        });
    };
    ChildProcess polite(attacher);
    ChildProcess killed(attacher);
    long a = 0;
    long b = 0;
    ASSERT_TRUE(polite.link().get(a));
    ASSERT_TRUE(killed.link().get(b));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(2, mBroker.count("attachment"));
    unsigned int handle = 0;
    ASSERT_EQ(0, SBSetClientDetachNotification(mHandle, 0, static_cast<unsigned int>(a),
                                               static_cast<unsigned int>(a >> 32), mChid, 102, 5, &handle));
    ASSERT_EQ(0, SBSetClientDetachNotification(mHandle, 0, static_cast<unsigned int>(b),
                                               static_cast<unsigned int>(b >> 32), mChid, 102, 6, &handle));

    // A process that ends after it let go; then one killed while attached.
    polite.link().put(1);
    // The peer never calls SBDetachInterface; its normal end alone has to fire the notification.
    // Waiting for the first pulse before the kill fixes the order in which 5 and 6 arrive.
    EXPECT_EQ(0, polite.wait());
    Pulse p;
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(102, p.code);
    EXPECT_EQ(5, p.value);
    killed.kill();
    killed.wait();
    ASSERT_TRUE(receivePulse(mChid, p));
    EXPECT_EQ(102, p.code);
    EXPECT_EQ(6, p.value);
    EXPECT_EQ(0, mBroker.count("attachment"));
    EXPECT_EQ(0, mBroker.count("notification"));
    // The registration belongs to this process, so the end of its clients leaves it in place.
    EXPECT_EQ(1, mBroker.count("registration"));
}

TEST_F(BrokerDaemon, MalformedRequestsAreRefusedAndTheBrokerCarriesOn)
{
    unsigned char shortRegister[20] = {4, 0};
    int info = -1;
    // Two results are checked: the return value 0 says that the request was delivered and
    // answered, while info carries the broker's verdict on it.
    EXPECT_EQ(0, qnx::devctl(mHandle, static_cast<int>(SB::CMD_REGISTER), shortRegister, sizeof(shortRegister), &info));
    EXPECT_EQ(EINVAL, info);
    SB::AttachRequest unterminated;
    // Fills the whole name field and leaves no terminating zero, so the broker must refuse it by
    // the field's size.
    std::memset(unterminated.name, 'x', sizeof(unterminated.name));
    // Reset before each request, so that a verdict left from the one before cannot satisfy the
    // next check.
    info = -1;
    EXPECT_EQ(0, qnx::devctl(mHandle, static_cast<int>(SB::CMD_ATTACH), &unterminated, sizeof(unterminated), &info));
    EXPECT_EQ(EINVAL, info);
    unsigned char unknown[8] = {4, 0};
    info = -1;
    (void)qnx::devctl(mHandle, 0x12345678, unknown, sizeof(unknown), &info);
    EXPECT_EQ(ENOSYS, info);
    SPartyID party;
    // A valid request on the same handle shows that the refusals harmed neither the broker nor
    // this connection.
    EXPECT_EQ(0, SBRegisterInterface(mHandle, "pkg.Svc", 1, 0, mChid, &party));
}

} // namespace
