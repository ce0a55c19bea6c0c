/*
 * Checks how a trace scope turns enter, exit and text into frames, console lines and system log
 * entries. Each test sets silence, filter and media in the scope manager, lets a scope trace, and
 * then reads back the device file, the captured streams or the log. The fixture joins the helper
 * to a channel on a file device. Tracing starts out silent, so a test that expects output has to
 * lift that first.
 */
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceScopeManager.h"

#include <cstring>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_test_Scope_run("test_Scope", "run");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CAudioManagerHandler_init("radiomux_CAudioManagerHandler", "init");
CVQTraceScopeDef& gScope = gsTraceServerScopeDef_test_Scope_run;

} // namespace

class TraceScopeTest : public TraceRootTest
{
protected:
    // The device file has to exist before connect() opens it, and the base class must first
    // prepare the root directory it lies in.
    void SetUp() override
    {
        TraceRootTest::SetUp();
        makeFileDevice("radiomux");
        CVQTraceHelper& helper = CVQTraceHelper::getInstance();
        helper.setProcessName("radiomux");
        helper.setChannel(&mChannel);
        ASSERT_TRUE(mChannel.connect());
    }

    // Reads the file from its start on each call, so the result holds all frames since SetUp and
    // not just the new ones.
    std::vector<TestFrame> frames() { return splitFrames(readFileBytes(devicePath("radiomux"))); }

    CVQTraceChannel mChannel{"radiomux"};
};

TEST_F(TraceScopeTest, SilentTracingSendsNothingWhateverTheFilter)
{
    // Silence is left on here, so even a filter that admits enter, exit and messages must produce
    // nothing, not even a description.
    CVQTraceScopeManager::getInstance().setFilter(gScope.mScopeId, 0x46);
    {
        CVQTraceScope scope(gScope);
        scope.sendFormattedMessage("hello %d", 1);
    }
    EXPECT_TRUE(frames().empty());
}

TEST_F(TraceScopeTest, EnterAndExitFramesFollowOneDescription)
{
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    manager.setFilter(gScope.mScopeId, 0x04);
    {
        CVQTraceScope scope(gScope);
    }
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 3U);
    EXPECT_EQ(f[0].type, 24);
    EXPECT_EQ(f[0].subtype, 3);
    EXPECT_EQ(le32(f[0].body, 0), uint32_t(getpid()));
    EXPECT_EQ(le16(f[0].body, 4), gScope.mScopeId);
    EXPECT_EQ(f[0].body[6], 0);    // event class
    EXPECT_EQ(f[0].body[7], 1);    // media
    EXPECT_EQ(f[0].body[8], 0x04); // filter
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&f[0].body[9])), "test_Scope_run");
    // Nine bytes of fixed fields, then the 14 characters of the name and its NUL.
    EXPECT_EQ(f[0].body.size(), 9U + 15U);
    // Filter 0x04 alone brings both frames: level 4 for enter and level 8 for exit.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(f[i].type, 17);
        EXPECT_EQ(f[i].subtype, i == 1 ? 4 : 8);
        // Sixteen bytes of fixed fields and one NUL, since enter and exit carry an empty text.
        ASSERT_EQ(f[i].body.size(), 17U);
        EXPECT_EQ(f[i].length, 17);
        EXPECT_EQ(le32(f[i].body, 4), uint32_t(getpid()));
        EXPECT_EQ(le16(f[i].body, 12), 0);
        EXPECT_EQ(le16(f[i].body, 14), gScope.mScopeId);
        EXPECT_EQ(f[i].body[16], 0);
    }
}

TEST_F(TraceScopeTest, DescriptionIsSentAgainAfterCommand18)
{
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    // Without 0x04 in the filter, the scope adds no enter or exit frames to the sequence checked
    // below.
    manager.setFilter(gScope.mScopeId, 0x40);
    CVQTraceScope scope(gScope);
    scope.sendFormattedMessage("one");
    scope.sendFormattedMessage("two");
    // Command 18 makes the helper forget which scopes it has described, so the next message is
    // preceded by a new frame 24.
    CVQTraceHelper::getInstance().executeCmd(18, 0);
    scope.sendFormattedMessage("three");
    std::vector<uint8_t> types;
    for (auto const& f : frames()) {
        types.push_back(f.type);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{24, 17, 17, 24, 17}));
}

TEST_F(TraceScopeTest, MessageTextIsCutAt399Characters)
{
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    manager.setFilter(gScope.mScopeId, 0x40);
    std::string const text(500, 'x');
    // Passing the text through %s makes the cut apply to the formatted result and not to the
    // format string.
    CVQTraceScope(gScope).sendFormattedMessage("%s", text.c_str());
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 2U);
    EXPECT_EQ(f[1].subtype, 0x40);
    // Sixteen bytes of fixed fields, 399 characters and the NUL make the 416 that the length field
    // reports.
    ASSERT_EQ(f[1].body.size(), 16U + 400U);
    EXPECT_EQ(f[1].length, 416);
    EXPECT_EQ(f[1].body.back(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(&f[1].body[16])), std::string(399, 'x'));
}

TEST_F(TraceScopeTest, SysLogAndConsoleMediaSendNoFrame)
{
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    manager.setFilter(gScope.mScopeId, 0x40);
    // 0x0C joins the system log bit 0x04 and the console bit 0x08. The trace client bit 0x01 is
    // missing, so the device file stays empty.
    manager.setMedia(gScope.mScopeId, gScope.mScopeId, 0x0C);
    ::testing::internal::CaptureStdout();
    CVQTraceScope(gScope).sendFormattedMessage("to the log");
    std::string const out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(frames().empty());
    EXPECT_NE(out.find("[MSG]@"), std::string::npos);
    EXPECT_NE(out.find("): to the log\n"), std::string::npos);
    std::string const log = slog();
    EXPECT_NE(log.find(" 5 "), std::string::npos);
    EXPECT_NE(log.find("[MSG]@"), std::string::npos);
    EXPECT_NE(log.find("to the log"), std::string::npos);
}

TEST_F(TraceScopeTest, ConsoleLineCarriesTheScopeNameWithMedia0x88)
{
    CVQTraceScopeDef& def = gsTraceServerScopeDef_radiomux_CAudioManagerHandler_init;
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    manager.setFilter(def.mScopeId, 0x22);
    // The console bit 0x08 selects the stream output, and 0x80 with it puts the full scope name in
    // angle brackets before the text. Warnings go to standard error, which is why that stream is
    // captured.
    manager.setMedia(def.mScopeId, def.mScopeId, 0x88);
    ::testing::internal::CaptureStderr();
    CVQTraceScope(def).sendFormattedWarning("careful");
    std::string const err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[WRN]@"), std::string::npos);
    EXPECT_NE(err.find("): <radiomux_CAudioManagerHandler_init> careful\n"), std::string::npos);
}

TEST_F(TraceScopeTest, FullScopeNameIsGroupUnderscoreFunction)
{
    char name[16];
    gScope.getScopeName(name, sizeof name);
    EXPECT_STREQ(name, "test_Scope_run");
    // Six bytes leave room for five characters and the NUL, so a short buffer gets a cut but
    // terminated name.
    char small[6];
    gScope.getScopeName(small, sizeof small);
    EXPECT_STREQ(small, "test_");
}

TEST(TraceHelperTags, LevelTags)
{
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x02), "ERR");
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x04), "-->");
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x08), "<--");
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x20), "WRN");
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x40), "MSG");
    // A level without a tag of its own still yields a printable string.
    EXPECT_STREQ(CVQTraceHelper::getLevelTag(0x10), "???");
}
