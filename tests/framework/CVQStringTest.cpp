/*
 * Checks CVQString: building from checked UTF-8, sharing a block until it is changed, editing
 * through iterators, formatting, and the stream form of a byte count followed by the bytes.
 * Lengths come in two kinds, characters and bytes, and many cases use multi-byte characters to
 * keep the two apart. The stream tests also feed counts that do not match the data and watch how
 * much heap the reader takes. Wrong input is judged by the string that remains and by the lines in
 * the captured log.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/CVQByteStream.h"
#include "framework/CVQString.h"
#include "framework/TVQFormatString.h"
#include "tests/support/HeapUsage.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Has to equal the logged text, since the tests recognise a report of invalid UTF-8 by it.
const char* const kUtf8Message = "The character sequence contains a wrong coded UTF-8 sequence !";

class CVQStringTest : public FrameworkTest {
protected:
    size_t utf8Reports() const { return mSlog.linesWith(kUtf8Message).size(); }
};

// The bytes handed over, the part that must remain, its length in characters, and whether a log
// line is due. std::string lets a case carry a NUL.
struct BuildCase {
    std::string bytes;
    std::string kept;
    unsigned int chars;
    bool reported;
};

void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.bytes);
}

class StringBuild : public CVQStringTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(StringBuild, ValidatesAndCutsAfterTheLastValidCharacter)
{
    const BuildCase& c = GetParam();
    // The length is passed along, so bytes behind a NUL are within the count and the constructor
    // itself has to stop there.
    CVQString s(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()));
    EXPECT_EQ(std::string(s.c_str()), c.kept);
    EXPECT_EQ(s.getByteLength(), c.kept.size());
    EXPECT_EQ(s.getLength(), c.chars);
    EXPECT_EQ(utf8Reports(), c.reported ? 1u : 0u);
    auto lines = mSlog.linesWith(kUtf8Message);
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].severity, 2);
        EXPECT_EQ(lines[0].code, 10000);
    }
}

using namespace std::string_literals;
// Everything from the first invalid byte on is dropped, even valid text behind it: "\x80x" keeps
// nothing. The accepted multi-byte case has 2 + 3 + 4 = 9 bytes but 3 characters. The s suffix
// keeps the bytes after the NUL, which a plain literal would lose on conversion.
INSTANTIATE_TEST_SUITE_P(Table, StringBuild,
                         ::testing::Values(BuildCase{"ab", "ab", 2, false},
                                           BuildCase{"\x61\x62\xC3\x28", "ab", 2, true},
                                           BuildCase{"a\xE2\x82", "a", 1, true},
                                           BuildCase{"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                     "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 3, false},
                                           BuildCase{"\x80x", "", 0, true}, BuildCase{"a\xFF", "a", 1, true},
                                           // A lead byte's continuation must be 0x80-0xBF: 0xC3 0xC3 is no character.
                                           BuildCase{"x\xC3\xC3\xA4", "x", 1, true},
                                           // A NUL inside the counted bytes ends the text.
                                           BuildCase{"ab\0cd"s, "ab", 2, false}, BuildCase{"", "", 0, false}));

TEST_F(CVQStringTest, NullAndEmptyShareTheStaticBlock)
{
    CVQString a;
    CVQString b(nullptr);
    CVQString c("", 0);
    // A count of 5 with a null pointer must not lead to a read.
    CVQString d(static_cast<const char*>(nullptr), 5);
    for (const CVQString* s : {&a, &b, &c, &d}) {
        EXPECT_TRUE(s->isEmpty());
        EXPECT_STREQ(s->c_str(), "");
    }
    EXPECT_TRUE(a == CVQString::null);
    {
        // The inner scope destroys copies of an empty string, after which the static block must
        // still be intact.
        CVQString copy(a);
        CVQString other;
        other = copy;
    }
    EXPECT_STREQ(CVQString::nullData.text, "");
    EXPECT_EQ(CVQString::nullData.byteLength, 0u);
}

TEST_F(CVQStringTest, CopyOnWrite)
{
    CVQString original("shared text");
    CVQString copy(original);
    // The same address shows that copying took no new block; append and truncate below must each
    // detach before they change anything.
    EXPECT_EQ(copy.c_str(), original.c_str());
    copy.append(" changed");
    EXPECT_STREQ(original.c_str(), "shared text");
    EXPECT_STREQ(copy.c_str(), "shared text changed");
    CVQString third(original);
    third.truncate(3);
    EXPECT_STREQ(original.c_str(), "shared text");
    EXPECT_STREQ(third.c_str(), "sha");
}

TEST_F(CVQStringTest, CopiesOnManyThreads)
{
    CVQString shared("every thread copies this");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads take and drop 10000 copies each of one block, so its holder count changes
        // concurrently. A lost update could free the text while others still read it.
        threads.emplace_back([&shared] {
            for (int i = 0; i < 10000; ++i) {
                CVQString local(shared);
                local.append("!");
                // A failed ASSERT returns from the lambda only, which ends this thread's loop and
                // not the test.
                ASSERT_EQ(local.getByteLength(), shared.getByteLength() + 1);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_STREQ(shared.c_str(), "every thread copies this");
}

TEST_F(CVQStringTest, CountsCharactersAndIndexes)
{
    CVQString s("a\xC3\xA4z"); // a, a-umlaut, z
    EXPECT_EQ(s.getLength(), 3u);
    EXPECT_EQ(s.getByteLength(), 4u);
    EXPECT_EQ(s[0], static_cast<unsigned int>('a'));
    // The index counts characters and gives the code point: C3 A4 becomes (0x03 << 6) | 0x24 =
    // 0xE4.
    EXPECT_EQ(s[1], 0xE4u);
    EXPECT_EQ(s[2], static_cast<unsigned int>('z'));
    // An index at or beyond the length gives 0 and reads nothing outside the text.
    EXPECT_EQ(s[3], 0u);
    EXPECT_EQ(s[7], 0u);
    CVQString euro("\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(euro[0], 0x20ACu);
    // The second character starts at byte 3, behind the three bytes of the euro sign.
    EXPECT_EQ(euro[1], 0x1F600u);
}

TEST_F(CVQStringTest, TruncateCountsCharacters)
{
    CVQString s("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9");
    // There are 5 characters in 10 bytes, so a limit of 10 characters cuts nothing.
    s.truncate(10);
    EXPECT_EQ(s.getByteLength(), 10u);
    // Three characters of two bytes each leave 6 bytes; cutting by bytes would split the second
    // character.
    s.truncate(3);
    EXPECT_EQ(s.getByteLength(), 6u);
    EXPECT_EQ(s.getLength(), 3u);
    EXPECT_STREQ(s.c_str(), "\xC3\xA4\xC3\xB6\xC3\xBC");
}

TEST_F(CVQStringTest, TruncateToZeroKeepsTheOwnBlock)
{
    // The unsigned argument is a capacity, not a text.
    CVQString s(64U);
    s.append("some text");
    const char* block = s.c_str();
    // Emptying must keep the reserved block and not switch to the shared empty one, so the next
    // append needs no allocation.
    s.truncate(0);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.c_str(), block);
    s.append("again");
    EXPECT_EQ(s.c_str(), block);
    EXPECT_EQ(s.getCapacity(), 64u);
}

TEST_F(CVQStringTest, ReservedCapacityTakesAppendsInPlace)
{
    CVQString s(16U);
    const char* block = s.c_str();
    // The count limits the second text to "de"; 5 bytes fit into the 16 reserved, so the block
    // must not move.
    s.append("abc").append("def", 2);
    EXPECT_STREQ(s.c_str(), "abcde");
    EXPECT_EQ(s.c_str(), block);
}

struct CompareCase {
    const char* a;
    const char* b;
    bool equal;
};

void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.a << " vs " << c.b;
}

class StringEquality : public ::testing::TestWithParam<CompareCase> {};

TEST_P(StringEquality, ComparesBytes)
{
    const CompareCase& c = GetParam();
    EXPECT_EQ(CVQString(c.a) == CVQString(c.b), c.equal);
    // The same comparison with a plain C string on the left.
    EXPECT_EQ(c.a == CVQString(c.b), c.equal);
}

// An a-umlaut and "ab" are both two bytes long, so this pair differs by content alone.
INSTANTIATE_TEST_SUITE_P(Table, StringEquality,
                         ::testing::Values(CompareCase{"abc", "abc", true}, CompareCase{"abc", "abd", false},
                                           CompareCase{"abc", "ab", false}, CompareCase{"", "", true},
                                           CompareCase{"\xC3\xA4", "ab", false}, CompareCase{"a", "", false}));

TEST(CVQString, NullTextNeverEquals)
{
    // A null pointer is not equal even to an empty string, although a string built from null is
    // empty.
    EXPECT_FALSE(static_cast<const char*>(nullptr) == CVQString());
}

TEST(CVQString, StartsWithComparesBytes)
{
    CVQString s("ab");
    EXPECT_TRUE(s.startsWith("a"));
    EXPECT_TRUE(s.startsWith("ab"));
    EXPECT_FALSE(s.startsWith("abc"));
    // The count of 3 is longer than the string, which must give false and not a read past its end.
    EXPECT_FALSE(s.startsWith("abc", 3));
    // Only the first byte of "axx" takes part.
    EXPECT_TRUE(s.startsWith("axx", 1));
    EXPECT_FALSE(s.startsWith(nullptr));
    // Half a character is a valid prefix, because bytes are compared and not characters.
    EXPECT_TRUE(CVQString("\xC3\xA4x").startsWith("\xC3", 1));
}

TEST(CVQString, FindAndFindRev)
{
    // The literal is split because a hex escape would otherwise take in the b and c that follow
    // it. The hits for "bc" lie at bytes 2 and 5.
    CVQString s("\xC3\xA4"
                "bcabc");
    CVQString::const_iterator first = s.find("bc");
    ASSERT_NE(first, s.end());
    EXPECT_EQ(first.getPtr() - s.c_str(), 2);
    CVQString::const_iterator next = first;
    // Starting one character later skips the first hit; a search from first itself would find it
    // again.
    ++next;
    EXPECT_EQ(s.find("bc", next).getPtr() - s.c_str(), 5);
    EXPECT_EQ(s.findRev("bc").getPtr() - s.c_str(), 5);
    EXPECT_EQ(s.findRev("\xC3\xA4"), s.begin());
    // An empty search text finds nothing in either direction, unlike std::string::find, which
    // would return the start.
    EXPECT_EQ(s.find(""), s.end());
    EXPECT_EQ(s.findRev(""), s.end());
    EXPECT_EQ(s.find("zz"), s.end());
    EXPECT_EQ(s.findRev("zz"), s.end());
    EXPECT_EQ(s.find("bc", s.end()), s.end());
    CVQString::const_iterator before = s.begin();
    --before;
    // A start position before the first character also gives the end and does not search from the
    // beginning.
    EXPECT_EQ(s.find("bc", before), s.end());
    EXPECT_EQ(s.find("cabcd"), s.end()); // would run past the NUL
}

TEST(CVQString, IteratorSteps)
{
    CVQString s("a\xC3\xA4\xE2\x82\xAC");
    CVQString::const_iterator it = s.begin();
    EXPECT_EQ(*it++, static_cast<unsigned int>('a'));
    EXPECT_EQ(*it, 0xE4u);
    ++it;
    EXPECT_EQ(*it, 0x20ACu);
    ++it;
    EXPECT_EQ(it, s.end());
    ++it; // stays at the end
    EXPECT_EQ(it, s.end());
    --it;
    EXPECT_EQ(*it, 0x20ACu);
    // Steps count characters: two back from the euro sign pass five bytes in all and reach the a.
    it += -2;
    EXPECT_EQ(it, s.begin());
    --it; // the guard
    EXPECT_EQ(*it, 0u);
    // Stepping back from the guard stays there, so a single step forward returns to the beginning.
    --it;
    EXPECT_EQ(*it, 0u);
    ++it;
    EXPECT_EQ(it, s.begin());
    it += 3;
    EXPECT_EQ(it, s.end());
}

TEST(CVQString, LeftRightAndPlus)
{
    CVQString s("key=value");
    CVQString::const_iterator eq = s.find("=");
    // The left part excludes the character at the position and the right part includes it, so the
    // iterator moves past the "=" before getRight.
    EXPECT_STREQ(s.getLeft(eq).c_str(), "key");
    ++eq;
    EXPECT_STREQ(s.getRight(eq).c_str(), "value");
    EXPECT_STREQ(s.getLeft(s.end()).c_str(), "key=value");
    EXPECT_TRUE(s.getRight(s.end()).isEmpty());
    // At the position before the first character both parts are empty; the right part is not the
    // whole string.
    CVQString::const_iterator guard = s.begin();
    --guard;
    EXPECT_TRUE(s.getLeft(guard).isEmpty());
    EXPECT_TRUE(s.getRight(guard).isEmpty());
    EXPECT_STREQ((CVQString("ab") + CVQString("cd")).c_str(), "abcd");
}

TEST(CVQString, AppendItself)
{
    CVQString s("ab");
    // Source and target are the same block. The length has to be taken before the copy, since the
    // append overwrites the NUL that ends the source.
    s.append(s);
    EXPECT_STREQ(s.c_str(), "abab");
    // The source starts inside the own block: "abab" from byte 1 is "bab", and 4 + 3 gives 7
    // characters.
    s.append(s.c_str() + 1);
    EXPECT_STREQ(s.c_str(), "ababbab");
    EXPECT_EQ(s.getLength(), 7u);
}

TEST(CVQString, InsertAndReplaceMoveTheIterator)
{
    CVQString s("hello world");
    CVQString::const_iterator pos = s.find("world");
    // The iterator is updated to the start of the inserted text, at byte 6, even if the text has
    // moved to another block.
    s.insert(pos, "big ");
    EXPECT_STREQ(s.c_str(), "hello big world");
    EXPECT_EQ(pos.getPtr() - s.c_str(), 6);
    // The count is in characters: three are removed and two come in, which leaves 6 + 2 + 6 = 14.
    s.replace(pos, 3, "\xC3\xA4\xC3\xA4");
    EXPECT_STREQ(s.c_str(), "hello \xC3\xA4\xC3\xA4 world");
    EXPECT_EQ(s.getLength(), 14u);
    EXPECT_EQ(pos.getPtr() - s.c_str(), 6);
    // A count beyond the rest of the string is cut to what is there.
    s.replace(pos, 100, "!");
    EXPECT_STREQ(s.c_str(), "hello !");
    CVQString::const_iterator endPos = s.end();
    // At the end there is nothing to replace, so the new text is not appended either.
    s.replace(endPos, 2, "x");
    EXPECT_STREQ(s.c_str(), "hello !");
    CVQString::const_iterator start = s.begin();
    s.replace(start, 100, "");
    EXPECT_TRUE(s.isEmpty());
}

TEST(CVQString, ReplaceWithItself)
{
    CVQString s("abc");
    CVQString::const_iterator pos = s.begin();
    ++pos;
    // The replacement is the string being changed: the b gives way to the full old "abc", between
    // the a and the c that stay.
    s.replace(pos, 1, s);
    EXPECT_STREQ(s.c_str(), "aabcc");
}

struct ReplaceAllCase {
    const char* text;
    const char* what;
    const char* with;
    const char* result;
};

void PrintTo(const ReplaceAllCase& c, std::ostream* os)
{
    *os << c.text << " " << c.what << "->" << c.with;
}

class StringReplaceAll : public ::testing::TestWithParam<ReplaceAllCase> {};

TEST_P(StringReplaceAll, ReplacesEveryOccurrenceOnce)
{
    const ReplaceAllCase& c = GetParam();
    CVQString s(c.text);
    s.replaceAll(c.what, c.with);
    EXPECT_STREQ(s.c_str(), c.result);
    // The stored character count has to follow as well, which matters when one byte is replaced by
    // a two-byte character.
    EXPECT_EQ(s.getLength(), CVQString(c.result).getLength());
}

// Text just put in is not searched again: replacing "a" by "aa" would otherwise never finish, and
// "abab" would not stop at "baba", which again contains "ab". An empty search text changes
// nothing.
INSTANTIATE_TEST_SUITE_P(Table, StringReplaceAll,
                         ::testing::Values(ReplaceAllCase{"aXa", "a", "aa", "aaXaa"},
                                           ReplaceAllCase{"aaa", "a", "", ""},
                                           ReplaceAllCase{"a.b.c", ".", "\xC3\xA4",
                                                          "a\xC3\xA4"
                                                          "b\xC3\xA4"
                                                          "c"},
                                           ReplaceAllCase{"abc", "", "x", "abc"},
                                           ReplaceAllCase{"abab", "ab", "ba", "baba"},
                                           ReplaceAllCase{"xyz", "q", "r", "xyz"}));

struct TrimCase {
    const char* text;
    const char* result;
};

void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.text));
}

class StringTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(StringTrim, RemovesSurroundingWhiteSpace)
{
    CVQString s(GetParam().text);
    // The copy shares the block, so the check at the end shows that trim changed only its own
    // string.
    CVQString copy(s);
    s.trim();
    EXPECT_STREQ(s.c_str(), GetParam().result);
    EXPECT_EQ(s.getLength(), CVQString(GetParam().result).getLength());
    EXPECT_STREQ(copy.c_str(), GetParam().text);
}

// Vertical tab and form feed count as white space too, blanks between characters stay, and a text
// of nothing but blanks becomes empty.
INSTANTIATE_TEST_SUITE_P(Table, StringTrim,
                         ::testing::Values(TrimCase{" \tx\r\n", "x"}, TrimCase{"   ", ""}, TrimCase{"", ""},
                                           TrimCase{"a b", "a b"}, TrimCase{"\v\f\xC3\xA4 ", "\xC3\xA4"},
                                           TrimCase{"x  ", "x"}, TrimCase{"  x", "x"}));

TEST_F(CVQStringTest, FormatKeepsAtMost256Bytes)
{
    CVQString s("old");
    EXPECT_TRUE(s.format("%d-%s", 7, "x"));
    EXPECT_STREQ(s.c_str(), "7-x");
    EXPECT_EQ(s.getLength(), 3u);

    // Exactly 256 bytes still fit and count as success; the 300 below are cut to 256 and return
    // false, without a UTF-8 report because the cut falls between characters.
    std::string exact(256, 'e');
    EXPECT_TRUE(s.format("%s", exact.c_str()));
    EXPECT_EQ(s.getByteLength(), 256u);

    std::string longer(300, 'l');
    EXPECT_FALSE(s.format("%s", longer.c_str()));
    EXPECT_EQ(s.getByteLength(), 256u);
    EXPECT_EQ(utf8Reports(), 0u);

    // A two-byte character on bytes 256 and 257 is cut away whole.
    std::string split = std::string(255, 's') + "\xC3\xA4" + "tail";
    EXPECT_FALSE(s.format("%s", split.c_str()));
    EXPECT_EQ(s.getByteLength(), 255u);
    EXPECT_EQ(s.getLength(), 255u);
    // The cut leaves a lone lead byte at position 256, which the UTF-8 check removes and reports.
    EXPECT_EQ(utf8Reports(), 1u);
}

TEST_F(CVQStringTest, FormatFailureLeavesAValidString)
{
    CVQString s("old");
    // An invalid wide character makes the formatting itself fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_FALSE(s.format("%ls", bad));
    // The old text is gone after a failure, so callers cannot rely on it being kept.
    EXPECT_TRUE(s.isEmpty());
    EXPECT_STREQ(s.c_str(), "");
}

TEST(TVQFormatString, CutsAndTerminates)
{
    // The size includes the NUL: of the 9 characters in "abcdef-12" only 7 fit into 8 bytes.
    TVQFormatString<8> small("%s-%d", "abcdef", 12);
    EXPECT_STREQ(small, "abcdef-");
    TVQFormatString<256> fits("%u", 42U);
    EXPECT_STREQ(fits, "42");
    // A null format gives an empty text.
    TVQFormatString<4> none(nullptr);
    EXPECT_STREQ(none, "");
}

class StringStream : public CVQStringTest {
protected:
    // Puts raw bytes into a stream, which allows counts that writing a CVQString would not
    // produce.
    static CVQByteStream streamOf(const std::vector<unsigned char>& bytes)
    {
        CVQByteStream s;
        s.write(bytes.data(), static_cast<unsigned int>(bytes.size()));
        return s;
    }
};

TEST_F(StringStream, WritesCountThenBytes)
{
    CVQByteStream s;
    s << CVQString("h\xC3\xA4") << CVQString();
    // The count is in bytes, so two characters give 3, as four bytes with the lowest first. The
    // empty string is a count of 0 with nothing after it.
    std::vector<unsigned char> expected = {3, 0, 0, 0, 'h', 0xC3, 0xA4, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(s.getData(), s.getData() + s.getLength()), expected);
    // The targets hold text beforehand, so the empty result in b proves that the read replaced it.
    CVQString a("x");
    CVQString b("y");
    s >> a >> b;
    EXPECT_STREQ(a.c_str(), "h\xC3\xA4");
    EXPECT_EQ(a.getLength(), 2u);
    EXPECT_TRUE(b.isEmpty());
    EXPECT_FALSE(s.hasReadError());
}

TEST_F(StringStream, ZeroCountEmptiesTheTarget)
{
    CVQByteStream s = streamOf({0, 0, 0, 0});
    CVQString target("before");
    s >> target;
    EXPECT_TRUE(target.isEmpty());
}

TEST_F(StringStream, InvalidBytesAreCut)
{
    // 0xFF occurs in no UTF-8 character, so the text ends before it and the valid byte behind it
    // is dropped as well.
    CVQByteStream s = streamOf({3, 0, 0, 0, 0x61, 0xFF, 0x62});
    CVQString target;
    s >> target;
    EXPECT_STREQ(target.c_str(), "a");
    EXPECT_EQ(target.getLength(), 1u);
    EXPECT_EQ(utf8Reports(), 1u);
}

// A whole stream whose count promises more bytes than follow, or is itself cut short.
struct BadCountCase {
    std::vector<unsigned char> bytes;
};

void PrintTo(const BadCountCase& c, std::ostream* os)
{
    *os << c.bytes.size() << " bytes";
}

class StringBadCount : public StringStream, public ::testing::WithParamInterface<BadCountCase> {};

TEST_P(StringBadCount, FailsTheReadWithoutTouchingSharedBlocks)
{
    CVQByteStream s = streamOf(GetParam().bytes);
    CVQString target("before");
    s >> target;
    EXPECT_TRUE(target.isEmpty());
    EXPECT_TRUE(s.hasReadError());
    // The target ends up empty, so a write of length or terminator for the failed read could hit
    // the static block that empty strings use.
    EXPECT_EQ(CVQString::nullData.byteLength, 0u);
    EXPECT_EQ(CVQString::nullData.text[0], '\0');
    EXPECT_TRUE(assertionTexts().empty());
}

// The first row announces 0x7FFFFFFF bytes and brings one, the third announces 65536 and brings
// none. In the last row only two of the count's four bytes are there.
INSTANTIATE_TEST_SUITE_P(Table, StringBadCount,
                         ::testing::Values(BadCountCase{{0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
                                           BadCountCase{{0xEB, 0xFF, 0xFF, 0xFF, 'a', 'b'}},
                                           BadCountCase{{0x00, 0x00, 0x01, 0x00}},
                                           BadCountCase{{0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
                                           BadCountCase{{5, 0, 0, 0, 'a', 'b'}}, BadCountCase{{5, 0}}));

// Announces a count, then serves `available` bytes of 'z' in whatever pieces
// are asked for, and notes at every read how far the heap has grown beyond
// twice the bytes served so far: a reader that allocates for the count instead
// of for what arrives shows up there before its read fails.
class TricklingStream : public IVQIStream {
public:
    TricklingStream(unsigned int count, size_t available) : mCount(count), mAvailable(available) {}
    bool waitToRead(int) override { return true; }
    void ready() override {}
    unsigned int doRead(void* target, unsigned int n) const override
    {
        // Measured on entry, so memory the reader took for this request is seen before any of its
        // bytes are served.
        const long long grown = static_cast<long long>(testsupport::heapBytesInUse()) - mStart;
        // Twice the served bytes leaves room for a buffer that doubles: after 100000 bytes, 200000
        // are free of charge and only the rest counts as excess.
        mWorstExcess = std::max(mWorstExcess, grown - 2 * static_cast<long long>(mServed));
        if (!mCountSent) {
            mCountSent = true;
            // The first read is answered with the count alone, so the reader has to ask for its
            // four bytes in one go.
            const unsigned int k = std::min(n, static_cast<unsigned int>(sizeof mCount));
            std::memcpy(target, &mCount, k);
            return k;
        }
        // Never more than what is left, so the subtraction cannot wrap; once all is served the
        // result is 0, which ends the reader's loop.
        const size_t k = std::min<size_t>(n, mAvailable - mServed);
        std::memset(target, 'z', k);
        mServed += k;
        return static_cast<unsigned int>(k);
    }
    long long worstExcess() const { return mWorstExcess; }

private:
    // The baseline is taken when the stream is built, so everything allocated later counts as
    // growth, including the target's first text.
    const long long mStart = static_cast<long long>(testsupport::heapBytesInUse());
    const unsigned int mCount;
    const size_t mAvailable;
    // Mutable because doRead is const but has to keep track of its progress.
    mutable bool mCountSent = false;
    mutable size_t mServed = 0;
    mutable long long mWorstExcess = 0;
};

struct TrickleCase {
    unsigned int count;
    size_t available;
};

void PrintTo(const TrickleCase& c, std::ostream* os)
{
    *os << "count " << c.count << ", " << c.available << " bytes";
}

class StringTrickle : public StringStream, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(StringTrickle, MemoryFollowsTheBytesThatArrive)
{
    const TrickleCase& c = GetParam();
    const TricklingStream stream(c.count, c.available);
    CVQString target("before");
    stream >> target;
    // One read piece (64 KiB) may be taken before its bytes arrive.
    EXPECT_LE(stream.worstExcess(), 96 * 1024);
    if (c.count <= c.available) {
        EXPECT_EQ(target.getByteLength(), c.count);
    } else {
        // A text that stops early is dropped entirely; the bytes that did arrive are not kept.
        EXPECT_TRUE(target.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StringTrickle,
                         ::testing::Values(TrickleCase{0xFFFFFFEBU, 0},       // the largest count taken
                                           TrickleCase{0xFFFFFFEBU, 3 << 20}, // some megabytes, then the end
                                           TrickleCase{0x80000000U, 100000},
                                           TrickleCase{3U << 20, 3U << 20})); // all of it arrives

TEST_F(CVQStringTest, HugeCapacityIsAnAssertion)
{
    // One more than 0xFFFFFFEB, the largest count used above. Read as a signed number it is -20,
    // which is the figure in the expected message.
    CVQString s(0xFFFFFFECU);
    EXPECT_TRUE(s.isEmpty());
    auto texts = assertionTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("CVQString:"), std::string::npos);
    EXPECT_NE(texts[0].find("\"CVQString::ctor: Capacity -20 not valid!\""), std::string::npos);
}

TEST(CVQString, LargeStreamStringsRoundTrip)
{
    // Larger than four read pieces of 64 KiB (262144 bytes), so the text has to be joined from
    // several without a gap.
    std::string big(300000, 'q');
    CVQByteStream s;
    s << CVQString(big.c_str());
    CVQString back;
    s >> back;
    EXPECT_EQ(back.getByteLength(), big.size());
    EXPECT_EQ(std::string(back.c_str()), big);
}

} // namespace
