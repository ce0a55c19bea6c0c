// Reader: tokens and error positions, typed reads and checks, and every extractor's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "framework/CVQBuffer.h"
#include "framework/CVQString.h"
#include "tests/support/SlogCapture.h"
#include "vivizu/classes/CJSONIStream.h"

namespace {
// Stands for "no failure" among the expected offsets. It has to be negative, because 0 is a real
// failure position: "+1" fails at offset 0.
constexpr long NO_ERROR = -1;

// Turns the reader's error pointer into an offset. The text passed must be the very buffer the
// stream was built on: subtracting pointers into different arrays is undefined in C++, so an equal
// copy will not do.
long errorOffset(CJSONIStream const& is, char const* text)
{
    return is.mErrorPos == nullptr ? NO_ERROR : static_cast<long>(is.mErrorPos - text);
}

// A token as a half-open range of offsets, so that cases can be written as plain numbers. For a
// string the range leaves out the quotes: a quoted abc at the start of the text gives 1 to 4, an
// empty string 1 to 1.
struct Tok {
    JSONToken::Type type;
    long begin;
    long end;
};

// EXPECT_EQ on two token vectors compares their elements through this operator.
bool operator==(Tok const& a, Tok const& b)
{
    return a.type == b.type && a.begin == b.begin && a.end == b.end;
}

std::ostream& operator<<(std::ostream& o, Tok const& t)
{
    return o << "{" << t.type << "," << t.begin << "," << t.end << "}";
}

struct TokenCase {
    // Also becomes the last part of the gtest name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    char const* name;
    std::string text;
    std::vector<Tok> tokens;
    long errorAt; // where reading fails after the tokens
};

std::ostream& operator<<(std::ostream& o, TokenCase const& c)
{
    return o << c.name;
}

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

// Reading goes on until it fails, and running out of text counts as a failure too: "{}" gives two
// tokens and then fails at offset 2, its length. Trailing whitespace is skipped first, so " [ 1 ,
// -2.5 ] " fails at 14.
TEST_P(Tokenizer, YieldsTokensThenFailsAt)
{
    TokenCase const& c = GetParam();
    char const* const text = c.text.c_str();
    CJSONIStream is(text);
    std::vector<Tok> got;
    JSONToken token;
    while (is.read(token)) {
        got.push_back({token.type, token.begin - text, token.end - text});
        // A reader that kept returning true without advancing would loop for ever; the cap turns
        // that into a failed test.
        ASSERT_LT(got.size(), 100u);
    }
    EXPECT_EQ(c.tokens, got);
    EXPECT_EQ(c.errorAt, errorOffset(is, text));
}

using T = JSONToken;

// Where a failure is placed depends on its kind. An unterminated string fails at the byte after
// its opening quote, a cut or misspelt literal at its first letter. A number token is a run of
// number characters, hex letters and x included, so "abc" is one NUMBER; whether it converts is
// left to the extractors. In EscapedBackslashEndsBeforeQuote the backslashes at 2 and 3 form a
// pair, so the quote at 4 closes the string and x becomes a NUMBER from 5 to 6.
INSTANTIATE_TEST_SUITE_P(
    Texts, Tokenizer,
    ::testing::Values(
        TokenCase{"EmptyObject", "{}", {{T::BEGIN_OBJECT, 0, 1}, {T::END_OBJECT, 1, 2}}, 2},
        TokenCase{"Empty", "", {}, 0}, TokenCase{"OnlyWhitespace", " \t\r\n ", {}, 5},
        TokenCase{"Punctuation",
                  "{}[]:,",
                  {{T::BEGIN_OBJECT, 0, 1},
                   {T::END_OBJECT, 1, 2},
                   {T::BEGIN_ARRAY, 2, 3},
                   {T::END_ARRAY, 3, 4},
                   {T::COLON, 4, 5},
                   {T::COMMA, 5, 6}},
                  6},
        TokenCase{
            "Array",
            " [ 1 , -2.5 ] ",
            {{T::BEGIN_ARRAY, 1, 2}, {T::NUMBER, 3, 4}, {T::COMMA, 5, 6}, {T::NUMBER, 7, 11}, {T::END_ARRAY, 12, 13}},
            14},
        TokenCase{"String", "\"abc\":", {{T::STRING, 1, 4}, {T::COLON, 5, 6}}, 6},
        TokenCase{"EmptyString", "\"\"", {{T::STRING, 1, 1}}, 2},
        TokenCase{"EscapedQuoteStaysInToken", "\"a\\\"b\"", {{T::STRING, 1, 5}}, 6},
        TokenCase{"EscapedBackslashEndsBeforeQuote", "\"a\\\\\"x", {{T::STRING, 1, 4}, {T::NUMBER, 5, 6}}, 6},
        TokenCase{"UnterminatedString", "  \"abc", {}, 3}, TokenCase{"BackslashBeforeTheEnd", "\"ab\\", {}, 1},
        TokenCase{"LoneBackslash", "\"\\", {}, 1},
        TokenCase{
            "Literals", "true false null", {{T::BOOLEAN, 0, 4}, {T::BOOLEAN, 5, 10}, {T::NULL_VALUE, 11, 15}}, 15},
        TokenCase{"LiteralFollowedByAnything", "trueX", {{T::BOOLEAN, 0, 4}}, 4}, TokenCase{"CutLiteral", "tru", {}, 0},
        TokenCase{"WrongLiteral", "[nul]", {{T::BEGIN_ARRAY, 0, 1}}, 1}, TokenCase{"PlusSign", "+1", {}, 0},
        TokenCase{"FormFeedIsNoWhitespace", "\f1", {}, 0},
        TokenCase{"VerticalTabIsNoWhitespace", "1\v", {{T::NUMBER, 0, 1}}, 1},
        TokenCase{"ExponentIsOneNumber", "1e5,", {{T::NUMBER, 0, 3}, {T::COMMA, 3, 4}}, 4},
        TokenCase{"HexNumber", "0x1A}", {{T::NUMBER, 0, 4}, {T::END_OBJECT, 4, 5}}, 5},
        TokenCase{"HexLettersAreNumberCharacters", "abc", {{T::NUMBER, 0, 3}}, 3}, TokenCase{"HighByte", "\x80", {}, 0},
        TokenCase{"Tilde", "[~", {{T::BEGIN_ARRAY, 0, 1}}, 1},
        TokenCase{"StringWithRawControlsAndUtf8", "\"\x01\xC3\xA9\"", {{T::STRING, 1, 4}}, 5}),
    [](::testing::TestParamInfo<TokenCase> const& info) { return std::string(info.param.name); });

// The mismatched token is consumed before its type is compared: the bracket sits at offset 2 and
// the failure is reported at 3, just behind it.
TEST(CJSONIStreamRead, WrongTypeFailsAfterTheToken)
{
    char const text[] = "{ ]";
    CJSONIStream is(text);
    EXPECT_TRUE(is.read(JSONToken::BEGIN_OBJECT));
    EXPECT_FALSE(is.read(JSONToken::BEGIN_OBJECT));
    EXPECT_EQ(3, errorOffset(is, text));
}

TEST(CJSONIStreamRead, NullTextReadsAsEmpty)
{
    CJSONIStream is(nullptr);
    JSONToken token;
    // Finding no token is a plain "no" for check and leaves the error unset, whereas read reports
    // the same end of text as a failure.
    EXPECT_FALSE(is.check(JSONToken::BEGIN_OBJECT, false));
    EXPECT_EQ(nullptr, is.mErrorPos);
    EXPECT_FALSE(is.read(token));
    // Only the presence of an error is tested, since with a null text there is no start to measure
    // an offset from.
    EXPECT_NE(nullptr, is.mErrorPos);
}

TEST(CJSONIStreamRead, CheckStringNeedsTheWholeLiteral)
{
    char const text[] = "tr";
    CJSONIStream is(text);
    EXPECT_TRUE(is.checkString("tr"));
    EXPECT_TRUE(is.checkString(""));
    // The two-byte text ends inside the wanted literal, so the comparison must stop at the
    // terminator and answer no. "ta" below covers a difference within the text.
    EXPECT_FALSE(is.checkString("true"));
    EXPECT_FALSE(is.checkString("ta"));
}

struct CheckCase {
    char const* name;
    char const* text;
    JSONToken::Type type;
    bool consume;
    bool result;
    // Offset of the reader's position after the call. It can move without a match, because leading
    // whitespace is skipped for good: three blanks leave it at 3 even when nothing is consumed.
    long posAfter;
    long errorAt;
};

std::ostream& operator<<(std::ostream& o, CheckCase const& c)
{
    return o << c.name;
}

// Runs on plain string literals, so the pointer given to the stream is also the one the offsets
// are measured from.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, AnswersAndMoves)
{
    CheckCase const& c = GetParam();
    CJSONIStream is(c.text);
    EXPECT_EQ(c.result, is.check(c.type, c.consume));
    EXPECT_EQ(c.posAfter, is.mPos - c.text);
    EXPECT_EQ(c.errorAt, errorOffset(is, c.text));
}

// A peek judges a string by its opening quote alone, so the unterminated one answers true;
// consuming it runs to the end at 3 and fails at 1. A cut literal sets the error whichever type
// was asked for, as " nul" does at 1 when an array is wanted. A byte that starts no token, such as
// "+", only answers false here, though read fails on it. The text true is a BOOLEAN to the reader,
// so asking for TRUE_VALUE never matches it.
INSTANTIATE_TEST_SUITE_P(
    Texts, Check,
    ::testing::Values(CheckCase{"Empty", "", T::BEGIN_OBJECT, true, false, 0, NO_ERROR},
                      CheckCase{"WhitespaceIsSkippedForGood", "  \n", T::BEGIN_OBJECT, false, false, 3, NO_ERROR},
                      CheckCase{"MatchWithoutConsume", " {", T::BEGIN_OBJECT, false, true, 1, NO_ERROR},
                      CheckCase{"MatchConsumed", " {", T::BEGIN_OBJECT, true, true, 2, NO_ERROR},
                      CheckCase{"OtherPunctuation", " }", T::BEGIN_OBJECT, true, false, 1, NO_ERROR},
                      CheckCase{"StringConsumed", "\"ab\",", T::STRING, true, true, 4, NO_ERROR},
                      CheckCase{"UnterminatedStringConsumed", "\"ab", T::STRING, true, false, 3, 1},
                      CheckCase{"UnterminatedStringPeeked", "\"ab", T::STRING, false, true, 0, NO_ERROR},
                      CheckCase{"CutFalse", "fals", T::BOOLEAN, false, false, 0, 0},
                      CheckCase{"CutLiteralFailsWhateverIsWanted", " nul", T::BEGIN_ARRAY, false, false, 1, 1},
                      CheckCase{"BooleanIsNotNull", "true", T::NULL_VALUE, true, false, 0, NO_ERROR},
                      CheckCase{"NullConsumed", "null", T::NULL_VALUE, true, true, 4, NO_ERROR},
                      CheckCase{"Number", "x1", T::NUMBER, true, true, 2, NO_ERROR},
                      CheckCase{"NoTokenNoError", "+", T::NUMBER, true, false, 0, NO_ERROR},
                      CheckCase{"ReaderNeverReturnsTrueValue", "true", T::TRUE_VALUE, true, false, 0, NO_ERROR}),
    [](::testing::TestParamInfo<CheckCase> const& info) { return std::string(info.param.name); });

// One extractor case: the text, the value it leaves (starting from a sentinel) and the error.
template <typename V>
struct ValueCase {
    char const* text;
    // Equal to the sentinel where the extractor must leave its target alone.
    V value;
    long errorAt;
};

// Builds a new stream for each case, since a failed one stays failed. The sentinel should differ
// from the values the extractor can write in these cases; otherwise a target left alone looks the
// same as one that was written.
template <typename V>
void expectValues(std::vector<ValueCase<V>> const& cases, V sentinel)
{
    for (ValueCase<V> const& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        CJSONIStream is(c.text);
        V value = sentinel;
        is >> value;
        EXPECT_EQ(c.value, value);
        EXPECT_EQ(c.errorAt, errorOffset(is, c.text));
    }
}

// Values too large for 32 bits are clamped to 4294967295. A minus sign wraps within that range: -5
// gives 4294967296 - 5 = 4294967291, while -4294967296 is clamped again. When only the front of
// the token converts, that part is stored and the error is set at the token's start: " 1.5" leaves
// 1 and fails at 1. A token of another type leaves the target alone, except null, which stores 0
// without an error.
TEST(CJSONIStreamExtract, Unsigned)
{
    unsigned int const S = 777;
    expectValues<unsigned int>({{"0", 0, NO_ERROR},
                                {" 42 ", 42, NO_ERROR},
                                {"4294967295", 4294967295u, NO_ERROR},
                                {"4294967296", 0xFFFFFFFFu, NO_ERROR},
                                {"99999999999", 0xFFFFFFFFu, NO_ERROR},
                                {"99999999999999999999999999", 0xFFFFFFFFu, NO_ERROR},
                                {"-5", 4294967291u, NO_ERROR},
                                {"-4294967295", 1u, NO_ERROR},
                                {"-4294967296", 0xFFFFFFFFu, NO_ERROR},
                                {"0x1A", 26, NO_ERROR},
                                {"0xff", 255, NO_ERROR},
                                {"0x", 0, NO_ERROR},
                                {"0xFFFFFFFF", 0xFFFFFFFFu, NO_ERROR},
                                {"0x100000000", 0xFFFFFFFFu, NO_ERROR},
                                {"0x0x5", 0, 0},
                                {"0x-5", 0, 0},
                                {"-0x5", 0, 0},
                                {"1e5", 1, 0},
                                {" 1.5", 1, 1},
                                {"-", 0, 0},
                                {"--5", 0, 0},
                                {"abc", 0, 0},
                                {"null", 0, NO_ERROR},
                                {"true", S, 0},
                                {"\"5\"", S, 1},
                                {"", S, 0}},
                               S);
}

// Clamps at both ends, and hex is treated as a magnitude rather than a bit pattern, so 0xFFFFFFFF
// gives the maximum and not -1. As with unsigned, a fraction stores its whole part and still
// fails: -3.7 leaves -3 with the error at 0.
TEST(CJSONIStreamExtract, Int)
{
    int const S = -777;
    int const MAX = std::numeric_limits<int>::max();
    int const MIN = std::numeric_limits<int>::min();
    expectValues<int>({{"0", 0, NO_ERROR},
                       {"-5", -5, NO_ERROR},
                       {"2147483647", MAX, NO_ERROR},
                       {"2147483648", MAX, NO_ERROR},
                       {"99999999999", MAX, NO_ERROR},
                       {"-2147483648", MIN, NO_ERROR},
                       {"-2147483649", MIN, NO_ERROR},
                       {"-99999999999999999999", MIN, NO_ERROR},
                       {"0x7FFFFFFF", MAX, NO_ERROR},
                       {"0xFFFFFFFF", MAX, NO_ERROR},
                       {"0x1A", 26, NO_ERROR},
                       {"0x", 0, NO_ERROR},
                       {"0x0x5", 0, 0},
                       {"0x-5", 0, 0},
                       {"1e5", 1, 0},
                       {"-3.7", -3, 0},
                       {"null", 0, NO_ERROR},
                       {"false", S, 0},
                       {"[", S, 0}},
                      S);
}

// The sentinel is true, so the rows expecting false prove a write, null among them. In the failing
// rows true means the target was left alone.
TEST(CJSONIStreamExtract, Bool)
{
    expectValues<bool>({{"true", true, NO_ERROR},
                        {" false", false, NO_ERROR},
                        {"null", false, NO_ERROR},
                        {"1", true, 0},
                        {"\"true\"", true, 1},
                        {"tru", true, 0}},
                       true);
}

struct StringCase {
    char const* text;
    std::string value;
    // For a string that never closes this is 1, the byte after the opening quote, not the end of
    // the text.
    long errorAt;
};

TEST(CJSONIStreamExtract, String)
{
    std::string const longPlain(300, 'p');
    // The case table below keeps only a pointer into this string, so it must outlive the table.
    std::string const longEscaped = "\"" + std::string(200, 'q') + "\\n\\/" + std::string(100, 'r') + "\"";
    std::vector<StringCase> const cases = {
        {"\"abc\"", "abc", NO_ERROR},
        {"\"\"", "", NO_ERROR},
        {"null", "", NO_ERROR},
        {"\"a\\u00e9\"", "a00e9", NO_ERROR},
        {"\"a\\bb\"", "ab", NO_ERROR},
        {"\"\\f\\n\\r\\t\\\"\\\\\\/\\q\"", "\f\n\r\t\"\\/q", NO_ERROR},
        {"\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9", NO_ERROR},
        {longEscaped.c_str(), std::string(200, 'q') + "\n/" + std::string(100, 'r'), NO_ERROR},
        {"5", "sentinel", 0},
        {"\"open", "sentinel", 1},
        {"\"ab\\", "sentinel", 1},
    };
    for (StringCase const& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        CJSONIStream is(c.text);
        CVQString value("sentinel");
        is >> value;
        // Built from pointer and byte length, so the length the string reports is tested along
        // with its bytes.
        EXPECT_EQ(c.value, std::string(value.c_str(), value.getByteLength()));
        EXPECT_EQ(c.errorAt, errorOffset(is, c.text));
    }
}

// The byte C3 announces a two-byte character, but the parenthesis after it is no continuation
// byte. The string is cut before C3, which leaves "ab", and one log line tells of it. The stream
// itself does not fail.
TEST(CJSONIStreamExtract, StringKeepsOnlyValidUtf8)
{
    testsupport::SlogCapture slog;
    char const text[] = "\"ab\xC3(\"";
    CJSONIStream is(text);
    CVQString value;
    is >> value;
    EXPECT_EQ(nullptr, is.mErrorPos);
    EXPECT_STREQ("ab", value.c_str());
    EXPECT_EQ(1u, slog.linesWith("wrong coded UTF-8").size());
}

// Returns early for an empty buffer, so nothing here depends on what getData gives when there is
// no data.
std::string bytesOf(CVQBuffer const& b)
{
    if (b.getSize() == 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<char const*>(b.getData()), b.getSize());
}

// Padding ends the decoding: QUI=QUJD gives only the two bytes AB. A lone Q is too short for a
// byte and gives an empty buffer without an error.
TEST(CJSONIStreamExtract, Base64Buffer)
{
    std::vector<StringCase> const cases = {
        {"\"QUJD\"", "ABC", NO_ERROR},
        {"\"QUI=\"", "AB", NO_ERROR},
        {"\"QQ==\"", "A", NO_ERROR},
        // The computed length counts the line break; only the decoded bytes are kept.
        {"\"QUJD\\r\\nQUJD\"", "ABCABC", NO_ERROR},
        {"\"QUI=QUJD\"", "AB", NO_ERROR},
        {"\"Q\"", "", NO_ERROR},
        {"\"\"", "", NO_ERROR},
        {"null", "", NO_ERROR},
        {"12", "", 0},
        {"\"QUJD", "", 1},
    };
    for (StringCase const& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        CJSONIStream is(c.text);
        CVQBuffer value;
        // Old content makes clearing visible: a failing text such as 12 must leave the buffer
        // empty, unlike the string extractor, which keeps its target.
        value.copyTo("old", 3, 0);
        is >> value;
        EXPECT_EQ(c.value, bytesOf(value));
        EXPECT_EQ(c.errorAt, errorOffset(is, c.text));
    }
}

// Once an error is set, reads, checks and extractors must do nothing at all: no value, position or
// error may change. Callers can therefore chain calls and look at the error once at the end.
TEST(CJSONIStreamSticky, NothingChangesOnceFailed)
{
    char const text[] = "+ {\"a\":1}";
    CJSONIStream is(text);
    JSONToken token{JSONToken::COMMA, nullptr, nullptr};
    EXPECT_FALSE(is.read(token));
    ASSERT_EQ(text, is.mErrorPos);
    is.mPos = text + 2; // past the bad byte: still nothing may be read

    EXPECT_FALSE(is.read(token));
    EXPECT_FALSE(is.read(JSONToken::BEGIN_OBJECT));
    // Asks to consume, because a check that ignored the error would match the brace at offset 2
    // and move the position.
    EXPECT_FALSE(is.check(JSONToken::BEGIN_OBJECT, true));
    unsigned int u = 5;
    int i = -5;
    bool b = true;
    CVQString s("keep");
    CVQBuffer buf;
    buf.copyTo("xy", 2, 0);
    is >> u >> i >> b >> s >> buf;
    EXPECT_EQ(5u, u);
    EXPECT_EQ(-5, i);
    EXPECT_TRUE(b);
    EXPECT_STREQ("keep", s.c_str());
    // This buffer survives because the stream had failed before the extraction began; a failure
    // met during the extraction empties it.
    EXPECT_EQ("xy", bytesOf(buf));
    EXPECT_EQ(text + 2, is.mPos);
    EXPECT_EQ(text, is.mErrorPos);
}

// The x counts as a number character, so 1x is one token starting at 7. Its conversion stops at
// the x and fails there; a further extraction must not move the error.
TEST(CJSONIStreamSticky, FirstFailureIsKept)
{
    char const text[] = "[true, 1x]";
    CJSONIStream is(text);
    bool b = false;
    unsigned int u = 0;
    EXPECT_TRUE(is.read(JSONToken::BEGIN_ARRAY));
    is >> b;
    EXPECT_TRUE(is.read(JSONToken::COMMA));
    is >> u;
    EXPECT_EQ(7, errorOffset(is, text));
    is >> u;
    EXPECT_EQ(7, errorOffset(is, text));
}

// The way callers take a record apart: names as byte ranges, unknown names end the read.
struct Record {
    unsigned int code = 0;
    CVQString description;
    bool valid = false;
};

// Ignores the results of single reads and relies on the sticky error: after a failure the
// extractors do nothing and the next read ends the loop. It returns true only on reaching the
// closing brace. A member that comes twice keeps its last value, and one that is absent keeps what
// the record held before.
bool readRecord(CJSONIStream& is, Record& r)
{
    is.read(JSONToken::BEGIN_OBJECT);
    JSONToken token;
    while (is.read(token)) {
        // Commas are skipped wherever a name could stand; their number and place are not checked.
        if (token.type == JSONToken::COMMA) {
            continue;
        }
        if (token.type == JSONToken::END_OBJECT) {
            return true;
        }
        if (token.type != JSONToken::STRING) {
            // The read itself succeeded, so the error has to be set by hand; without it the caller
            // would get false and no position.
            is.mErrorPos = token.begin;
            break;
        }
        // Taken as raw bytes with no escapes decoded, so a name matches only if it is spelt out
        // plainly in the text.
        std::string const name(token.begin, token.end);
        is.read(JSONToken::COLON);
        if (name == "code") {
            is >> r.code;
        } else if (name == "description") {
            is >> r.description;
        } else if (name == "valid") {
            is >> r.valid;
        }
    }
    return false;
}

// The members come in a different order from the struct's, with blanks around tokens, escaped
// quotes and a hex number: 0x10 reads as 16.
TEST(CJSONIStreamRecord, ReadsMembersInAnyOrder)
{
    char const text[] = " { \"valid\" : true , \"description\":\"ok \\\"x\\\"\",\"code\":0x10 }";
    CJSONIStream is(text);
    Record r;
    ASSERT_TRUE(readRecord(is, r));
    EXPECT_EQ(16u, r.code);
    EXPECT_STREQ("ok \"x\"", r.description.c_str());
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(nullptr, is.mErrorPos);
}

// The 7 stands at offset 18, where a name is expected, and its token start becomes the error
// position. The code read before it stays in the record.
TEST(CJSONIStreamRecord, UnknownMemberFailsAtItsValue)
{
    // The unknown member's value is read as if it were the next member name.
    char const text[] = "{\"code\":1,\"other\":7}";
    CJSONIStream is(text);
    Record r;
    EXPECT_FALSE(readRecord(is, r));
    EXPECT_EQ(1u, r.code);
    EXPECT_EQ(18, errorOffset(is, text));
}
} // namespace
