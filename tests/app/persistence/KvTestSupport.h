// The key/value client's tests: a private bus with dabpeers playing the store, and the
// client's one instance on it for the test's process, which owns the shared connection.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "app/persistence/DABPersistency.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/DabPeersProcess.h"

inline bool operator==(StationSel const& a, StationSel const& b)
{
    return a.frequency == b.frequency && a.ensembleId == b.ensembleId && a.serviceId == b.serviceId &&
           a.componentId == b.componentId;
}

inline std::ostream& operator<<(std::ostream& os, StationSel const& s)
{
    return os << "{" << s.frequency << "," << s.ensembleId << "," << s.serviceId << "," << s.componentId << "}";
}

class KvStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDaemon.ok());
        ASSERT_TRUE(mPeers.start(testsupport::dabPeersExecutable(), "kv"));
        mClient = DABPersistency::getInstance();
        ASSERT_NE(mClient, nullptr);
    }
    void TearDown() override
    {
        DABPersistency::removeInstance();
        EXPECT_EQ(mPeers.stop(), 0);
        // The client only borrows the process's connection; the test owns it, as main does
        // in radiomux, and ends it last.
        (void)VIVIZU_shutdown();
    }

    // The texts the store received for one method, in order.
    std::vector<std::string> received(char const* method)
    {
        std::vector<std::string> texts;
        for (auto const& call : mPeers.calls("kv", method)) {
            texts.push_back(call.parameters);
        }
        return texts;
    }

    testsupport::DBusDaemon mDaemon;
    testsupport::DabPeersProcess mPeers;
    DABPersistency* mClient = nullptr;
};
