/*
 * Checks the Base64 decoder and its length calculation with tables of texts, covering padding,
 * line breaks, broken groups and output buffers that are too small. A decode reports how many
 * bytes it wrote, and the tests also look behind them for stray writes. Bad arguments give 0 and
 * are counted through the fixture's record of assertions.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/VQBase64.h"

#include <cstring>
#include <string>

namespace {

struct LengthCase {
    const char* text;
    unsigned int length;
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.text;
}

class Base64Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Base64Length, FromTextWithoutPadding)
{
    EXPECT_EQ(VQBase64::calcDecodeLength(GetParam().text), GetParam().length);
}

// Four characters stand for three bytes, less one for each padding sign: "QUJDRA==" has two
// groups, so 6 - 2 = 4.
INSTANTIATE_TEST_SUITE_P(Table, Base64Length,
                         ::testing::Values(LengthCase{"QUJD", 3}, LengthCase{"QUI=", 2}, LengthCase{"QQ==", 1},
                                           LengthCase{"", 0}, LengthCase{"QUJDRA==", 4}, LengthCase{"QUJDREVG", 6}));

struct DecodeCase {
    const char* text;
    unsigned int size;
    unsigned int result;
    std::string bytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.text)) << " into " << c.size;
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, WritesOnlyTheBytesItReports)
{
    const DecodeCase& c = GetParam();
    unsigned char out[32];
    // The fill value makes stray writes visible. The check below starts at index 1 when nothing
    // was decoded, because an empty text still clears the first byte.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(VQBase64::decode(c.text, out, c.size), c.result);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.result), c.bytes);
    // Nothing is written behind the reported bytes.
    for (unsigned int i = c.result > 0 ? c.result : 1; i < sizeof(out); ++i) {
        EXPECT_EQ(out[i], 0xEE) << i;
    }
}

using namespace std::string_literals;
// An incomplete group yields the bytes it has begun: "Q" has the value 16, and its six bits moved
// up by two give 0x40. A foreign character ends decoding, so "QU*D" keeps the "A". "+/+/" stands
// for FB FF BF and is cut to the buffer size of 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(DecodeCase{"QUJD", 32, 3, "ABC"}, DecodeCase{"QUJD", 2, 2, "AB"}, DecodeCase{"QUI=", 32, 2, "AB"},
                      DecodeCase{"QQ==", 32, 1, "A"}, DecodeCase{"QUJD\r\nQUJD", 32, 6, "ABCABC"},
                      DecodeCase{"QUJD\nQUJD\r\n", 32, 6, "ABCABC"}, DecodeCase{"QUJDREVG", 32, 6, "ABCDEF"},
                      DecodeCase{"QUJDRA==QUJD", 32, 4, "ABCD"}, // padding ends decoding
                      DecodeCase{"QUJ", 32, 2, "AB"},            // the end inside a group
                      DecodeCase{"Q", 32, 1, "\x40"s}, DecodeCase{"", 32, 0, ""}, DecodeCase{"QU*D", 32, 1, "A"},
                      DecodeCase{"////", 32, 3, "\xFF\xFF\xFF"s}, DecodeCase{"+/+/", 2, 2, "\xFB\xFF"s}));

class Base64Test : public FrameworkTest {};

TEST_F(Base64Test, BadArgumentsAreAssertions)
{
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(VQBase64::decode(nullptr, out, 4), 0u);
    EXPECT_EQ(VQBase64::decode("QUJD", nullptr, 4), 0u);
    EXPECT_EQ(VQBase64::decode("QUJD", out, 0), 0u);
    EXPECT_EQ(VQBase64::calcDecodeLength(nullptr), 0u);
    // Unlike an empty text, a refused call leaves the buffer untouched.
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(assertionTexts().size(), 4u);
}

TEST(Base64, EmptyTextClearsTheFirstByte)
{
    unsigned char out[2] = {9, 9};
    EXPECT_EQ(VQBase64::decode("", out, 2), 0u);
    EXPECT_EQ(out[0], 0);
}

} // namespace
