/*
 * Checks thin wrappers around system services: bounded printing, process and thread ids, the last
 * error, clocks, sleeping and an atomic countdown. Times are in nanoseconds of the monotonic
 * clock, while delays are passed in milliseconds. Time checks use bounds measured around the call
 * instead of exact values.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/VQAtomic.h"
#include "framework/VQOperatingSystem.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Turns variable arguments into the va_list that the function under test expects.
int callVsnprintf(char* buf, unsigned int size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = VQOperatingSystem::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

struct PrintCase {
    unsigned int size;
    const char* text;
    int result;
    const char* buffer;
};

void PrintTo(const PrintCase& c, std::ostream* os)
{
    *os << c.text << " in " << c.size;
}

class VsnprintfCases : public ::testing::TestWithParam<PrintCase> {};

TEST_P(VsnprintfCases, CutsAndReports)
{
    const PrintCase& c = GetParam();
    char buf[16];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(callVsnprintf(buf, c.size, "%s", c.text), c.result);
    // A null expectation marks the case with size 0, where not even a terminator may be written
    // and the fill character must survive.
    if (c.buffer != nullptr) {
        EXPECT_STREQ(buf, c.buffer);
    } else {
        EXPECT_EQ(buf[0], '#');
    }
}

// The result counts the characters stored, not those needed as in the C library: "abcdef" in 4
// bytes gives 3 and "abc". A size of 1 has room for the terminator alone and gives 0.
INSTANTIATE_TEST_SUITE_P(Table, VsnprintfCases,
                         ::testing::Values(PrintCase{0, "abc", 0, nullptr}, PrintCase{8, "abc", 3, "abc"},
                                           PrintCase{4, "abc", 3, "abc"}, PrintCase{4, "abcdef", 3, "abc"},
                                           PrintCase{1, "abcdef", 0, ""}, PrintCase{16, "", 0, ""}));

class VQOperatingSystemTest : public FrameworkTest {};

TEST_F(VQOperatingSystemTest, NullBufferWithSizeIsAnAssertion)
{
    // A null buffer is reported because the size is not 0. The call still returns 0 instead of
    // writing.
    EXPECT_EQ(callVsnprintf(nullptr, 4, "%s", "abc"), 0);
    EXPECT_EQ(assertionTexts().size(), 1u);
}

TEST(VQOperatingSystem, Ids)
{
    EXPECT_EQ(VQOperatingSystem::getCurrentPID(), ::getpid());
    EXPECT_EQ(VQOperatingSystem::getCurrentTID(), static_cast<int>(::gettid()));
    VQOperatingSystem::setLastError(EAGAIN);
    EXPECT_EQ(VQOperatingSystem::getLastError(), EAGAIN);
}

TEST(VQOperatingSystem, KernelTimeouts)
{
    // Any negative time-out tried here gives the largest value, which stands for no limit.
    EXPECT_EQ(VQOperatingSystem::calculateKernelTimeout(-1), ~0ULL);
    EXPECT_EQ(VQOperatingSystem::calculateKernelTimeout(-5), ~0ULL);
    unsigned long long before = VQOperatingSystem::getMonotonicTime();
    unsigned long long now = VQOperatingSystem::calculateKernelTimeout(0);
    unsigned long long later = VQOperatingSystem::calculateKernelTimeout(1500);
    unsigned long long after = VQOperatingSystem::getMonotonicTime();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // The result is a point in time, not a duration: the current time plus 1500 * 1000000 ns. The
    // readings before and after enclose the moment at which the function took its own.
    EXPECT_GE(later, now + 1500ULL * 1000000ULL);
    EXPECT_LE(later, after + 1500ULL * 1000000ULL);
}

TEST(VQOperatingSystem, MonotonicTimeStoresAndKeepsErrno)
{
    // A value the clock call has no reason to set, so finding it again afterwards shows that errno
    // was left alone.
    errno = ERANGE;
    unsigned long long stored = 0;
    unsigned long long t = VQOperatingSystem::getMonotonicTime(&stored);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(stored, t);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_NE(VQOperatingSystem::getClockValue(VQOperatingSystem::kClockMonotonic), 0u);
    // An unknown clock id gives 0 instead of an undefined time.
    EXPECT_EQ(VQOperatingSystem::getClockValue(-12345), 0u);
}

TEST(VQOperatingSystem, SleepsAtLeastTheTime)
{
    unsigned long long start = VQOperatingSystem::getMonotonicTime();
    VQOperatingSystem::sleepMs(0);
    VQOperatingSystem::sleepMs(20);
    EXPECT_GE(VQOperatingSystem::getMonotonicTime() - start, 20ULL * 1000000ULL);
}

TEST(VQAtomic, TestDecrementReportsNonZero)
{
    unsigned int counter = 2;
    // The result tells whether anything is left: 2 becomes 1 and gives true, 1 becomes 0 and gives
    // false. Whoever gets false has taken the last count.
    EXPECT_TRUE(VQAtomic::testDecrement(counter));
    EXPECT_FALSE(VQAtomic::testDecrement(counter));
    EXPECT_EQ(counter, 0u);
}

} // namespace
