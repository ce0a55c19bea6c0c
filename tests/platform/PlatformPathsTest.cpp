/*
 * Runs a table of path mappings through qnx::platformPath: a row sets or clears VQ_PLATFORM_ROOT,
 * maps one path and compares the result. A non-empty root is put in front of absolute paths, and
 * relative ones pass unchanged.
 */
#include "platform/PlatformPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace {

struct PathCase {
    const char* root; // nullptr: VQ_PLATFORM_ROOT unset
    const char* in;
    const char* out;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << (c.root ? c.root : "(unset)") << " " << c.in;
}

class PlatformPathsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PlatformPathsTest, MapsFixedPaths)
{
    const PathCase& c = GetParam();
    if (c.root != nullptr) {
        setenv("VQ_PLATFORM_ROOT", c.root, 1);
    } else {
        unsetenv("VQ_PLATFORM_ROOT");
    }
    EXPECT_EQ(qnx::platformPath(c.in), c.out);
    // The environment belongs to the whole process, so the variable is cleared before the next
    // test can see it.
    unsetenv("VQ_PLATFORM_ROOT");
}

// The /dev/shmem prefix matches whole path components, so /dev/shmemx stays. An empty root counts
// as unset, and a root's trailing slash is not doubled.
INSTANTIATE_TEST_SUITE_P(Table, PlatformPathsTest,
                         ::testing::Values(PathCase{nullptr, "/dev/shmem", "/dev/shm"},
                                           PathCase{nullptr, "/dev/shmem/PID1.ass", "/dev/shm/PID1.ass"},
                                           PathCase{nullptr, "/dev/shmemx", "/dev/shmemx"},
                                           PathCase{nullptr, "/srv/servicebroker", "/srv/servicebroker"},
                                           PathCase{"", "/srv/servicebroker", "/srv/servicebroker"},
                                           PathCase{"/tmp/r", "/srv/servicebroker", "/tmp/r/srv/servicebroker"},
                                           PathCase{"/tmp/r/", "/dev/shmem", "/tmp/r/dev/shm"},
                                           PathCase{"/tmp/r", "relative/path", "relative/path"}));

} // namespace
