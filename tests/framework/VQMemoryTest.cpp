/*
 * Checks the allocation functions, the parsing of the memory trace option and the byte count kept
 * while tracing. The trace level comes from the command line of the process, so tracing cannot be
 * tried out in the running test program. The MemoryTrace tests therefore start the same executable
 * again through runSelf() with the option added and a filter for one VQMemoryTraceChild test. That
 * test leaves a marker file at its end, and runSelf() looks at both the marker and the exit code.
 */
#include "FrameworkFixture.h"

#include <ostream>

#include "framework/VQMemory.h"
#include "framework/VQStartupOptions.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(VQMemory, ZeroSizeGivesNullWithoutError)
{
    // Starts with an error value, so that the 0 below shows that alloc() cleared it.
    errno = EINVAL;
    EXPECT_EQ(VQMemory::alloc(0), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(VQMemory::allocChecked(0), nullptr);
    // Both forms of release() must accept null, since that is what a request for zero bytes
    // returns.
    VQMemory::release(nullptr);
    VQMemory::release(nullptr, 12);
}

TEST(VQMemory, BlocksAreUsableAndAligned)
{
    void* block = VQMemory::allocChecked(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    static_cast<char*>(block)[99] = 1;
    VQMemory::release(block, 100);
}

struct ScanCase {
    std::string args; // NUL-separated, as the kernel keeps them
    unsigned int level;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.args);
}

class MemoryTraceOption : public ::testing::TestWithParam<ScanCase> {};

TEST_P(MemoryTraceOption, ScansTheArguments)
{
    const ScanCase& c = GetParam();
    // The length is passed along because the text contains NUL characters between the arguments.
    EXPECT_EQ(VQStartupOptions::scanMemoryTraceLevel(c.args.data(), c.args.size()), c.level);
}

using namespace std::string_literals;
// Just the value 1 switches tracing on. The option must stand at the start of an argument, the
// first occurrence wins over a later one, and an argument without its closing NUL is ignored.
INSTANTIATE_TEST_SUITE_P(Table, MemoryTraceOption,
                         ::testing::Values(ScanCase{"prog\0--memtrace=1\0"s, 1}, ScanCase{"prog\0--memtrace=0\0"s, 0},
                                           ScanCase{"prog\0--memtrace=2\0"s, 0}, ScanCase{"prog\0--memtrace=x\0"s, 0},
                                           ScanCase{"prog\0--memtrace=-1\0"s, 0}, ScanCase{"prog\0x--memtrace=1\0"s, 0},
                                           ScanCase{"prog\0--memtrace=1\0--memtrace=7\0"s, 1},
                                           ScanCase{"prog\0--memtrace=1"s, 0}, // cut, not terminated
                                           ScanCase{""s, 0}));

// The child test leaves this file behind when it ran to its end, so a
// filter that selects nothing cannot pass unnoticed.
void markChildDone()
{
    // The variable holds the path of the marker. Opening it for writing is enough to create the
    // file.
    if (FILE* f = std::fopen(std::getenv("RADIOMUX_MEMTRACE_CHILD"), "w")) {
        std::fclose(f);
    }
}

// Runs one test of this executable in a child with extra arguments; 0 when
// it ran and passed.
int runSelf(const char* filter, const char* extra)
{
    testsupport::TempPlatformRoot root;
    const std::string marker = root.path() + "/child-done";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("RADIOMUX_MEMTRACE_CHILD", marker.c_str(), 1);
        // The filter picks a single test, so the child does not run the MemoryTrace tests and
        // start children of its own.
        std::string f = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "test_framework", f.c_str(), extra, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked before the exit code, because a child whose filter matches nothing could also end
    // with 0. The result is then -2, while -1 means that the child did not exit normally.
    if (::access(marker.c_str(), F_OK) != 0) {
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checked in a child started with "--memtrace=1".
TEST(VQMemoryTraceChild, TracedBlocksKeepAlignmentAndCount)
{
    // In an ordinary run the variable is missing and the level may differ, so the test is skipped
    // there.
    if (std::getenv("RADIOMUX_MEMTRACE_CHILD") == nullptr) {
        GTEST_SKIP() << "runs in the child of MemoryTrace tests";
    }
    ASSERT_EQ(VQStartupOptions::getMemoryTraceLevel(), 1u);
    // The totals below are compared with this value, as other blocks may already be counted.
    const unsigned int before = VQMemory::getTracedByteTotal();
    void* a = VQMemory::allocChecked(24);
    void* b = VQMemory::alloc(1000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    // 24 + 1000 bytes as requested, without any overhead for tracing. Releasing the first block
    // leaves 1000.
    EXPECT_EQ(VQMemory::getTracedByteTotal() - before, 1024u);
    // No size is given here, yet the total must drop by exactly 24, so the size has to be known
    // from the block itself.
    VQMemory::release(a);
    EXPECT_EQ(VQMemory::getTracedByteTotal() - before, 1000u);
    VQMemory::release(b, 1000);
    EXPECT_EQ(VQMemory::getTracedByteTotal(), before);
    markChildDone();
}

TEST(VQMemoryTraceChild, UntracedWithOtherLevels)
{
    if (std::getenv("RADIOMUX_MEMTRACE_CHILD") == nullptr) {
        GTEST_SKIP() << "runs in the child of MemoryTrace tests";
    }
    EXPECT_EQ(VQStartupOptions::getMemoryTraceLevel(), 0u);
    void* a = VQMemory::allocChecked(24);
    EXPECT_EQ(VQMemory::getTracedByteTotal(), 0u);
    VQMemory::release(a);
    markChildDone();
}

TEST(MemoryTrace, LevelOneFromTheCommandLineTracesBlocks)
{
    EXPECT_EQ(runSelf("VQMemoryTraceChild.TracedBlocksKeepAlignmentAndCount", "--memtrace=1"), 0);
}

TEST(MemoryTrace, LevelTwoLeavesTracingOff)
{
    EXPECT_EQ(runSelf("VQMemoryTraceChild.UntracedWithOtherLevels", "--memtrace=2"), 0);
}

} // namespace
