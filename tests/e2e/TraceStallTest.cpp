// The trace server stops reading (a paused trace tool) while every scope of
// radiomux traces: no thread of radiomux waits on it past the write bound, so
// every call is answered; what cannot be written is dropped and counted, and
// once the server reads again radiomux links up by itself, says the count and
// its trace lines reach the server again.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using testsupport::HeadUnitClient;

namespace {

// Each of these calls traces a few kilobytes: the socket to a server that reads
// nothing is full after a few dozen of them.
constexpr int kCalls = 300;
constexpr char const* kWriteTimedOut = "Error during write(), closing trace device [1]";
constexpr char const* kRestored = "Trace link restored: ";

class E2ETraceStallTest : public E2ETest {
protected:
    bool waitSyslog(std::string const& text)
    {
        return testsupport::eventually([&] { return mSystem.syslog().find(text) != std::string::npos; }, 15000);
    }

    // The counts of the "restored" lines radiomux wrote so far, in order.
    std::vector<unsigned long> restoredCounts()
    {
        std::vector<unsigned long> counts;
        std::istringstream lines(mSystem.syslog());
        for (std::string line; std::getline(lines, line);) {
            size_t const at = line.find(kRestored);
            unsigned long count = 0;
            char tail[64] = {};
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at + std::string(kRestored).size(), "%lu %63[^\n]", &count, tail) == 2 &&
                std::string(tail) == "trace messages dropped while it was down") {
                counts.push_back(count);
            }
        }
        return counts;
    }
};

} // namespace

TEST_F(E2ETraceStallTest, CallsAreAnsweredWhileTheTraceServerIsStoppedAndTracesGoOnOnceItReads)
{
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.waitTrace(" radiomux_CVIVIZUTKPTunerStationServer")) << mSystem.traceLog();

    ASSERT_TRUE(mSystem.stopTraceServerProcess());
    for (int i = 0; i < kCalls; ++i) {
        HeadUnitClient::Answer const answer = station("requestGetPresetList", "{}");
        ASSERT_TRUE(answer.answered) << "call " << i + 1 << " of " << kCalls << ": " << answer.errorName;
    }
    // The calls did fill the link: a write ran into its bound, and while the
    // server reads nothing radiomux does not link up to it again.
    ASSERT_TRUE(waitSyslog(kWriteTimedOut)) << mSystem.syslog();
    EXPECT_TRUE(restoredCounts().empty()) << mSystem.syslog();

    mSystem.continueTraceServerProcess();
    ASSERT_TRUE(waitSyslog(kRestored)) << mSystem.syslog();
    std::vector<unsigned long> const counts = restoredCounts();
    ASSERT_EQ(counts.size(), 1u) << mSystem.syslog();
    EXPECT_GT(counts[0], 0u) << mSystem.syslog();

    // A line traced now, by a call of a name the trace never held before.
    std::string const marker = "traceStallMarker";
    EXPECT_TRUE(station(marker, "{}").answered);
    EXPECT_TRUE(mSystem.waitTrace("received invalid method: " + marker)) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.radiomux().running());
}
