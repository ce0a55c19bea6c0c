/*
 * Drives a trace channel through plain files, FIFOs and a local server placed at its device paths.
 * Outgoing frames carry a one-byte marker, so splitting the device file afterwards shows which
 * frames were written and in what order, including those that waited in the buffer or the cache.
 * Incoming commands are put into the device first and run by readMessage(); their effect shows in
 * the filter of one test scope or in a call counter, both global to the process. The rest checks
 * frame bytes, device names, registration and how connecting or reading ends when the other side
 * fails.
 */
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceCommand.h"
#include "framework/trace/CVQTraceMessageData.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ResourceManager.h"
#include "tests/support/FullListenQueue.h"
#include "tests/support/HeapUsage.h"

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_test_Channel_cmd("test_Channel", "cmd");

// Shared by the whole process, so a test sets it to 0 before it reads a command.
int gChannelCalls = 0;

int countingCallback(int)
{
    ++gChannelCalls;
    return 0;
}

CVQTraceCallbackDef gCounting(&countingCallback, "testChannelCounting", "counts its calls");

// Looks the callback up by the address of its definition, since its index depends on what else is
// registered. ~0U means it was not found. Commands carry the index in two bytes, so it must stay
// below 65536.
unsigned int countingIndex()
{
    CVQTraceCallbackManager& m = CVQTraceCallbackManager::getInstance();
    for (unsigned int i = 0; i < m.getNumberOfCallbacks(); ++i) {
        if (&m.getCallbackDef(i) == &gCounting) {
            return i;
        }
    }
    return ~0U;
}

// A call of the counting callback: command 9 with its length, then the
// callback's index, a token and the argument, then `extra` zero bytes.
std::vector<uint8_t> countingCall(size_t extra)
{
    // With index 3 and no extra bytes the result is 9, 8 0 0 0, 3 0, 1 0, 7 0 0 0: a command byte,
    // a 4-byte length and an 8-byte payload, with the lowest byte first in each number.
    unsigned int const index = countingIndex();
    std::vector<uint8_t> payload{uint8_t(index), uint8_t(index >> 8), 1, 0, 7, 0, 0, 0};
    payload.resize(payload.size() + extra, 0);
    // Taken after the resize, so the announced length includes the extra bytes and the command is
    // complete however large it is.
    uint32_t const n = uint32_t(payload.size());
    std::vector<uint8_t> bytes{9, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The marker is the only body byte, and markers() later reads it back to identify the frame.
void sendFrame(CVQTraceChannel& channel, uint8_t marker)
{
    CVQTraceMessageData frame(38, 0, 16);
    frame.writeUInt8(marker);
    frame.setLength(1);
    channel.writeMessage(frame);
}

std::vector<uint8_t> markers(std::vector<TestFrame> const& frames)
{
    std::vector<uint8_t> out;
    for (auto const& f : frames) {
        // at() throws on a frame with an empty body, where an index would read past its end.
        out.push_back(f.body.at(0));
    }
    return out;
}

} // namespace

struct StringCase {
    char const* text;
    // Largest number of bytes written including the terminating zero, so 4 turns "abcdef" into
    // "abc" and a zero; 0 means no limit.
    unsigned int limit;
    // Smallest number of bytes written, filled up with zeros: 5 gives "ab" three of them. A longer
    // string is not cut, as "abcdef" with 3 shows. A null text writes nothing, not even a
    // terminator.
    unsigned int pad;
    std::vector<uint8_t> expected;
};

class WriteStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteStringTest, FollowsTheStringRule)
{
    StringCase const& c = GetParam();
    CVQTraceMessageData frame(1, 2, 0);
    frame.writeString(c.text, c.limit, c.pad);
    // The first 8 bytes of the stream are the header; only the body is compared.
    std::vector<uint8_t> const body(frame.getStreamPtr() + 8, frame.getStreamPtr() + frame.getStreamLength());
    EXPECT_EQ(body, c.expected);
    EXPECT_EQ(frame.getBodyLength(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteStringTest,
                         ::testing::Values(StringCase{nullptr, 0, 0, {}}, StringCase{"abc", 0, 0, {'a', 'b', 'c', 0}},
                                           StringCase{"abcdef", 4, 0, {'a', 'b', 'c', 0}},
                                           StringCase{"ab", 0, 5, {'a', 'b', 0, 0, 0}},
                                           StringCase{"abcdef", 0, 3, {'a', 'b', 'c', 'd', 'e', 'f', 0}},
                                           StringCase{"", 0, 0, {0}}));

TEST(TraceMessageData, HeaderCarriesTypeSubtypeLengthAndBodyLength)
{
    CVQTraceMessageData frame(31, 2, 0);
    frame.writeUInt16(0);
    frame.writeUInt16(0x1234);
    frame.writeBytes("\x01\x02\x03\x04\x05", 5);
    // The body is 2 + 2 + 5 = 9 bytes, so the length field gets 13 while the body length field
    // behind it stays 9. Both are set apart from each other, and the test would notice if they
    // were mixed up.
    frame.setLength(uint16_t(frame.getBodyLength() + 4));
    std::vector<uint8_t> const wire(frame.getStreamPtr(), frame.getStreamPtr() + frame.getStreamLength());
    std::vector<uint8_t> const expected{31, 2, 13, 0, 9, 0, 0, 0, 0, 0, 0x34, 0x12, 1, 2, 3, 4, 5};
    EXPECT_EQ(wire, expected);
}

TEST_F(TraceRootTest, DeviceNamesRefuseDotDotAndOverlongNames)
{
    EXPECT_EQ(CVQTraceChannel::deviceName("radiomux"), mRoot + "/dev/kt7trace/radiomux");
    EXPECT_EQ(CVQTraceChannel::deviceName("bin/radiomux"), mRoot + "/dev/kt7trace/bin/radiomux");
    EXPECT_EQ(CVQTraceChannel::deviceName("../radiomux"), "");
    EXPECT_EQ(CVQTraceChannel::deviceName("a/../../etc/x"), "");
    // One character over the longest name allowed, 124.
    EXPECT_EQ(CVQTraceChannel::deviceName(std::string(125, 'a').c_str()), "");
    // Two dots are refused only as a whole path component; a name that merely begins with them is
    // ordinary.
    EXPECT_NE(CVQTraceChannel::deviceName("..radiomux"), "");
}

TEST_F(TraceRootTest, RegistrationWritesTheExactText)
{
    std::string const reg = devicePath("register");
    // The registration file must exist for the channel to open it, and it starts empty so that its
    // content is exactly what connect() wrote.
    std::ofstream(reg).flush();
    CVQTraceChannel channel("radiomux");
    EXPECT_FALSE(channel.connect()); // a plain file creates no device
    std::vector<uint8_t> const expected{'m', 'k', ':', 'r', 'a', 'd', 'i', 'o', 'm', 'u', 'x', 0};
    EXPECT_EQ(readFileBytes(reg), expected);
}

TEST_F(TraceRootTest, DotDotNameNeverReachesTheRegisterDevice)
{
    std::string const reg = devicePath("register");
    std::ofstream(reg).flush();
    CVQTraceChannel channel("../radiomux");
    EXPECT_FALSE(channel.connect());
    // The file is there and could be written, so its being empty shows that the name was refused
    // before registration.
    EXPECT_TRUE(readFileBytes(reg).empty());
}

TEST_F(TraceRootTest, VersionQueryWithoutDeviceFailsAndAFailedQueryReadsAsZero)
{
    CVQTraceChannel channel("radiomux");
    // Starts at 9.9.9 so that the zeros below can only come from the call.
    CVQVersion version(9, 9, 9);
    EXPECT_FALSE(channel.getTraceServerVersion(version));
    std::ofstream(devicePath("register")).flush(); // opens, but answers no device control
    // The result tells that the registration device could be opened, not that the query was
    // answered; a caller has to take version 0.0.0 as unknown.
    EXPECT_TRUE(channel.getTraceServerVersion(version));
    EXPECT_EQ(version.mMajor, 0);
    EXPECT_EQ(version.mMinor, 0);
    EXPECT_EQ(version.mThird, 0);
}

TEST_F(TraceRootTest, BufferSizeThreeWritesTheThirdFrameWithTheFirstTwo)
{
    makeFileDevice("radiomux");
    CVQTraceChannel channel("radiomux");
    ASSERT_TRUE(channel.connect());
    channel.setBufferSize(3);
    sendFrame(channel, 1);
    sendFrame(channel, 2);
    // Two frames stay below the buffer size of 3 and are held back; the third reaches it and takes
    // the others along in order.
    EXPECT_TRUE(readFileBytes(devicePath("radiomux")).empty());
    EXPECT_EQ(channel.getQueuedCount(), 2U);
    sendFrame(channel, 3);
    EXPECT_EQ(markers(splitFrames(readFileBytes(devicePath("radiomux")))), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(channel.getQueuedCount(), 0U);
}

struct CacheCase {
    bool ring;
    // Markers left of the frames 1 to 4 when the cache holds 2.
    std::vector<uint8_t> kept;
};

class CacheTest : public TraceRootTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheTest, FullCacheDropsNewestOrOldestAndReportsOnce)
{
    // The channel is not connected while the four frames are sent, so they go to the cache and not
    // to a device.
    CVQTraceChannel channel("radiomux");
    channel.setCacheSize(2);
    channel.setRingBufferingMode(GetParam().ring);
    sendFrame(channel, 1);
    sendFrame(channel, 2);
    sendFrame(channel, 3);
    sendFrame(channel, 4);
    std::string const log = slog();
    size_t const first = log.find("Cache overflow - skipping messages...");
    ASSERT_NE(first, std::string::npos);
    // Frames 3 and 4 both find the cache full, but the notice appears once.
    EXPECT_EQ(log.find("Cache overflow", first + 1), std::string::npos);
    EXPECT_NE(log.find(" 4 "), std::string::npos) << "notice severity";
    // Cached frames leave first and in order once the server is there.
    makeFileDevice("radiomux");
    ASSERT_TRUE(channel.connect());
    channel.flushBuffer();
    EXPECT_EQ(markers(splitFrames(readFileBytes(devicePath("radiomux")))), GetParam().kept);
}

// Without ring mode a full cache turns away new frames and 1 and 2 stay; with it the oldest make
// room and 3 and 4 stay.
INSTANTIATE_TEST_SUITE_P(Modes, CacheTest, ::testing::Values(CacheCase{false, {1, 2}}, CacheCase{true, {3, 4}}));

// A channel caches nothing until setCacheSize() is called, in contrast to the cache test above.
TEST_F(TraceRootTest, WithoutCacheFramesOfAnUnconnectedChannelAreDropped)
{
    CVQTraceChannel channel("radiomux");
    sendFrame(channel, 1);
    EXPECT_EQ(channel.getQueuedCount(), 0U);
}

TEST_F(TraceRootTest, SidNoticeIsLoggedOnceUntilReset)
{
    makeFileDevice("radiomux");
    CVQTraceHelper::getInstance().setProcessName("radiomux");
    CVQTraceChannel channel("radiomux");
    ASSERT_TRUE(channel.connect());
    sendFrame(channel, 1);
    sendFrame(channel, 2);
    // Frame 2 adds no second notice because the flag is already set. The reset is a static call,
    // not tied to one channel, and lets frame 3 log the text again, so it is found exactly twice.
    CVQTraceChannel::resetSidFlag();
    sendFrame(channel, 3);
    std::string const log = slog();
    std::string const text = "[radiomux] sha-1 identification for SID has not been initialized";
    size_t const first = log.find(text);
    ASSERT_NE(first, std::string::npos);
    size_t const second = log.find(text, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log.find(text, second + 1), std::string::npos);
}

// Commands read from a device that is a plain file holding the bytes.
class CommandReadTest : public TraceRootTest {
protected:
    void connectWith(std::vector<uint8_t> const& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the channel opens it.
        std::ofstream(devicePath("radiomux"), std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        CVQTraceHelper::getInstance().setChannel(&mChannel);
        ASSERT_TRUE(mChannel.connect());
    }
    // A member, not a local of connectWith(), because the helper is handed its address and uses it
    // while commands are read.
    CVQTraceChannel mChannel{"radiomux"};
};

TEST_F(CommandReadTest, ACommandIsReadAndExecuted)
{
    uint16_t const id = gsTraceServerScopeDef_test_Channel_cmd.mScopeId;
    // Command 3 sets a scope's filter: the scope id with its low byte first, then the new filter
    // value 0x46.
    connectWith({3, uint8_t(id), uint8_t(id >> 8), 0x46, 0});
    mChannel.readMessage(2000);
    EXPECT_EQ(gsTraceServerScopeDef_test_Channel_cmd.mFilter.load(), 0x46);
    EXPECT_TRUE(mChannel.isConnected());
}

TEST_F(CommandReadTest, EndOfStreamIsAnErrorNotAnEmptyCommand)
{
    connectWith({});
    ::testing::internal::CaptureStderr();
    mChannel.readMessage(2000);
    std::string const err = ::testing::internal::GetCapturedStderr();
    // A read of 0 bytes must not be taken for a command: nothing is reported as unknown, and the
    // channel closes its device instead.
    EXPECT_EQ(err.find("Unknown command"), std::string::npos);
    EXPECT_FALSE(mChannel.isConnected());
    EXPECT_NE(slog().find("Error during read(), closing trace device"), std::string::npos);
}

TEST_F(CommandReadTest, ACutPayloadIsNotExecuted)
{
    // Command 9 announcing 10 bytes, of which 6 arrive before the stream ends.
    connectWith({9, 10, 0, 0, 0, 0, 0, 1, 0, 7, 0});
    ::testing::internal::CaptureStderr();
    mChannel.readMessage(2000);
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_FALSE(mChannel.isConnected());
    // The one file serves both directions, so a reply would make it longer than the 5 + 6 = 11
    // bytes put there.
    EXPECT_EQ(readFileBytes(devicePath("radiomux")).size(), 11U) << "no reply was written";
}

struct PayloadCase {
    size_t payload; // bytes after the command's length, all of them sent
    bool runs;
};

void PrintTo(PayloadCase const& c, std::ostream* os)
{
    *os << c.payload << " bytes";
}

class PayloadBoundTest : public CommandReadTest, public ::testing::WithParamInterface<PayloadCase> {};

// The whole payload is there to read, so only the bound keeps it from being
// taken in and run.
TEST_P(PayloadBoundTest, APayloadOverTheBoundIsNeitherTakenInNorRun)
{
    // countingCall() already supplies 8 payload bytes, so only the rest is asked for; the 5 more
    // checked below are the command byte and its length.
    std::vector<uint8_t> const bytes = countingCall(GetParam().payload - 8);
    ASSERT_EQ(bytes.size(), GetParam().payload + 5);
    connectWith(bytes);
    gChannelCalls = 0;
    // Measured after the command has been built and the channel connected, so that only what
    // readMessage() allocates is counted.
    long long const before = static_cast<long long>(testsupport::heapBytesInUse());
    mChannel.readMessage(2000);
    long long const grown = static_cast<long long>(testsupport::heapBytesInUse()) - before;
    if (GetParam().runs) {
        EXPECT_EQ(gChannelCalls, 1);
        EXPECT_TRUE(mChannel.isConnected());
    } else {
        EXPECT_EQ(gChannelCalls, 0);
        EXPECT_FALSE(mChannel.isConnected());
        // Leaves room for small allocations such as log text, but not for a buffer sized from the
        // announced length.
        EXPECT_LT(grown, 16 * 1024) << "room was taken for the refused payload";
        EXPECT_EQ(readFileBytes(devicePath("radiomux")).size(), bytes.size()) << "a reply was written";
    }
}

// The bound itself still runs and one byte more does not. The last row is far over it, which makes
// a buffer taken in advance easy to see in the heap figure.
INSTANTIATE_TEST_SUITE_P(Sizes, PayloadBoundTest,
                         ::testing::Values(PayloadCase{CVQTraceChannel::kMaxPayload, true},
                                           PayloadCase{CVQTraceChannel::kMaxPayload + 1, false},
                                           PayloadCase{4 * CVQTraceChannel::kMaxPayload, false}));

TEST_F(TraceRootTest, ChannelNameBeyond124CharactersDoesNotConnect)
{
    std::string const name(125, 'a');
    CVQTraceChannel channel(name.c_str());
    EXPECT_FALSE(channel.connect());
}

TEST_F(TraceRootTest, CommandCutByATimeOutKeepsItsBytesForTheNextRead)
{
    CVQTraceScopeDef& def = gsTraceServerScopeDef_test_Channel_cmd;
    ASSERT_EQ(mkfifo(devicePath("radiomux").c_str(), 0600), 0);
    CVQTraceChannel channel("radiomux");
    CVQTraceHelper::getInstance().setChannel(&channel);
    ASSERT_TRUE(channel.connect());
    // Must follow connect(): a non-blocking open for writing fails until the channel holds the
    // reading end.
    int const peer = open(devicePath("radiomux").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    // The cut falls in the middle of the 2-byte scope id, so the channel has to keep both the
    // command byte and half of the id.
    uint8_t const first[] = {3, uint8_t(def.mScopeId)};
    uint8_t const rest[] = {uint8_t(def.mScopeId >> 8), 0x44, 0};
    ASSERT_EQ(write(peer, first, sizeof first), ssize_t(sizeof first));
    channel.readMessage(100); // ends by its time-out with the command half read
    EXPECT_TRUE(channel.isConnected());
    EXPECT_EQ(def.mFilter.load(), 0);
    ASSERT_EQ(write(peer, rest, sizeof rest), ssize_t(sizeof rest));
    channel.readMessage(2000);
    // Had the first two bytes been dropped at the time-out, the remaining three would have been
    // read as the start of another command and the filter would still be 0.
    EXPECT_EQ(def.mFilter.load(), 0x44);
    close(peer);
}

// The device's server takes no connections (a stopped trace tool whose queue
// of pending ones is full): connect() gives up at its bound, and registers
// nothing, since that server would not serve its registration device either.
TEST_F(TraceRootTest, ConnectToADeviceThatTakesNoConnectionsEndsAtItsBoundWithoutRegistering)
{
    class Unserved : public qnx::ResourceManagerServer::IHandler {
        int onDevctl(int, uint32_t, std::vector<uint8_t>&, int&) override { return ENOSYS; }
    } handler;
    qnx::ResourceManagerServer server(handler);
    ASSERT_TRUE(server.listen(devicePath("radiomux")));
    // Keeps the server's queue of pending connections full while it lives, so it has to stay in
    // scope during connect().
    testsupport::FullListenQueue const queue(devicePath("radiomux"));
    ASSERT_TRUE(queue.full());
    std::ofstream(devicePath("register")).flush();

    CVQTraceChannel channel("radiomux");
    // Starts as true, so that false afterwards is really connect()'s result.
    std::atomic<bool> connected{true};
    testsupport::Event done;
    std::thread connecting([&] {
        connected.store(channel.connect());
        done.set();
    });
    bool const ended = done.wait();
    // If connect() is still waiting, one connection is served to let it go on; otherwise the join
    // below would hang instead of the test failing.
    if (!ended) {
        (void)server.serveOnce(0); // takes the connection it waits for
    }
    // Comes before the ASSERT: the thread uses locals by reference, and leaving the test with it
    // unjoined would end the process.
    connecting.join();
    ASSERT_TRUE(ended) << "connect() waited for room in the server's queue";
    EXPECT_FALSE(connected.load());
    EXPECT_FALSE(channel.isConnected());
    // The registration file exists and could be written, so empty means that registration was not
    // tried.
    EXPECT_TRUE(readFileBytes(devicePath("register")).empty());
    EXPECT_EQ(slog().find("Cannot open trace device"), std::string::npos) << slog();
}
