// Writer to reader: what the writer produces reads back to the same values.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "framework/CVQString.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

namespace {
// All texts travel in one array, so a string token that ends too early or too late also upsets the
// comma or string read after it. Values are matched by position, and the index in each message
// names the failing text.
TEST(JsonRoundTrip, StringsWithEveryEscape)
{
    std::string const escapes = "\t\n\f\r\"/\\";
    // The 400 quotes need at least 800 bytes once escaped, so the token is far longer than its
    // text.
    std::vector<std::string> const texts = {
        "",
        escapes,
        "a" + escapes + "b",
        "\\\\\"\"//",
        "ends with backslash\\",
        "\"",
        "\x01\x08\x1F\x7F raw controls",
        "UTF-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBB",
        std::string(127, 'x'),
        std::string(60, '/') + std::string(10, '\\'), // short text, long token
        std::string(400, '"'),
    };
    CJSONOStream os;
    os << JSONToken::BEGIN_ARRAY;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) {
            os << JSONToken::COMMA;
        }
        // The length counts bytes, not characters: the UTF-8 text has 9 characters but 6 + 2 + 3 +
        // 4 = 15 bytes.
        os << CVQString(texts[i].c_str(), static_cast<unsigned int>(texts[i].size()));
    }
    os << JSONToken::END_ARRAY;

    CJSONIStream is(os.mBegin);
    ASSERT_TRUE(is.read(JSONToken::BEGIN_ARRAY));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) {
            ASSERT_TRUE(is.read(JSONToken::COMMA));
        }
        CVQString value;
        is >> value;
        // An error stops the test here, as later reads would start from an unreliable place; a
        // merely wrong value lets the loop go on.
        ASSERT_EQ(nullptr, is.mErrorPos) << "string " << i;
        EXPECT_EQ(texts[i], std::string(value.c_str(), value.getByteLength())) << "string " << i;
    }
    EXPECT_TRUE(is.read(JSONToken::END_ARRAY));
    // A probe for a token that isn't there must answer false without recording an error, which the
    // next line confirms.
    EXPECT_FALSE(is.check(JSONToken::COMMA, false));
    EXPECT_EQ(nullptr, is.mErrorPos);
}

TEST(JsonRoundTrip, NumbersAndBools)
{
    // 4294967295 doesn't fit a signed 32-bit int, so it fails if the value passes through one.
    std::vector<unsigned int> const us = {0u, 1u, 255u, 65536u, 4294967295u};
    // The minimum, -2147483648, has a magnitude one above the maximum, so negating a positive int
    // afterwards could not produce it.
    std::vector<int> const is = {0, -1, 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    CJSONOStream os;
    os << JSONToken::BEGIN_OBJECT << "u" << JSONToken::COLON << JSONToken::BEGIN_ARRAY;
    for (unsigned int u : us) {
        // The last number gets a comma too, so the reading loop can expect one after each number.
        // The result, such as [0,1,255,65536,4294967295,], isn't strict JSON, but the test reads
        // it token by token.
        os << u << JSONToken::COMMA;
    }
    os << JSONToken::END_ARRAY << JSONToken::COMMA << "i" << JSONToken::COLON << JSONToken::BEGIN_ARRAY;
    for (int i : is) {
        os << i << JSONToken::COMMA;
    }
    os << JSONToken::END_ARRAY << JSONToken::COMMA << "b" << JSONToken::COLON << true << JSONToken::COMMA << false
       << JSONToken::END_OBJECT;

    CJSONIStream in(os.mBegin);
    ASSERT_TRUE(in.read(JSONToken::BEGIN_OBJECT));
    // This has to move past the key, or the colon read next would fail. The key's text isn't
    // compared.
    ASSERT_TRUE(in.check(JSONToken::STRING, true));
    ASSERT_TRUE(in.read(JSONToken::COLON));
    ASSERT_TRUE(in.read(JSONToken::BEGIN_ARRAY));
    for (unsigned int expected : us) {
        // 7 is not among the expected values, so an extraction that leaves the variable untouched
        // is noticed.
        unsigned int u = 7;
        in >> u;
        EXPECT_EQ(expected, u);
        ASSERT_TRUE(in.read(JSONToken::COMMA));
    }
    ASSERT_TRUE(in.read(JSONToken::END_ARRAY));
    ASSERT_TRUE(in.read(JSONToken::COMMA));
    ASSERT_TRUE(in.check(JSONToken::STRING, true));
    ASSERT_TRUE(in.read(JSONToken::COLON));
    ASSERT_TRUE(in.read(JSONToken::BEGIN_ARRAY));
    for (int expected : is) {
        int i = 7;
        in >> i;
        EXPECT_EQ(expected, i);
        ASSERT_TRUE(in.read(JSONToken::COMMA));
    }
    ASSERT_TRUE(in.read(JSONToken::END_ARRAY));
    ASSERT_TRUE(in.read(JSONToken::COMMA));
    ASSERT_TRUE(in.check(JSONToken::STRING, true));
    ASSERT_TRUE(in.read(JSONToken::COLON));
    // Both start as the opposite of what is expected, for the same reason as the 7 above.
    bool t = false;
    bool f = true;
    in >> t;
    ASSERT_TRUE(in.read(JSONToken::COMMA));
    in >> f;
    EXPECT_TRUE(t);
    EXPECT_FALSE(f);
    EXPECT_TRUE(in.read(JSONToken::END_OBJECT));
    EXPECT_EQ(nullptr, in.mErrorPos);
}
} // namespace
