// dabsim's "await" control command: it answers once a request of the named id
// has arrived, with the moment of arrival on the monotonic clock and the record
// up to that request, and fails without touching the record when none comes.
#include "tests/tools/dabsim/DabsimTestProxies.h"

#include <chrono>
#include <cstdlib>
#include <future>

using namespace dabsimtest;

namespace {

uint64_t monotonicNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The number after "atNs": in an answer, 0 when there is none.
uint64_t atNsOf(const std::string& answer)
{
    const size_t at = answer.find("\"atNs\":");
    return at == std::string::npos ? 0 : std::strtoull(answer.c_str() + at + 7, nullptr, 10);
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

const char* const kAwaitForceUpdate = R"({"cmd":"await","interface":"station","id":"requestForceUpdate"})";
const char* const kAwaitAny = R"({"cmd":"await","timeoutMs":10000})";

TEST_F(DabsimTest, AwaitAnswersWithTheArrivalAndTakesTheRecordUpToIt)
{
    startDabsim();
    link(station);
    (void)dabsim.command(R"({"cmd":"received"})");

    // Already in the record: answered at once. The requests before it are
    // taken with it; the one after it stays for the next reader.
    const uint64_t before = monotonicNs();
    ASSERT_GT(station.requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 11), 0);
    ASSERT_GT(station.requestForceUpdate(7), 0);
    ASSERT_GT(station.requestSetSourceActivity(TKPTunerStation::SourceActivity(2), 0, 12), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 12, 0)));
    const std::string first = dabsim.command(kAwaitForceUpdate);
    const uint64_t after = monotonicNs();
    ASSERT_EQ(first.rfind("{\"ok\":true,\"atNs\":", 0), 0u) << first;
    EXPECT_GE(atNsOf(first), before);
    EXPECT_LE(atNsOf(first), after);
    EXPECT_NE(first.find("\"id\":\"requestAbortTune\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"id\":\"requestForceUpdate\",\"updateId\":3,"), std::string::npos) << first;
    EXPECT_EQ(first.find("requestSetSourceActivity"), std::string::npos) << first;
    const std::string rest = dabsim.command(R"({"cmd":"received"})");
    EXPECT_EQ(count(rest, "\"interface\":"), 1u) << rest;
    EXPECT_NE(rest.find("\"id\":\"requestSetSourceActivity\""), std::string::npos) << rest;

    // Not yet there when asked: the answer waits for it. The request goes out
    // from another thread, before or after the command reaches dabsim.
    auto waiting = std::async(std::launch::async, [this] {
        return dabsim.command(R"({"cmd":"await","interface":"station","id":"requestForceUpdate","timeoutMs":10000})");
    });
    ASSERT_GT(station.requestForceUpdate(8), 0);
    const std::string second = waiting.get();
    ASSERT_EQ(second.rfind("{\"ok\":true,\"atNs\":", 0), 0u) << second;
    EXPECT_GT(atNsOf(second), atNsOf(first));
    EXPECT_NE(second.find("\"args\":[8]"), std::string::npos) << second;
}

TEST_F(DabsimTest, AwaitRefusesBadArgumentsAndLeavesTheRecordOnATimeOut)
{
    startDabsim();
    link(station);
    (void)dabsim.command(R"({"cmd":"received"})");
    ASSERT_GT(station.requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 21), 0);
    ASSERT_TRUE(station.log.waitFor(line("abortTune", 21, 3)));

    const struct {
        const char* what;
        const char* command;
        const char* error;
    } cases[] = {
        {"no interface", R"({"cmd":"await","id":"requestForceUpdate"})", R"(unknown \"interface\")"},
        {"an id the interface does not have", R"({"cmd":"await","interface":"station","id":"requestNothing"})",
         R"(unknown \"id\" of station)"},
        {"a time-out beyond the bound",
         R"({"cmd":"await","interface":"station","id":"requestForceUpdate","timeoutMs":60001})",
         R"(\"timeoutMs\" takes 0 to 60000)"},
        {"a time-out that is no number",
         R"({"cmd":"await","interface":"station","id":"requestForceUpdate","timeoutMs":"1"})",
         R"(\"timeoutMs\" takes 0 to 60000)"},
        {"the update id of the recorded abort on another interface",
         R"({"cmd":"await","interface":"announcement","id":"requestStartTune","timeoutMs":50})", "within 50 ms"},
        {"nothing of that id comes",
         R"({"cmd":"await","interface":"station","id":"requestForceUpdate","timeoutMs":50})", "within 50 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = dabsim.command(c.command);
        EXPECT_EQ(answer.rfind("{\"ok\":false", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
    // The abort that no failed wait matched is still there.
    const std::string rest = dabsim.command(R"({"cmd":"received"})");
    EXPECT_EQ(count(rest, "\"interface\":"), 1u) << rest;
    EXPECT_NE(rest.find("\"id\":\"requestAbortTune\""), std::string::npos) << rest;
}

// Without interface and id it waits for any message, takes the whole record, and
// never answers with what an earlier reader took: a reader that waits for text in
// the record awaits again after each answer.
TEST_F(DabsimTest, AwaitWithoutAnIdTakesTheWholeRecordOnceItHoldsAnything)
{
    startDabsim();
    link(station);
    (void)dabsim.command(R"({"cmd":"received"})");

    const uint64_t before = monotonicNs();
    ASSERT_GT(station.requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 31), 0);
    ASSERT_GT(station.requestSetSourceActivity(TKPTunerStation::SourceActivity(2), 0, 32), 0);
    ASSERT_TRUE(station.log.waitFor(line("sourceActivity", 32, 0)));
    const std::string first = dabsim.command(kAwaitAny);
    ASSERT_EQ(first.rfind("{\"ok\":true,\"atNs\":", 0), 0u) << first;
    EXPECT_GE(atNsOf(first), before);
    EXPECT_EQ(count(first, "\"interface\":"), 2u) << first;
    EXPECT_NE(first.find("\"id\":\"requestAbortTune\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"id\":\"requestSetSourceActivity\""), std::string::npos) << first;

    // What was taken is not given again: an empty record makes it wait.
    auto waiting = std::async(std::launch::async, [this] { return dabsim.command(kAwaitAny); });
    ASSERT_GT(station.requestForceUpdate(6), 0);
    const std::string second = waiting.get();
    ASSERT_EQ(second.rfind("{\"ok\":true,\"atNs\":", 0), 0u) << second;
    EXPECT_GT(atNsOf(second), atNsOf(first));
    EXPECT_EQ(count(second, "\"interface\":"), 1u) << second;
    EXPECT_NE(second.find("\"args\":[6]"), std::string::npos) << second;

    const struct {
        const char* command;
        const char* error;
    } refused[] = {
        {R"({"cmd":"await","timeoutMs":50})", "nothing received within 50 ms"},
        {R"({"cmd":"await","timeoutMs":60001})", R"(\"timeoutMs\" takes 0 to 60000)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        const std::string answer = dabsim.command(c.command);
        EXPECT_EQ(answer.rfind("{\"ok\":false", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
}

} // namespace
