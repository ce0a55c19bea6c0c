// The device of the double tuner pool keeps its lists with the background
// tuner: a station client that subscribed to the lists gets them once on its
// own, ahead of the answer to its first request; the single pool's device sends
// them only when asked.
#include "tests/tools/dabsim/DabsimTestProxies.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace dabsimtest;
using namespace TKPTunerStation;

namespace {

int count(StationProxy& proxy, const std::string& prefix)
{
    const std::vector<std::string> lines = proxy.log.lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The index of the first line equal to text, or -1.
int indexOf(StationProxy& proxy, const std::string& text)
{
    const std::vector<std::string> lines = proxy.log.lines();
    const auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

struct PoolCase {
    const char* what;
    std::vector<std::string> args;
    bool greets;
};

void PrintTo(const PoolCase& c, std::ostream* os)
{
    *os << c.what;
}

class DabsimGreeting : public DabsimTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(DabsimGreeting, SubscriberGetsTheListsOnceBeforeItsFirstAnswer)
{
    const PoolCase& c = GetParam();
    startDabsim(c.args);
    link(station);
    EXPECT_GT(station.requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 7), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 7, 0)));
    // The lists travel the link ahead of the answer: here by now, or never.
    if (c.greets) {
        const int answer = indexOf(station, line("sourceActivity", 7, 0));
        EXPECT_GE(indexOf(station, line("list", 0x05, 2)), 0);
        EXPECT_LT(indexOf(station, line("list", 0x05, 2)), answer);
        EXPECT_LT(indexOf(station, line("list", 0x11, 4)), answer);
    }
    EXPECT_EQ(count(station, "list "), c.greets ? 3 : 0);
    // Once per subscriber: the next request brings no lists.
    EXPECT_GT(station.requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 8), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 8, 0)));
    EXPECT_EQ(count(station, "list "), c.greets ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pools, DabsimGreeting,
                         ::testing::Values(PoolCase{"DoubleByDefault", {}, true},
                                           PoolCase{"DoubleByName", {"--pool", "double"}, true},
                                           PoolCase{"Single", {"--pool", "single"}, false}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.what); });

TEST_F(DabsimTest, EachSubscriberIsGreetedAloneAndTheFaultsApply)
{
    startDabsim();
    link(station);
    EXPECT_GT(station.requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 1), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 1, 0)));
    ASSERT_EQ(count(station, "list "), 3);

    // A second client later gets its own lists, the first none again; a fault
    // on the lists governs the greeting as every other send of them.
    ASSERT_TRUE(dabsim.ok(R"({"cmd":"fault","interface":"station","id":"informationStationList","kind":"long"})"));
    StationProxy other;
    testsupport::ConnectionThread otherThread;
    ASSERT_TRUE(otherThread.connection.add(other));
    ASSERT_TRUE(otherThread.start());
    ASSERT_TRUE(other.log.waitFor("connected"));
    EXPECT_GT(other.requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 2), 0);
    ASSERT_TRUE(other.log.waitFor(line("sourceActivity", 2, 0)));
    EXPECT_EQ(count(other, "list "), 3);
    EXPECT_GE(indexOf(other, line("list", 0x11, 70)), 0);
    EXPECT_GT(station.requestSetSourceActivity(SOURCE_ACTIVITY_ON, 0, 3), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 3, 0)));
    EXPECT_EQ(count(station, "list "), 3);
    otherThread.stop();
}

} // namespace
