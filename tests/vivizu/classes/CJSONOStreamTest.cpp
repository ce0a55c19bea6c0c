// Writer: texts of every write, the inline-buffer thresholds and growth, locale independence.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "framework/CVQString.h"
#include "vivizu/classes/CJSONOStream.h"

namespace {
// The start pointer stays null until something is written, and building a std::string from null is
// undefined. Otherwise the text is read up to its terminator.
std::string textOf(CJSONOStream const& os)
{
    return os.mBegin == nullptr ? std::string() : std::string(os.mBegin);
}

// A writer holding exactly n bytes: one plain string of n - 2 letters.
void fill(CJSONOStream& os, std::size_t n)
{
    // The two quotes make up the rest, so n must be at least 2, or the unsigned subtraction wraps
    // round.
    std::string body(n - 2, 'a');
    os << body.c_str();
    // The cursor stands on the terminator, which is therefore not counted. A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(n, static_cast<std::size_t>(os.mCursor - os.mBegin));
}

// Also false for a writer that has written nothing, as its start pointer is still null.
bool inInline(CJSONOStream const& os)
{
    return os.mBegin == os.mInlineBuffer;
}

struct WriteCase {
    char const* name;
    // Runs against a fresh writer inside the test, so the cases share no state.
    std::function<void(CJSONOStream&)> write;
    char const* expected; // null: nothing written at all
};

std::ostream& operator<<(std::ostream& o, WriteCase const& c)
{
    return o << c.name;
}

class WriterTexts : public ::testing::TestWithParam<WriteCase> {};

// Besides the text, each written case checks that the terminator stands at the cursor and that the
// cursor lies below the limit, so the terminator is within the storage.
TEST_P(WriterTexts, WritesExpectedText)
{
    CJSONOStream os;
    GetParam().write(os);
    if (GetParam().expected == nullptr) {
        EXPECT_EQ(nullptr, os.mBegin);
        return;
    }
    ASSERT_NE(nullptr, os.mBegin);
    EXPECT_EQ(std::string(GetParam().expected), textOf(os));
    EXPECT_EQ('\0', *os.mCursor);
    EXPECT_LT(os.mCursor, os.mLimit);
}

// The seven characters that get a backslash, in the order EveryEscape expects them. Backspace is
// not among them: it passes through as a raw byte, as OtherControlsAndUtf8Unchanged shows.
std::string const kAllEscapes = std::string("\t\n\f\r\"/\\");

INSTANTIATE_TEST_SUITE_P(
    Writes, WriterTexts,
    ::testing::Values(
        WriteCase{"Nothing", [](CJSONOStream&) {}, nullptr},
        WriteCase{"Punctuation",
                  [](CJSONOStream& os) {
                      // STRING writes a single quote mark, not a pair; the caller would add the
                      // text and the closing quote.
                      os << JSONToken::BEGIN_OBJECT << JSONToken::END_OBJECT << JSONToken::BEGIN_ARRAY
                         << JSONToken::END_ARRAY << JSONToken::COLON << JSONToken::COMMA << JSONToken::STRING;
                  },
                  "{}[]:,\""},
        WriteCase{"LiteralTokens", [](CJSONOStream& os) { os << JSONToken::TRUE_VALUE << JSONToken::FALSE_VALUE; },
                  "truefalse"},
        WriteCase{"TokensWithoutText",
                  [](CJSONOStream& os) {
                      // These types have no fixed text, so they write nothing and leave the start
                      // pointer null. The cast numbers, -1 included, must be ignored in the same
                      // way.
                      os << JSONToken::NUMBER << JSONToken::BOOLEAN << JSONToken::NULL_VALUE
                         << static_cast<JSONToken::Type>(0) << static_cast<JSONToken::Type>(13)
                         << static_cast<JSONToken::Type>(-1);
                  },
                  nullptr},
        WriteCase{"Bools", [](CJSONOStream& os) { os << true << JSONToken::COMMA << false; }, "true,false"},
        WriteCase{"Unsigned", [](CJSONOStream& os) { os << 0u << JSONToken::COMMA << 4294967295u; }, "0,4294967295"},
        WriteCase{"Int",
                  [](CJSONOStream& os) {
                      // The minimum has no positive counterpart in int, so a writer that simply
                      // negated it would overflow.
                      os << std::numeric_limits<int>::min() << JSONToken::COMMA << 42 << JSONToken::COMMA
                         << std::numeric_limits<int>::max();
                  },
                  "-2147483648,42,2147483647"},
        WriteCase{"Doubles",
                  [](CJSONOStream& os) {
                      // Six decimals, rounded and with no exponent: 0.0000004 falls to 0.000000
                      // and 2.0000016 becomes 2.000002.
                      os << 1.5 << JSONToken::COMMA << -0.25 << JSONToken::COMMA << 1e9 << JSONToken::COMMA << 0.0000004
                         << JSONToken::COMMA << 2.0000016;
                  },
                  "1.500000,-0.250000,1000000000.000000,0.000000,2.000002"},
        WriteCase{"Float", [](CJSONOStream& os) { os << 0.5f << JSONToken::COMMA << -3.25f; }, "0.500000,-3.250000"},
        WriteCase{"NonFiniteAsZero",
                  [](CJSONOStream& os) {
                      // JSON has no notation for NaN or infinity. They are written as zero, and
                      // negative infinity loses its sign.
                      os << std::numeric_limits<double>::quiet_NaN() << JSONToken::COMMA
                         << std::numeric_limits<double>::infinity() << JSONToken::COMMA
                         << -std::numeric_limits<float>::infinity();
                  },
                  "0.000000,0.000000,0.000000"},
        WriteCase{"PlainTextUnescaped", [](CJSONOStream& os) { os << "na\"me/x"; }, "\"na\"me/x\""},
        WriteCase{"NullPlainTextIsEmptyString",
                  [](CJSONOStream& os) { os << static_cast<char const*>(nullptr) << JSONToken::COMMA << ""; },
                  "\"\",\"\""},
        WriteCase{"EmptyString", [](CJSONOStream& os) { os << CVQString(); }, "\"\""},
        WriteCase{"SlashEscaped", [](CJSONOStream& os) { os << CVQString("a/b"); }, "\"a\\/b\""},
        WriteCase{"EveryEscape", [](CJSONOStream& os) { os << CVQString(kAllEscapes.c_str()); },
                  "\"\\t\\n\\f\\r\\\"\\/\\\\\""},
        WriteCase{"OtherControlsAndUtf8Unchanged",
                  [](CJSONOStream& os) { os << CVQString("\x01\x08\x1F\xC3\xA9\xE2\x82\xAC"); },
                  "\"\x01\x08\x1F\xC3\xA9\xE2\x82\xAC\""},
        WriteCase{"Record",
                  [](CJSONOStream& os) {
                      // Plain char pointers are quoted without escaping, which suits fixed names;
                      // the value goes through CVQString, which escapes.
                      os << JSONToken::BEGIN_OBJECT << "code" << JSONToken::COLON << 0u << JSONToken::COMMA
                         << "description" << JSONToken::COLON << CVQString("success") << JSONToken::END_OBJECT;
                  },
                  "{\"code\":0,\"description\":\"success\"}"}),
    [](::testing::TestParamInfo<WriteCase> const& info) { return std::string(info.param.name); });

// 253 bytes, the comma and the terminator make 255 of the 256 inline bytes. One more byte of text
// would move the writer to the heap, as the next test shows.
TEST(CJSONOStreamRoom, StaysInlineUpToTheLastByte)
{
    CJSONOStream os;
    fill(os, 253);
    os << JSONToken::COMMA;
    EXPECT_TRUE(inInline(os));
    EXPECT_EQ(254u, std::string(os.mBegin).size());
}

TEST(CJSONOStreamRoom, MovesToOneKibOnTheHeap)
{
    CJSONOStream os;
    fill(os, 254);
    std::string const before = textOf(os);
    os << JSONToken::COMMA;
    EXPECT_FALSE(inInline(os));
    EXPECT_EQ(1024, os.mLimit - os.mBegin);
    // The text gathered inline must be carried over to the new storage.
    EXPECT_EQ(before + ",", textOf(os));
}

// A number asks for 16 bytes whatever its length. At 239 that makes 255, below the 256 limit, so
// even the 11 characters of the minimum stay inline. At 240 it makes 256, and a single digit moves
// the text.
TEST(CJSONOStreamRoom, NumbersReserveSixteenBytes)
{
    {
        CJSONOStream os;
        fill(os, 239);
        os << std::numeric_limits<int>::min();
        EXPECT_TRUE(inInline(os));
    }
    {
        CJSONOStream os;
        fill(os, 240);
        os << 1u;
        EXPECT_FALSE(inInline(os));
        EXPECT_EQ(1024, os.mLimit - os.mBegin);
    }
}

TEST(CJSONOStreamRoom, AllocOnEmptyWriter)
{
    CJSONOStream small;
    small.alloc(255);
    EXPECT_TRUE(inInline(small));
    EXPECT_EQ(256, small.mLimit - small.mBegin);

    CJSONOStream big;
    big.alloc(1024);
    EXPECT_FALSE(big.mBegin == big.mInlineBuffer);
    // The storage must be larger than the request, not equal to it, so 1024 is rounded up to 2048.
    // In the same way 255 still fits the 256 inline bytes.
    EXPECT_EQ(2048, big.mLimit - big.mBegin);
    // Reserving room writes nothing, so the cursor stays at the start.
    EXPECT_EQ(big.mBegin, big.mCursor);
}

// The finished text has 8890 bytes, so the storage has to grow many times. Checking on each pass
// catches a wrong size or lost text close to the step that caused it.
TEST(CJSONOStreamRoom, GrowsInWholeKibAndKeepsTheText)
{
    CJSONOStream os;
    std::string expected;
    for (unsigned int i = 0; i < 2000; ++i) {
        os << i << JSONToken::COMMA;
        expected += std::to_string(i) + ",";
        // The inline buffer is 256 bytes and heap storage comes in whole KiB, hence the two
        // divisors.
        ASSERT_EQ(0, (os.mLimit - os.mBegin) % (inInline(os) ? 256 : 1024));
        ASSERT_LT(os.mCursor, os.mLimit);
    }
    EXPECT_EQ(expected, textOf(os));
}

// The string needs more than the first KiB of heap, so growth must follow the size asked for and
// not a fixed step.
TEST(CJSONOStreamRoom, LongFirstStringGoesStraightToTheHeap)
{
    CJSONOStream os;
    std::string const body(3000, 'x');
    os << CVQString(body.c_str());
    EXPECT_FALSE(inInline(os));
    EXPECT_EQ("\"" + body + "\"", textOf(os));
}

TEST(CJSONOStreamRoom, EscapedStringNearTheLimit)
{
    // The escaped length, not the byte count, decides: 126 slashes take 252 bytes and
    // stay inline, 127 take 254 and move.
    for (std::size_t count : {126u, 127u}) {
        CJSONOStream os;
        std::string const slashes(count, '/');
        os << CVQString(slashes.c_str());
        // With two quotes and the terminator, 126 slashes need 252 + 3 = 255 bytes, below the
        // limit of 256; 127 need 257.
        EXPECT_EQ(count == 126u, inInline(os)) << count;
        std::string expected = "\"";
        for (std::size_t i = 0; i < count; ++i) {
            expected += "\\/";
        }
        EXPECT_EQ(expected + "\"", textOf(os));
    }
}

// The 16 bytes kept for integers would not do here: -123456789.5 alone prints as 17 characters.
// Starting at 250 bytes forces the move to the heap in the middle of the text.
TEST(CJSONOStreamRoom, LongDoublesGetTheirWholeText)
{
    double const values[] = {1e300, -std::numeric_limits<double>::max(), -123456789.5, 4e15};
    for (double v : values) {
        CJSONOStream os;
        fill(os, 250);
        os << v;
        // The longest value, the negated maximum, prints as 317 characters, so the expected text
        // is not cut.
        char expected[400];
        std::snprintf(expected, sizeof(expected), "%f", v);
        EXPECT_EQ("\"" + std::string(248, 'a') + "\"" + expected, textOf(os));
        EXPECT_LT(os.mCursor, os.mLimit);
    }
}

TEST(CJSONOStreamLocale, NumbersIgnoreTheProcessLocale)
{
    // Build a locale with a decimal comma in a temporary directory; skip where that fails.
    char dir[] = "/tmp/jsonlocaleXXXXXX";
    // Replaces the X characters in place, which is why the path is a writable array.
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string const target = std::string(dir) + "/de_DE.UTF-8";
    std::string const cmd = "localedef -i de_DE -f UTF-8 " + target + " >/dev/null 2>&1";
    int const rc = std::system(cmd.c_str());
    // Must come before setlocale, which looks up the new locale through this variable.
    setenv("LOCPATH", dir, 1);
    bool const haveLocale = rc == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    std::string outcome;
    if (haveLocale) {
        char check[32];
        std::snprintf(check, sizeof(check), "%f", 1.5);
        // Proves that the comma locale is in force; without that the comparison below would pass
        // for the wrong reason.
        EXPECT_EQ(std::string("1,500000"), check);
        CJSONOStream os;
        os << 1.5 << JSONToken::COMMA << -2.25f << JSONToken::COMMA << 1234567 << JSONToken::COMMA << 3000000000u;
        outcome = textOf(os);
        // The locale belongs to the whole process, so it is set back before other tests print
        // numbers.
        std::setlocale(LC_ALL, "C");
    }
    // Done before the skip, which returns from the test, so the directory goes either way.
    std::filesystem::remove_all(dir);
    if (!haveLocale) {
        GTEST_SKIP() << "no locale with a decimal comma can be built here";
    }
    EXPECT_EQ("1.500000,-2.250000,1234567,3000000000", outcome);
}
} // namespace
