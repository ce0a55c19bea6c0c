/*
 * Checks the byte stream and the shared buffers: growth by doubling, little-endian integers, read
 * errors that stay set, and copies that share a block until one of them is written. Streams are
 * filled at the end and read from the front, so many tests write and then read the same object.
 * Expected bytes are spelled out in full, which makes a change of the layout show up here.
 */
#include "FrameworkFixture.h"

#include "framework/CVQBuffer.h"
#include "framework/CVQByteStream.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Used by the tests that count assertions; the others need no captured log and are plain TESTs.
class ByteStreamTest : public FrameworkTest {};

std::vector<unsigned char> bytesOf(const CVQByteStream& s)
{
    return std::vector<unsigned char>(s.getData(), s.getData() + s.getLength());
}

// A single write of that many bytes into a fresh stream, and the capacity it must lead to.
struct GrowthCase {
    unsigned int written;
    unsigned int capacity;
};

class ByteStreamGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ByteStreamGrowth, DoublesFrom32)
{
    std::vector<unsigned char> data(GetParam().written, 0x5A);
    CVQByteStream s;
    // One write may need several doublings at once: 1000 bytes go from 32 through 64, 128, 256 and
    // 512 to 1024.
    EXPECT_EQ(s.write(data.data(), GetParam().written), GetParam().written);
    EXPECT_EQ(s.getCapacity(), GetParam().capacity);
    EXPECT_EQ(bytesOf(s), data);
}

// The sizes sit on both sides of a step: 32 still fits into 32, while 33 needs 64.
INSTANTIATE_TEST_SUITE_P(Table, ByteStreamGrowth,
                         ::testing::Values(GrowthCase{1, 32}, GrowthCase{32, 32}, GrowthCase{33, 64},
                                           GrowthCase{64, 64}, GrowthCase{65, 128}, GrowthCase{1000, 1024}));

TEST(ByteStream, AppendsKeepEarlierBytes)
{
    CVQByteStream s;
    // Appending byte by byte passes the capacities 32 and 64, so earlier bytes have to survive
    // each growth.
    for (unsigned char i = 0; i < 100; ++i) {
        s << i;
    }
    ASSERT_EQ(s.getLength(), 100u);
    for (unsigned int i = 0; i < 100; ++i) {
        EXPECT_EQ(s.getData()[i], i);
    }
}

TEST(ByteStream, IntegersAreLittleEndian)
{
    CVQByteStream s;
    // 1 + 2 + 4 + 8 + 4 = 19 bytes. The unsigned values are chosen so that their bytes count up
    // from 1 to 15 when the lowest byte goes first; -2 is 0xFFFFFFFE and ends as FE FF FF FF.
    s << static_cast<unsigned char>(0x01) << static_cast<unsigned short>(0x0302) << 0x07060504U
      << static_cast<unsigned long long>(0x0F0E0D0C0B0A0908ULL) << -2;
    std::vector<unsigned char> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(s), expected);
    unsigned char a = 0;
    unsigned short b = 0;
    unsigned int c = 0;
    unsigned long long d = 0;
    int e = 0;
    // The stream holds no type marks, so reading needs the same order and widths as writing.
    s >> a >> b >> c >> d >> e;
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504U);
    EXPECT_EQ(d, 0x0F0E0D0C0B0A0908ULL);
    EXPECT_EQ(e, -2);
    EXPECT_FALSE(s.hasReadError());
}

TEST(ByteStream, ShortReadZeroFillsAndSticks)
{
    CVQByteStream s;
    const unsigned char five[] = {1, 2, 3, 4, 5};
    s.write(five, 5);
    unsigned char target[8];
    std::memset(target, 0xEE, sizeof(target));
    // Five of eight bytes arrive; the other three must become 0 and not keep the 0xEE fill.
    EXPECT_EQ(s.read(target, 8), 5u);
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(target, expected, 8), 0);
    EXPECT_TRUE(s.hasReadError());
    // New bytes do not clear the error: the next read still returns 0.
    s.write(five, 5);
    EXPECT_EQ(s.read(target, 1), 0u);
    EXPECT_FALSE(s.waitToRead(0) && s.read(target, 1) != 0);
}

TEST(ByteStream, SkipPastTheEndSetsTheReadError)
{
    CVQByteStream s;
    s << 0x11223344U;
    // Only four bytes are there to skip.
    s.readSkip(10);
    EXPECT_TRUE(s.hasReadError());
    EXPECT_FALSE(s.waitToRead(0));
    CVQByteStream t;
    t << 0x11223344U << 0x55667788U;
    // Skipping exactly the first integer is no error and leaves the second one next in line.
    t.readSkip(4);
    unsigned int v = 0;
    t >> v;
    EXPECT_EQ(v, 0x55667788U);
    EXPECT_FALSE(t.hasReadError());
}

TEST_F(ByteStreamTest, NullSourceIsAnAssertion)
{
    CVQByteStream s;
    EXPECT_EQ(s.write(nullptr, 3), 0u);
    EXPECT_EQ(s.getLength(), 0u);
    EXPECT_EQ(assertionTexts().size(), 1u);
    // A null source with a count of 0 is accepted quietly, so the number of assertions stays at 1.
    EXPECT_EQ(s.write(nullptr, 0), 0u);
    EXPECT_EQ(assertionTexts().size(), 1u);
}

TEST(ByteStream, ReadFromIStreamTakesWhatTheSourceHas)
{
    CVQByteStream source;
    for (unsigned char i = 0; i < 10; ++i) {
        source << i;
    }
    CVQByteStream target;
    // A byte already in the target, to show that the read appends: 1 + 10 = 11.
    target << static_cast<unsigned char>(0xAA);
    // A count far beyond the source must cost no more than the bytes it has.
    EXPECT_EQ(target.readFromIStream(source, 0xFFFFFFF0U), 10u);
    EXPECT_EQ(target.getLength(), 11u);
    EXPECT_LE(target.getCapacity(), 128u * 1024u);
    EXPECT_EQ(target.getData()[0], 0xAA);
    EXPECT_EQ(target.getData()[10], 9);
    // The source was asked for more than it had, so the error is set there although the target got
    // its bytes.
    EXPECT_TRUE(source.hasReadError());
}

TEST(ByteStream, ReadFromIStreamLargerThanOnePiece)
{
    CVQByteStream source;
    std::vector<unsigned char> data(200000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The values run through all 256 bytes before they repeat, so a shift by a few bytes would
        // be noticed.
        data[i] = static_cast<unsigned char>(i * 7);
    }
    source.write(data.data(), static_cast<unsigned int>(data.size()));
    CVQByteStream target;
    EXPECT_EQ(target.readFromIStream(source, static_cast<unsigned int>(data.size())), data.size());
    EXPECT_EQ(bytesOf(target), data);
    // Asking for exactly what the source holds must not count as reading past its end.
    EXPECT_FALSE(source.hasReadError());
}

TEST(ByteStream, CopiesShareUntilWritten)
{
    CVQByteStream a;
    a << 1U;
    CVQByteStream b(a);
    // This write has to give b a block of its own, or a would grow too.
    b << 2U;
    EXPECT_EQ(a.getLength(), 4u);
    EXPECT_EQ(b.getLength(), 8u);
    unsigned int x = 0;
    b >> x;
    EXPECT_EQ(x, 1u);
}

TEST(Buffer, CopyToAtAnOffsetGrowsWithDefinedBytes)
{
    CVQBuffer buffer;
    const unsigned char four[] = {1, 2, 3, 4};
    // Writing 4 bytes at offset 10 gives 14 in total; the gap before them must be zeros, not
    // leftover heap content.
    buffer.copyTo(four, 4, 10);
    ASSERT_EQ(buffer.getSize(), 14u);
    const unsigned char expected[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(buffer.getData(), expected, 14), 0);
}

TEST(Buffer, CopyOnWriteLeavesTheFirstHolder)
{
    CVQBuffer first;
    const unsigned char abc[] = {'a', 'b', 'c'};
    first.copyTo(abc, 3, 0);
    CVQBuffer second(first);
    // Equal addresses prove that the copy shares the block until the write below.
    EXPECT_EQ(second.getData(), first.getData());
    const unsigned char x = 'x';
    second.copyTo(&x, 1, 1);
    EXPECT_EQ(std::memcmp(first.getData(), "abc", 3), 0);
    EXPECT_EQ(std::memcmp(second.getData(), "axc", 3), 0);
}

TEST(Buffer, CopyToFromItsOwnBytesSurvivesGrowth)
{
    CVQBuffer buffer;
    buffer.copyTo("hello", 5, 0);
    // The source lies in the very block that has to grow from 5 to 10 bytes, so it must stay
    // readable until it has been copied.
    buffer.copyTo(buffer.getData(), 5, 5);
    ASSERT_EQ(buffer.getSize(), 10u);
    EXPECT_EQ(std::memcmp(buffer.getData(), "hellohello", 10), 0);
}

TEST(Buffer, ResizeAndReserve)
{
    CVQBuffer buffer;
    buffer.copyTo("abcdef", 6, 0);
    buffer.resize(3);
    ASSERT_EQ(buffer.getSize(), 3u);
    EXPECT_EQ(std::memcmp(buffer.getData(), "abc", 3), 0);
    // A reserve below the present size does not shrink, whereas the next one, above it, raises the
    // size itself and zeroes the new bytes.
    buffer.reserve(2, false);
    EXPECT_EQ(buffer.getSize(), 3u);
    buffer.reserve(5, false);
    EXPECT_EQ(buffer.getSize(), 5u);
    EXPECT_EQ(std::memcmp(buffer.getData(), "abc\0\0", 5), 0);
    CVQBuffer shared(buffer);
    // The size stays 5, yet with true the shared block must be left for one of its own.
    shared.resize(5, true);
    EXPECT_NE(shared.getData(), buffer.getData());
    buffer.resize(0);
    EXPECT_EQ(buffer.getSize(), 0u);
    EXPECT_EQ(buffer.getData(), nullptr);
}

TEST_F(ByteStreamTest, WritingASharedBlockDirectlyIsAnAssertion)
{
    CVQRCMemoryBuffer a(8);
    CVQRCMemoryBuffer b(a);
    // Asking for the writable pointer while two holders share the block is reported, but the
    // shared pointer is still returned.
    EXPECT_EQ(b.getBuffer(), a.getData());
    EXPECT_EQ(assertionTexts().size(), 1u);
}

} // namespace
