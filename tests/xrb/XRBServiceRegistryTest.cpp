/*
 * Checks the process-wide table that maps a party to a service name and version. The registry has
 * only static calls, so the tests share its contents and remove what they add; the party ids
 * differ between them as well.
 */
#include "xrb/XRBServiceRegistry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(XRBServiceRegistry, AddReplacesGetCopiesRemoveForgets)
{
    const SPartyID party{7, 1};
    // Sentinel values show that a failed lookup leaves the outputs alone.
    CVQString name("untouched");
    int major = -1;
    int minor = -1;
    EXPECT_FALSE(XRBServiceRegistry::get(party, name, major, minor));
    EXPECT_STREQ("untouched", name.c_str());
    EXPECT_EQ(-1, major);

    XRBServiceRegistry::add(party, "pkg.First", 1, 2);
    XRBServiceRegistry::add(party, "pkg.Second", 3, 4);
    ASSERT_TRUE(XRBServiceRegistry::get(party, name, major, minor));
    EXPECT_STREQ("pkg.Second", name.c_str());
    EXPECT_EQ(3, major);
    EXPECT_EQ(4, minor);

    XRBServiceRegistry::remove(party);
    EXPECT_FALSE(XRBServiceRegistry::get(party, name, major, minor));
    XRBServiceRegistry::remove(party); // nothing there: nothing happens
}

// The first word alone is the key: an entry added under {9, 1} is found through {9, 2} and removed
// through {9, 3}.
TEST(XRBServiceRegistry, PartiesDifferingInTheSecondWordShareAnEntry)
{
    XRBServiceRegistry::add(SPartyID{9, 1}, "pkg.Svc", 1, 0);
    CVQString name;
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(XRBServiceRegistry::get(SPartyID{9, 2}, name, major, minor));
    EXPECT_STREQ("pkg.Svc", name.c_str());
    XRBServiceRegistry::remove(SPartyID{9, 3});
    EXPECT_FALSE(XRBServiceRegistry::get(SPartyID{9, 1}, name, major, minor));
}

TEST(XRBServiceRegistry, ConcurrentUseKeepsEveryEntryWhole)
{
    std::vector<std::thread> threads;
    for (unsigned int t = 1; t <= 4; ++t) {
        threads.emplace_back([t] {
            for (unsigned int i = 0; i < 2000; ++i) {
                // Each thread has its own id range, 100000 to 101999 for the first, so a lookup
                // must find exactly what this thread just added, while all four work on the one
                // table.
                const SPartyID party{t * 100000 + i, 0};
                XRBServiceRegistry::add(party, t % 2 ? "pkg.Odd" : "pkg.Even", static_cast<int>(t), 0);
                CVQString name;
                int major = 0;
                int minor = 0;
                EXPECT_TRUE(XRBServiceRegistry::get(party, name, major, minor));
                EXPECT_EQ(static_cast<int>(t), major);
                XRBServiceRegistry::remove(party);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace
