// A system logger that takes nothing (a stalled or restarting journal): radiomux's /dev/log
// is a datagram socket nobody reads, or a stream logger whose backlog is full. Every call
// that writes a system-log line is still answered; once the logger reads again it hears
// from radiomux again, first how many lines were dropped meanwhile.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateDevLog.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using testsupport::E2ESystem;
using testsupport::eventually;
using testsupport::PrivateDevLog;

namespace {

struct LoggerCase {
    char const* name;
    PrivateDevLog::Kind kind;
    friend void PrintTo(LoggerCase const& c, std::ostream* os) { *os << c.name; }
};

constexpr char kUnknownLabel[] = "radiomux: requestSetFrequencyLabel: the given label is unknown: ";
constexpr char kDropped[] = " line(s) dropped while the system logger took none";

class E2EStalledSystemLogTest : public E2ETest, public ::testing::WithParamInterface<LoggerCase> {
protected:
    void SetUp() override
    {
        mLog.reset(new PrivateDevLog(GetParam().kind));
        if (!mLog->ok()) {
            GTEST_SKIP() << mLog->why();
        }
        mSystem.radiomux().setLauncher(mLog->launcher());
        E2ETest::SetUp();
    }

    // Each call writes one system-log line naming its label.
    testsupport::HeadUnitClient::Answer setLabel(std::string const& label)
    {
        return mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestSetFrequencyLabel",
                                    "{\"label\":\"" + label + "\"}");
    }

    // The index of the first line the logger received that holds text (that ends with it,
    // when whole); -1 when none.
    long lineWith(std::string const& text, bool whole = false)
    {
        std::vector<std::string> const& lines = mLog->read();
        for (size_t i = 0; i < lines.size(); ++i) {
            size_t const at = lines[i].find(text);
            if (at != std::string::npos && (!whole || at + text.size() == lines[i].size())) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    std::unique_ptr<PrivateDevLog> mLog;
};

} // namespace

TEST_P(E2EStalledSystemLogTest, CallsAreAnsweredWhileTheLoggerTakesNothingAndItHearsAgainOnceItReads)
{
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kTunerControlBus, true));
    if (GetParam().kind == PrivateDevLog::Kind::Stream) {
        ASSERT_TRUE(mLog->restartWithFullBacklog());
    }
    // A datagram logger's queue takes ten lines (net.unix.max_dgram_qlen); every call after
    // them finds it full, as every call finds a stream logger that takes no connection.
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(setLabel("stalled" + std::to_string(i)).answered) << "call " << i << " was not answered";
    }
    EXPECT_TRUE(mSystem.radiomux().running());

    // The logger reads again: the next line comes after the count of those dropped.
    (void)mLog->read();
    ASSERT_TRUE(setLabel("heard").answered);
    ASSERT_TRUE(eventually([&] { return lineWith(std::string(kUnknownLabel) + "heard") >= 0; }))
        << "the logger did not hear from radiomux again";
    long const heard = lineWith(std::string(kUnknownLabel) + "heard");
    long const count = lineWith(kDropped);
    ASSERT_GE(count, 0) << "no count of the dropped lines";
    EXPECT_LT(count, heard);
    // As syslog(3) forms a line: "<priority>time radiomux: text".
    std::string const& line = mLog->read()[static_cast<size_t>(count)];
    EXPECT_EQ(line.rfind("<", 0), 0u) << line;
    size_t const tag = line.find(" radiomux: ");
    ASSERT_NE(tag, std::string::npos) << line;
    unsigned long const dropped = std::stoul(line.substr(tag + 11));
    EXPECT_GT(dropped, 0ul) << line;
    reliability::figure(std::string("syslog_lines_dropped_") + GetParam().name, static_cast<double>(dropped));
    // Lines that fitted were not dropped: every call's line is either heard or counted.
    int heardCalls = 0;
    for (int i = 0; i < kCalls; ++i) {
        heardCalls += lineWith(kUnknownLabel + ("stalled" + std::to_string(i)), true) >= 0 ? 1 : 0;
    }
    EXPECT_GE(static_cast<long>(heardCalls + dropped), static_cast<long>(kCalls));
}

INSTANTIATE_TEST_SUITE_P(Loggers, E2EStalledSystemLogTest,
                         ::testing::Values(LoggerCase{"DatagramNotRead", PrivateDevLog::Kind::Datagram},
                                           LoggerCase{"StreamWithFullBacklog", PrivateDevLog::Kind::Stream}),
                         [](::testing::TestParamInfo<LoggerCase> const& info) { return info.param.name; });
