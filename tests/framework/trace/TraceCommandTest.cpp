/*
 * Drives the trace command handlers and checks which frames they write to a file standing in for
 * the trace device. Commands go in by number and data through executeCmd, or as a payload through
 * execute when a callback is to be run. The frames read back are then compared field by field.
 * Scopes and callbacks at namespace scope register once for the whole program, so the tests
 * compute ids and indexes at run time. The two callbacks report what they received through
 * globals, which a test has to set or clear before calling.
 */
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceCommand.h"
#include "framework/trace/CVQTraceScopeManager.h"

#include <cstring>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_test_Cmd_a("test_Cmd", "a");
CVQTraceScopeDef gsTraceServerScopeDef_test_Cmd_b("test_Cmd", "b");

int gLastArgument = 0;

// Keeps the argument for the test to inspect. The result -1 is easy to recognise in the reply,
// where it reads back as 0xFFFFFFFF.
int plainCallback(int argument)
{
    gLastArgument = argument;
    return -1;
}

CVQTraceCallbackDef gPlain(&plainCallback, "testPlain", "no parameters");

int textCallback(int);
CVQTraceCallbackDef gWithParams(&textCallback, "testWithParams", "string parameter, string return value");
CVQTraceCallbackParam gTextParam(gWithParams, "text", VQTraceCallbackType::eString);
CVQTraceCallbackParam gNumberParam(gWithParams, "number", VQTraceCallbackType::eInt);
CVQTraceCallbackRetVal gTextRet(gWithParams, "echo", VQTraceCallbackType::eString);
std::string gSeenText;
std::string gReturnText;

// Reads the text without naming a row and gets row 0, so a text sent for another row leaves
// gSeenText empty. A string goes back only while gReturnText is filled. Adding mRowCount to the
// argument lets the reply frame show how many rows were counted.
int textCallback(int argument)
{
    CVQString text;
    gWithParams.getString(gTextParam, text);
    gSeenText = text.c_str();
    if (!gReturnText.empty()) {
        gWithParams.returnString(gTextRet, CVQString(gReturnText.c_str()));
    }
    return argument + gWithParams.mRowCount;
}

// Finds the index by comparing addresses, because the position in the list depends on what else
// registered before. An unregistered definition gives ~0U.
unsigned int indexOf(CVQTraceCallbackDef const& def)
{
    CVQTraceCallbackManager& m = CVQTraceCallbackManager::getInstance();
    for (unsigned int i = 0; i < m.getNumberOfCallbacks(); ++i) {
        if (&m.getCallbackDef(i) == &def) {
            return i;
        }
    }
    return ~0U;
}

} // namespace

class TraceCommandTest : public TraceFileDeviceTest {
protected:
    // Sends the payload as command 9, which runs a callback, along the same execute path as a
    // received command.
    void call(std::vector<uint8_t> const& payload)
    {
        CVQTraceCommand command(9, uint32_t(payload.size()));
        command.mPayload.write(payload.data(), unsigned(payload.size()));
        CVQTraceHelper::getInstance().execute(command);
    }

    // Builds the eight bytes that open a call, low byte first: index in two, token in two,
    // argument in four. Token 0x1234 becomes 34 12.
    static std::vector<uint8_t> head(unsigned int index, uint16_t token, int32_t argument)
    {
        return {uint8_t(index),    uint8_t(index >> 8),    uint8_t(token),          uint8_t(token >> 8),
                uint8_t(argument), uint8_t(argument >> 8), uint8_t(argument >> 16), uint8_t(argument >> 24)};
    }
};

// One command with its packed data: the low 16 bits hold the scope id, the next 8 the filter or
// media value, and for the range commands 11 and 15 the top 8 the number of scopes. 0x02040000
// thus sets 0x04 on two scopes from the first id on.
struct FilterCase {
    unsigned int command;
    uint32_t data;
    uint8_t expectA;
    uint8_t expectB;
    bool relative = true; // data's scope id counts from test_Cmd_a
};

class FilterCommandTest : public TraceCommandTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterCommandTest, SetsFiltersOrMediaOfScopes)
{
    CVQTraceScopeDef& a = gsTraceServerScopeDef_test_Cmd_a;
    CVQTraceScopeDef& b = gsTraceServerScopeDef_test_Cmd_b;
    // The range cases and the offset 1 in the data reach scope b only if the two ids are adjacent.
    ASSERT_EQ(b.mScopeId, a.mScopeId + 1);
    FilterCase const& c = GetParam();
    // Adding the id changes the low half alone as long as the sum stays within 16 bits. 0x00460001
    // with a at id 12 becomes 0x0046000D, which is b.
    uint32_t const data = c.relative ? c.data + a.mScopeId : c.data;
    CVQTraceHelper::getInstance().executeCmd(c.command, int(data));
    bool const media = c.command == 14 || c.command == 15;
    EXPECT_EQ(media ? a.mMedia.load() : a.mFilter.load(), c.expectA);
    EXPECT_EQ(media ? b.mMedia.load() : b.mFilter.load(), c.expectB);
}

// Zero is the untouched filter, while untouched media is 1, which is why a keeps 1 when command 14
// addresses b.
INSTANTIATE_TEST_SUITE_P(Table, FilterCommandTest,
                         ::testing::Values(FilterCase{3, 0x00460000u, 0x46, 0},       // one scope
                                           FilterCase{3, 0x00460001u, 0, 0x46},       // the next one
                                           FilterCase{11, 0x02040000u, 0x04, 0x04},   // range of two
                                           FilterCase{11, 0x00040000u, 0, 0},         // count 0 changes nothing
                                           FilterCase{14, 0x000C0001u, 1, 0x0C},      // media of one scope
                                           FilterCase{15, 0x02080000u, 0x08, 0x08},   // media of a range
                                           FilterCase{3, 0x0046FFFFu, 0, 0, false})); // id 65535: the dummy only

TEST_F(TraceCommandTest, SilentCommandLiftsAndRestoresSilence)
{
    CVQTraceScopeDef& a = gsTraceServerScopeDef_test_Cmd_a;
    CVQTraceHelper& helper = CVQTraceHelper::getInstance();
    // The filter is stored during silence, but the effective mask stays 0 until command 4 with
    // data 0 lifts it. Silencing again clears the mask and keeps the filter.
    helper.executeCmd(3, int(a.mScopeId | 0x00420000u));
    EXPECT_EQ(a.mEffectiveMask.load(), 0);
    helper.executeCmd(4, 0);
    EXPECT_EQ(a.mEffectiveMask.load(), 0x42);
    helper.executeCmd(4, 1);
    EXPECT_EQ(a.mEffectiveMask.load(), 0);
    EXPECT_EQ(a.mFilter.load(), 0x42);
}

TEST_F(TraceCommandTest, UnknownCommandsArePrintedOnStandardError)
{
    ::testing::internal::CaptureStderr();
    CVQTraceHelper::getInstance().executeCmd(6, 0);
    // Command 13 is known, so it must add no line to the captured text, which is compared as a
    // whole.
    CVQTraceHelper::getInstance().executeCmd(13, 2); // does nothing
    CVQTraceHelper::getInstance().executeCmd(19, 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown command 6:0\nUnknown command 19:7\n");
    EXPECT_TRUE(frames().empty());
}

TEST_F(TraceCommandTest, ProcessInfoAndMediaHandlers)
{
    CVQTraceHelper::getInstance().executeCmd(1, 0);
    CVQTraceHelper::getInstance().executeCmd(16, 0);
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 2U);
    EXPECT_EQ(f[0].type, 23);
    EXPECT_EQ(f[0].subtype, 0);
    EXPECT_EQ(le32(f[0].body, 0), uint32_t(getpid()));
    EXPECT_EQ(le16(f[0].body, 4), CVQTraceScopeManager::getInstance().getScopeCount());
    EXPECT_EQ(f[0].body[6], 1); // silent
    // The length 9 takes in the terminating NUL, which the frame carries too.
    EXPECT_EQ(std::string(f[0].body.begin() + 7, f[0].body.end()), std::string("radiomux", 9));
    EXPECT_EQ(f[1].type, 45);
    // The explicit length 42 keeps the embedded NULs and leaves out the literal's own, which is
    // then appended. The literal is split before Console because the C would otherwise be read as
    // another hex digit of \x08.
    std::string const expected = std::string("\x01Trace Client\0\x02Kernel Trace\0\x04Slog\0\x08"
                                             "Console",
                                             42) +
                                 '\0';
    EXPECT_EQ(std::string(f[1].body.begin() + 4, f[1].body.end()), expected);
}

TEST_F(TraceCommandTest, ScopeListSendsProgressStepsByScopeCount)
{
    CVQTraceHelper::getInstance().executeCmd(2, 0);
    unsigned int const count = CVQTraceScopeManager::getInstance().getScopeCount();
    // The step widens with the number of scopes: 25 scopes give progress at 0, 10 and 20, and 120
    // give it at 0, 50 and 100.
    unsigned int const step = count <= 9 ? 1 : count <= 99 ? 10 : 50;
    std::vector<TestFrame> const f = frames();
    ASSERT_GE(f.size(), 2U);
    EXPECT_EQ(f[0].type, 20);
    EXPECT_EQ(f[0].subtype, 6);
    EXPECT_EQ(le32(f[0].body, 0), count);
    std::vector<uint32_t> steps;
    unsigned int descriptions = 0;
    for (size_t i = 1; i < f.size(); ++i) {
        if (f[i].type == 18 && f[i].subtype == 1) {
            steps.push_back(le32(f[i].body, 4));
        } else if (f[i].type == 24) {
            EXPECT_EQ(f[i].subtype, 0);
            // Descriptions have to arrive in id order without gaps, so the running count doubles
            // as the expected id.
            EXPECT_EQ(le16(f[i].body, 4), descriptions);
            ++descriptions;
        }
    }
    EXPECT_EQ(descriptions, count);
    std::vector<uint32_t> expected;
    for (unsigned int id = 0; id < count; id += step) {
        expected.push_back(id);
    }
    EXPECT_EQ(steps, expected);
}

TEST_F(TraceCommandTest, CallbackListDescribesACallbackWithoutParameters)
{
    CVQTraceHelper::getInstance().executeCmd(8, 0);
    unsigned int const count = CVQTraceCallbackManager::getInstance().getNumberOfCallbacks();
    unsigned int const plain = indexOf(gPlain);
    std::vector<TestFrame> const f = frames();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].type, 18);
    EXPECT_EQ(le32(f[0].body, 4), count);
    size_t i = 0;
    // Other callbacks may be listed first, so this skips to the description whose index matches.
    while (i < f.size() && !(f[i].type == 26 && le16(f[i].body, 4) == plain)) {
        ++i;
    }
    // The two frames after the description are read below, so they must exist.
    ASSERT_LT(i + 2, f.size());
    // Subtype 255 marks the last callback of the list, and the others carry 0.
    EXPECT_EQ(f[i].subtype, plain + 1 == count ? 255 : 0);
    EXPECT_EQ(f[i].body[6], 1); // parameter count at least 1
    EXPECT_EQ(f[i].body[7], 0);
    // The name fills a fixed field of 40 bytes padded with zeros: 9 characters and 31 NULs. The
    // description text starts right behind it, at 50.
    std::string const name(reinterpret_cast<char const*>(&f[i].body[10]), 40);
    EXPECT_EQ(name, std::string("testPlain") + std::string(31, '\0'));
    EXPECT_EQ(std::string(f[i].body.begin() + 50, f[i].body.end()), std::string("no parameters", 14));
    EXPECT_EQ(f[i + 1].type, 27);
    EXPECT_EQ(f[i + 1].subtype, 1);
    EXPECT_EQ(std::string(f[i + 1].body.begin() + 6, f[i + 1].body.end()),
              std::string("Generated default parameter", 28));
    EXPECT_EQ(f[i + 2].type, 18); // no frame 28, then the progress step
    EXPECT_EQ(le32(f[i + 2].body, 4), plain);
}

TEST_F(TraceCommandTest, CallingBeyondTheListSendsNothing)
{
    call(head(CVQTraceCallbackManager::getInstance().getNumberOfCallbacks() + 2, 5, 7));
    EXPECT_TRUE(frames().empty());
}

TEST_F(TraceCommandTest, DefaultParameterRecordReplacesTheArgument)
{
    std::vector<uint8_t> payload = head(indexOf(gPlain), 0x1234, 7);
    // A record for parameter 0, row 0, with the 32-bit value 9. It takes precedence over the 7 in
    // the head, even though gPlain declares no parameter.
    payload.insert(payload.end(), {0, 0, 0, 9, 0, 0, 0});
    call(payload);
    EXPECT_EQ(gLastArgument, 9);
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 1U);
    EXPECT_EQ(f[0].type, 30);
    EXPECT_EQ(le32(f[0].body, 4), indexOf(gPlain));
    EXPECT_EQ(le16(f[0].body, 8), 0x1234);
    EXPECT_EQ(le32(f[0].body, 12), 0xFFFFFFFFu);
    // The token of the call is current only while the callback runs and must be back at 0
    // afterwards.
    EXPECT_EQ(CVQTraceCallbackContext::sCurrentACT, 0);
}

TEST_F(TraceCommandTest, ParameterRecordsAreReadUpToThePayloadEnd)
{
    std::vector<uint8_t> payload = head(indexOf(gWithParams), 3, 100);
    payload.insert(payload.end(), {0, 2, 0, 3, 0, 'h', 'i', 0}); // text row 2
    payload.insert(payload.end(), {1, 0, 0, 5, 0, 0, 0});        // number row 0
    payload.insert(payload.end(), {0, 4, 0, 200, 0, 'x'});       // cut short: ignored
    // With no text to return, the reply is the single result frame.
    gReturnText.clear();
    call(payload);
    std::vector<TestFrame> const f = frames();
    ASSERT_EQ(f.size(), 1U);
    // The row count follows the record read last, not the highest row: the number in row 0 gives
    // 1, although the text came in row 2.
    EXPECT_EQ(int32_t(le32(f[0].body, 12)), 100 + 1); // rows: last row 0 + 1
    unsigned char const* data = nullptr;
    unsigned short length = 0;
    ASSERT_TRUE(gTextParam.getParamData(2, data, length));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(data), length), std::string("hi", 3));
    // The record for row 4 announces 200 bytes but brings one, so nothing may be stored for it.
    EXPECT_FALSE(gTextParam.getParamData(4, data, length));
    EXPECT_EQ(gSeenText, ""); // row 0 of the text was not sent
}

struct ReturnCase {
    std::string text;
    size_t bytes; // bytes sent, with the NUL
    bool truncatedLog;
};

class ReturnStringTest : public TraceCommandTest, public ::testing::WithParamInterface<ReturnCase> {};

// A returned string travels in a frame 31 ahead of the result frame 30. If the text was cut with a
// log entry, that entry comes before both, and i skips it.
TEST_P(ReturnStringTest, CutOnCharactersAndKeepsItsNul)
{
    gReturnText = GetParam().text;
    call(head(indexOf(gWithParams), 11, 0));
    // Cleared at once, since the global would otherwise make later calls of textCallback return a
    // string as well.
    gReturnText.clear();
    std::vector<TestFrame> const f = frames();
    size_t i = 0;
    if (GetParam().truncatedLog) {
        ASSERT_GE(f.size(), 1U);
        EXPECT_EQ(f[0].type, 38);
        EXPECT_EQ(f[0].subtype, 0x20);
        EXPECT_EQ(std::string(f[0].body.begin() + 12, f[0].body.end()),
                  std::string("Callback string retval truncated", 33));
        i = 1;
    }
    ASSERT_EQ(f.size(), i + 2);
    TestFrame const& ret = f[i];
    EXPECT_EQ(ret.type, 31);
    EXPECT_EQ(ret.subtype, 0);
    EXPECT_EQ(le16(ret.body, 2), 11);
    EXPECT_EQ(ret.body.size(), 4 + GetParam().bytes);
    // For this frame type the length field counts four bytes more than the body.
    EXPECT_EQ(ret.length, ret.body.size() + 4);
    EXPECT_EQ(ret.body.back(), 0);
    EXPECT_EQ(f[i + 1].type, 30);
}

// The 300 single-byte characters are cut to 252 plus the NUL, and that cut is logged.
INSTANTIATE_TEST_SUITE_P(Texts, ReturnStringTest,
                         ::testing::Values(ReturnCase{std::string(300, 'a'), 253, true},
                                           ReturnCase{[] {
                                                          // 100 characters of two bytes each make 200 bytes,
                                                          // which pass uncut with their NUL as 201.
                                                          std::string s;
                                                          for (int k = 0; k < 100; ++k)
                                                              s += "\xC3\xA4";
                                                          return s;
                                                      }(),
                                                      201, false},
                                           ReturnCase{[] {
                                                          // 500 bytes are cut to 398, which is 199 whole
                                                          // characters, plus the NUL. One more byte would
                                                          // split a character. This cut leaves no log entry.
                                                          std::string s;
                                                          for (int k = 0; k < 250; ++k)
                                                              s += "\xC3\xA4";
                                                          return s;
                                                      }(),
                                                      399, false}));
