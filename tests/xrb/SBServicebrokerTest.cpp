/*
 * Checks the service broker client calls byte for byte against a fake broker running in the same
 * process. SBFixture serves a Recorder from a background thread and opens a handle to it; a test
 * passes that handle to a client call, then compares the recorded request with bytes built by
 * Layout, or the outputs with a reply set beforehand. Recorder's state is shared by the server
 * thread and the test thread, so it is reached under a lock. Arguments that must be refused are
 * checked by seeing that nothing was recorded.
 */
#include "xrb/SBServicebroker.h"

#include "platform/ResourceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A resource manager that keeps every request and answers with a set reply.
class Recorder : public qnx::ResourceManagerServer::IHandler {
public:
    struct Call {
        uint32_t command;
        Bytes data;
    };

    // The buffer carries the request in and the reply out, so the request is copied before it is
    // overwritten. A reply shorter than the buffer is padded with zeros and a longer one is cut: 8
    // reply bytes to a 280-byte request leave 272 zeros. The broker's status travels in info,
    // while the return value 0 says that the devctl itself worked.
    int onDevctl(int, uint32_t command, std::vector<uint8_t>& data, int& info) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{command, data});
        std::fill(data.begin(), data.end(), 0);
        std::copy_n(mReply.begin(), std::min(mReply.size(), data.size()), data.begin());
        info = mStatus;
        return 0;
    }

    // Returns a copy, so a test can look through it without holding the lock against the server
    // thread.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    // The reply stays set for later requests until it is replaced, so one answer can serve several
    // calls.
    void answer(const Bytes& reply, int status)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReply = reply;
        mStatus = status;
    }

private:
    std::mutex mMutex;
    std::vector<Call> mCalls;
    Bytes mReply;
    int mStatus = 0;
};

class SBFixture {
public:
    // The order matters: the path must be listening before the thread serves it, and the server
    // must be running before the handle is opened.
    SBFixture() : mServer(mRecorder)
    {
        // mkdtemp writes the chosen name into the template, so this has to be a writable array.
        char dir[] = "/tmp/radiomux-sb-XXXXXX";
        EXPECT_NE(nullptr, ::mkdtemp(dir));
        mDir = dir;
        mPath = mDir + "/servicebroker";
        EXPECT_TRUE(mServer.listen(mPath));
        mThread = std::thread([this] { mServer.run(); });
        mHandle = qnx::open(mPath.c_str(), O_WRONLY);
        EXPECT_GE(mHandle, 0);
    }
    // The thread uses mServer and mRecorder, so it is stopped and joined before the members go
    // away. Destroying a thread that is still joinable would also terminate the program.
    ~SBFixture()
    {
        qnx::close(mHandle);
        mServer.stop();
        mThread.join();
        ::unlink(mPath.c_str());
        ::rmdir(mDir.c_str());
    }

    // Declared before mServer, which is constructed from it, so it is built first and destroyed
    // last.
    Recorder mRecorder;
    qnx::ResourceManagerServer mServer;
    std::thread mThread;
    std::string mDir;
    std::string mPath;
    int mHandle = -1;
};

// Expected request bytes, built field by field.
struct Layout {
    Bytes b;
    // Starts from zeros with 4 in the first two bytes, as all the expected requests do. Fields
    // that a test doesn't set are therefore checked to be zero.
    explicit Layout(size_t n) : b(n, 0) { u16(0, 4); }
    // Copies in the machine's own byte order, and memcpy allows any alignment. The field must fit
    // inside the size given to the constructor.
    Layout& u16(size_t at, uint16_t v)
    {
        std::memcpy(&b[at], &v, 2);
        return *this;
    }
    Layout& u32(size_t at, uint32_t v)
    {
        std::memcpy(&b[at], &v, 4);
        return *this;
    }
    // Copies no terminator; the zeros already in the buffer provide it.
    Layout& text(size_t at, const std::string& s)
    {
        std::memcpy(&b[at], s.data(), s.size());
        return *this;
    }
};

const uint32_t kPid = static_cast<uint32_t>(::getpid());

struct RequestCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores
    // and must be unique in its table.
    const char* what;
    std::function<int(int)> call;
    uint32_t command;
    std::function<Bytes()> bytes;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.what;
}

class SBRequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SBRequestBytes, SendsTheExactRequest)
{
    const RequestCase& c = GetParam();
    SBFixture f;
    // Without a set answer the recorder replies with zeros and status 0, so each call here
    // succeeds.
    EXPECT_EQ(0, c.call(f.mHandle));
    const auto calls = f.mRecorder.calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.command, calls[0].command);
    EXPECT_EQ(c.bytes(), calls[0].data);
}

// Outputs for the table calls, which need a non-null target; their contents aren't checked.
SPartyID gParty;
SConnectionInfo gInfo;
STCPConnectionInfo gTcpInfo;
unsigned int gHandle;

// Bits 16 to 29 of a command hold the request size: 0xC1180500 contains 0x118, which is 280,
// matching Layout(280). A change of size therefore changes both columns. The second argument of
// the unregister, detach, server_disconnect and client_detach calls appears nowhere in the
// expected bytes.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, SBRequestBytes,
    ::testing::Values(
        RequestCase{"register", [](int h) { return SBRegisterInterface(h, "pkg.Svc", 1, 2, 5, &gParty); }, 0xC1180500u,
                    [] { return Layout(280).u16(4, 1).u16(6, 2).text(8, "pkg.Svc").u32(272, 5).u32(276, kPid).b; }},
        RequestCase{
            "register_tcp",
            [](int h) { return SBRegisterInterfaceTCP(h, "pkg.Svc", 1, 2, 0x7F000001u, 40000, &gParty); }, 0xC1180500u,
            [] {
                // Same command as the plain registration, but the name gains "_tcp", and the
                // 16-bit port and the address take the places of the channel value 5 and the
                // process id.
                return Layout(280).u16(4, 1).u16(6, 2).text(8, "pkg.Svc_tcp").u16(272, 40000).u32(276, 0x7F000001u).b;
            }},
        RequestCase{"unregister", [](int h) { return SBUnregisterInterface(h, 0, 7, 8); }, 0xC0100501u,
                    [] { return Layout(16).u32(8, 7).u32(12, 8).b; }},
        RequestCase{"attach", [](int h) { return SBAttachInterface(h, "pkg.Svc", 3, 4, &gInfo); }, 0xC1080502u,
                    [] { return Layout(264).u16(4, 3).u16(6, 4).text(8, "pkg.Svc").b; }},
        RequestCase{"attach_tcp", [](int h) { return SBAttachInterfaceTCP(h, "pkg.Svc", 3, 4, &gTcpInfo); },
                    0xC1080502u, [] { return Layout(264).u16(4, 3).u16(6, 4).text(8, "pkg.Svc_tcp").b; }},
        RequestCase{"detach", [](int h) { return SBDetachInterface(h, 0, 9, 10); }, 0xC0100503u,
                    [] { return Layout(16).u32(8, 9).u32(12, 10).b; }},
        RequestCase{"server_disconnect",
                    [](int h) { return SBSetServerDisconnectNotification(h, 1, 7, 8, 3, 101, 42, &gHandle); },
                    0xC0200504u,
                    [] { return Layout(32).u32(8, 7).u32(12, 8).u32(16, 101).u32(20, 42).u32(24, 3).u32(28, kPid).b; }},
        RequestCase{"server_available",
                    [](int h) { return SBSetServerAvailableNotification(h, "pkg.Svc", 1, 0, 3, 100, 42, &gHandle); },
                    0xC1180505u,
                    [] {
                        // The notification fields come first here, which moves the version to 20
                        // and the name to 24. The 256-byte name field then ends exactly at 280.
                        return Layout(280)
                            .u32(4, 100)
                            .u32(8, 42)
                            .u32(12, 3)
                            .u32(16, kPid)
                            .u16(20, 1)
                            .u16(22, 0)
                            .text(24, "pkg.Svc")
                            .b;
                    }},
        RequestCase{
            "client_detach", [](int h) { return SBSetClientDetachNotification(h, 1, 9, 10, 3, 102, 43, &gHandle); },
            0xC0200506u,
            [] { return Layout(32).u32(8, 9).u32(12, 10).u32(16, 102).u32(20, 43).u32(24, 3).u32(28, kPid).b; }},
        RequestCase{"clear", [](int h) { return SBClearNotification(h, 77); }, 0xC0080507u,
                    [] { return Layout(8).u32(4, 77).b; }}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.what); });

TEST(SBReplies, AttachRepliesLandInTheirFields)
{
    SBFixture f;
    // The explicit zero at offset 0 replaces the 4 that Layout puts there for requests.
    f.mRecorder.answer(Layout(32)
                           .u32(0, 0)
                           .u32(4, 0)
                           .u32(8, 0x0A000001u)
                           .u32(12, 0x12345678u)
                           .u32(16, 5)
                           .u32(20, 6)
                           .u32(24, 7)
                           .u32(28, 8)
                           .b,
                       0);
    STCPConnectionInfo tcp;
    ASSERT_EQ(0, SBAttachInterfaceTCP(f.mHandle, "pkg.Svc", 1, 0, &tcp));
    EXPECT_EQ(0x0A000001u, tcp.address);
    // The port is the low half of the word at offset 12, so 0x12345678 gives 0x5678. The plain
    // attach below takes the same word whole as chid.
    EXPECT_EQ(0x5678u, tcp.port);
    EXPECT_EQ((SPartyID{5, 6}), tcp.server);
    EXPECT_EQ((SPartyID{7, 8}), tcp.client);

    SConnectionInfo info;
    ASSERT_EQ(0, SBAttachInterface(f.mHandle, "pkg.Svc", 1, 0, &info));
    EXPECT_EQ(0x0A000001u, info.pid);
    EXPECT_EQ(0x12345678u, info.chid);
    EXPECT_EQ((SPartyID{5, 6}), info.server);
    EXPECT_EQ((SPartyID{7, 8}), info.client);
}

TEST(SBReplies, TheBrokersStatusIsTheResult)
{
    SBFixture f;
    // The reply differs from party's {1, 1}, so copying it out despite status 5 would be noticed.
    f.mRecorder.answer(Layout(8).u32(0, 0xAAAA).b, 5);
    SPartyID party{1, 1};
    EXPECT_EQ(5, SBRegisterInterface(f.mHandle, "pkg.Svc", 1, 0, 3, &party));
    EXPECT_EQ((SPartyID{1, 1}), party);        // a failed request leaves the output alone
    EXPECT_EQ(-1, SBClearNotification(-1, 3)); // never reached a broker
}

TEST(SBNames, LongestNameFitsWithItsTerminator)
{
    SBFixture f;
    // 255 characters and the terminator fill the 256-byte name field, offsets 8 to 263.
    const std::string name(255, 'n');
    SPartyID party;
    ASSERT_EQ(0, SBRegisterInterface(f.mHandle, name.c_str(), 1, 0, 3, &party));
    ASSERT_EQ(0, SBRegisterInterfaceTCP(f.mHandle, name.c_str(), 1, 0, 1, 2, &party));
    const auto calls = f.mRecorder.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(Layout(280).u16(4, 1).text(8, name).u32(272, 3).u32(276, kPid).b, calls[0].data);
    // With the suffix the name would need 259 characters, so it is cut to 251 and "_tcp" is kept
    // whole: 251 + 4 = 255.
    EXPECT_EQ(Layout(280).u16(4, 1).text(8, std::string(251, 'n') + "_tcp").u16(272, 2).u32(276, 1).b, calls[1].data);
}

struct RefusalCase {
    const char* what;
    std::function<int(int)> call;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.what;
}

class SBRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SBRefusals, NothingIsSent)
{
    SBFixture f;
    // Cleared first, so the EINVAL below can only have been set during this call. The handle is
    // valid, which leaves the arguments as the cause of the refusal.
    errno = 0;
    EXPECT_EQ(-1, GetParam().call(f.mHandle));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(f.mRecorder.calls().empty());
}

// One character more than the longest name that fits. The TCP calls refuse it too, although they
// shorten a name of 255 to make room for the suffix.
const std::string kTooLong(256, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, SBRefusals,
    ::testing::Values(
        RefusalCase{"register_long", [](int h) { return SBRegisterInterface(h, kTooLong.c_str(), 1, 0, 3, &gParty); }},
        RefusalCase{"register_tcp_long",
                    [](int h) { return SBRegisterInterfaceTCP(h, kTooLong.c_str(), 1, 0, 1, 2, &gParty); }},
        RefusalCase{"attach_long", [](int h) { return SBAttachInterface(h, kTooLong.c_str(), 1, 0, &gInfo); }},
        RefusalCase{"attach_tcp_long",
                    [](int h) { return SBAttachInterfaceTCP(h, kTooLong.c_str(), 1, 0, &gTcpInfo); }},
        RefusalCase{
            "available_long",
            [](int h) { return SBSetServerAvailableNotification(h, kTooLong.c_str(), 1, 0, 3, 100, 1, &gHandle); }},
        RefusalCase{"register_no_name", [](int h) { return SBRegisterInterface(h, nullptr, 1, 0, 3, &gParty); }},
        RefusalCase{"register_no_output", [](int h) { return SBRegisterInterface(h, "a.b", 1, 0, 3, nullptr); }},
        RefusalCase{"attach_no_output", [](int h) { return SBAttachInterface(h, "a.b", 1, 0, nullptr); }},
        RefusalCase{"disconnect_no_output",
                    [](int h) { return SBSetServerDisconnectNotification(h, 0, 1, 2, 3, 101, 1, nullptr); }},
        RefusalCase{"detach_notify_no_output",
                    [](int h) { return SBSetClientDetachNotification(h, 0, 1, 2, 3, 102, 1, nullptr); }}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.what); });

TEST(SBOpen, SBPathReplacesTheGivenPath)
{
    SBFixture f;
    setenv("SB_PATH", f.mPath.c_str(), 1);
    // Nothing is expected at the given path, so a valid handle shows that the environment variable
    // won. The request that follows shows that the handle reaches a working broker.
    const int h = SBOpen("/nowhere/servicebroker");
    ASSERT_GE(h, 0);
    EXPECT_EQ(0, SBClearNotification(h, 1));
    qnx::close(h);
    // The environment belongs to the whole process, so the variable must go before the null path
    // is tried and before other tests run.
    unsetenv("SB_PATH");
    EXPECT_EQ(-1, SBOpen(nullptr));
}

} // namespace
