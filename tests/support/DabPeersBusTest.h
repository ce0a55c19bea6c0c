// A bus test with the D-Bus peers tool on the private bus: dabpeers with the
// fixture's roles starts after the bus and the library, and must end cleanly
// (exit status 0) before they go. Runs on the test thread only.
#pragma once

#include "tests/support/DabPeersProcess.h"
#include "tests/vivizu/BusTest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace testsupport {

class DabPeersBusTest : public vivizutest::BusTest {
protected:
    // roles as dabpeers takes them ("kv,mixer" or "all").
    explicit DabPeersBusTest(std::string roles) : mRoles(std::move(roles)) {}

    void SetUp() override
    {
        BusTest::SetUp();
        ASSERT_TRUE(mPeers.start(dabPeersExecutable(), mRoles));
    }
    void TearDown() override
    {
        EXPECT_EQ(mPeers.stop(), 0);
        BusTest::TearDown();
    }

    DabPeersProcess mPeers;

private:
    std::string mRoles;
};

} // namespace testsupport
