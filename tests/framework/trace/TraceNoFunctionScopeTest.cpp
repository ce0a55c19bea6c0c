// A definition without function name is known to the trace server by an id
// (the group pointer) instead of its name, in frames 41 and 40.
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceScopeManager.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A named array gives the definition, the direct sends and groupId() one and the same address.
// Equal literals written in several places need not share one.
char const kGroup[] = "test_NoFunction";

// The frames have 32 bits for the id, so on a 64-bit system the low half of the pointer is what
// gets compared.
uint32_t groupId()
{
    return uint32_t(reinterpret_cast<uintptr_t>(kGroup));
}

} // namespace

class TraceNoFunctionScopeTest : public TraceFileDeviceTest {
protected:
    // The base class must set up the device first. Filter 0x04 then lets both enter and exit
    // through.
    void SetUp() override
    {
        TraceFileDeviceTest::SetUp();
        CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
        manager.setSilent(false);
        manager.setFilter(mDef.mScopeId, 0x04);
    }

    // The frame 40 of one level: time, process, thread, 0, scope id, id.
    void expectMessageFrame(TestFrame const& f, uint8_t level, size_t bodySize) const
    {
        EXPECT_EQ(f.type, 40);
        EXPECT_EQ(f.subtype, level);
        ASSERT_EQ(f.body.size(), bodySize);
        EXPECT_EQ(f.length, bodySize);
        EXPECT_EQ(le32(f.body, 4), uint32_t(getpid()));
        EXPECT_EQ(le32(f.body, 8), uint32_t(::syscall(SYS_gettid)));
        EXPECT_EQ(le16(f.body, 12), 0);
        EXPECT_EQ(le16(f.body, 14), mDef.mScopeId);
        EXPECT_EQ(le32(f.body, 16), groupId());
    }

    // Belongs to the fixture, so each test registers a fresh definition whose description has not
    // been sent yet. It is constructed before SetUp, which needs its scope id.
    CVQTraceScopeDef mDef{kGroup, nullptr};
};

TEST_F(TraceNoFunctionScopeTest, EnterAndExitAreFrames40AfterOneFrame41)
{
    {
        CVQTraceScope scope(mDef);
    }
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 3U);
    EXPECT_EQ(f[0].type, 41);
    EXPECT_EQ(f[0].subtype, 3);
    ASSERT_EQ(f[0].body.size(), 13U);
    EXPECT_EQ(f[0].length, 13);
    EXPECT_EQ(le32(f[0].body, 0), uint32_t(getpid()));
    EXPECT_EQ(le16(f[0].body, 4), mDef.mScopeId);
    EXPECT_EQ(f[0].body[6], 0);    // event class
    EXPECT_EQ(f[0].body[7], 1);    // media
    EXPECT_EQ(f[0].body[8], 0x04); // filter
    EXPECT_EQ(le32(f[0].body, 9), groupId());
    expectMessageFrame(f[1], 0x04, 20);
    expectMessageFrame(f[2], 0x08, 20);
    // Enter may share its time stamp with exit but must not be later.
    EXPECT_LE(le32(f[1].body, 0), le32(f[2].body, 0));
}

TEST_F(TraceNoFunctionScopeTest, TextFollowsTheIdWithItsNulAndIsCutAt399)
{
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    // Called directly, the helper sends levels 0x40 and 0x20 although the filter holds neither
    // bit. The caller is expected to have checked it.
    helper.sendTraceMsgEx(0x40, "hello", kGroup, mDef);
    std::string const longText(500, 'y');
    helper.sendTraceMsgEx(0x20, longText.c_str(), kGroup, mDef);
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 3U);
    EXPECT_EQ(f[0].type, 41);
    // The fixed part takes 20 bytes, then come five letters and the NUL. The long text below is
    // cut to 399 characters, which with the NUL make 400.
    expectMessageFrame(f[1], 0x40, 20 + 6);
    EXPECT_EQ(std::memcmp(&f[1].body[20], "hello", 6), 0);
    expectMessageFrame(f[2], 0x20, 20 + 400);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&f[2].body[20])), std::string(399, 'y'));
}

TEST_F(TraceNoFunctionScopeTest, OnlyTheTraceServerHearsEnterAndExit)
{
    // 0x89 contains the console bit 0x08 as well as the trace client bit 0x01, yet standard output
    // must stay empty for enter and exit.
    CVQTraceScopeManager::getInstance().setMedia(mDef.mScopeId, mDef.mScopeId, 0x89);
    ::testing::internal::CaptureStdout();
    {
        CVQTraceScope scope(mDef);
    }
    std::string const out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.empty()) << out;
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 3U);
    EXPECT_EQ(f[0].type, 41);
    EXPECT_EQ(f[0].body[7], 0x89);
    EXPECT_EQ(f[1].type, 40);
    EXPECT_EQ(f[2].type, 40);
}

TEST_F(TraceNoFunctionScopeTest, ScopeListDescribesItWithFrame41)
{
    CVQTraceHelper::getInstance().replyScopeList();
    size_t described = 0;
    for (TestFrame const& f : frames()) {
        if (f.type == 41) {
            // In the list reply the description has subtype 0, whereas the one sent ahead of a
            // first message has 3.
            EXPECT_EQ(f.subtype, 0);
            ASSERT_EQ(f.body.size(), 13U);
            EXPECT_EQ(le16(f.body, 4), mDef.mScopeId);
            EXPECT_EQ(le32(f.body, 9), groupId());
            ++described;
        } else if (f.type == 24) {
            // The same scope must not be described a second time by name.
            EXPECT_NE(le16(f.body, 4), mDef.mScopeId);
        }
    }
    EXPECT_EQ(described, 1U);
}
