// The console outlet on real descriptors: what a log collector holds (a pipe, a stream
// socket, a terminal) stopping to take lines, a line taken in part, a full disk.
#include "platform/ConsoleOutlet.h"
#include "tests/support/OutputPipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>

using qnx::ConsoleOutlet;
using testsupport::OutputPipe;

namespace {

std::string droppedLine(unsigned long count)
{
    return std::string(program_invocation_short_name) + ": " + std::to_string(count) +
           " line(s) dropped while standard output took none\n";
}

size_t put(ConsoleOutlet& outlet, std::string const& text)
{
    return outlet.put(text.data(), text.size());
}

struct OutletCase {
    char const* name;
    OutputPipe::Kind kind;
    friend void PrintTo(OutletCase const& c, std::ostream* os) { *os << c.name; }
};

class ConsoleOutletTest : public ::testing::TestWithParam<OutletCase> {};

} // namespace

// Lines the collector does not take are dropped without waiting and counted; once it
// takes lines again the count comes first, on a line of its own, then the next line.
TEST_P(ConsoleOutletTest, LinesAStalledCollectorDoesNotTakeAreCountedAndTheCountSaid)
{
    OutputPipe sink(GetParam().kind);
    ASSERT_TRUE(sink.ok());
    ConsoleOutlet outlet(sink.writeEnd(), "standard output");
    EXPECT_EQ(put(outlet, "first\n"), 6u);
    ASSERT_TRUE(sink.fill());

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(put(outlet, "lost " + std::to_string(i) + "\n"), 7u);
    }
    // A piece without a line end is one line too.
    EXPECT_EQ(put(outlet, "two\nlines\n"), 10u);
    EXPECT_EQ(put(outlet, "part"), 4u);
    EXPECT_EQ(outlet.dropped(), 6u);

    std::string const before = sink.drain();
    EXPECT_EQ(before.find("lost"), std::string::npos);
    EXPECT_EQ(put(outlet, "next\n"), 5u);
    std::string const after = sink.drain().substr(before.size());
    EXPECT_EQ(after, droppedLine(6) + "next\n");
    EXPECT_EQ(outlet.dropped(), 0u);
    EXPECT_EQ(before.rfind("first\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Collectors, ConsoleOutletTest,
                         ::testing::Values(OutletCase{"Pipe", OutputPipe::Kind::Pipe},
                                           OutletCase{"StreamSocket", OutputPipe::Kind::StreamSocket},
                                           OutletCase{"Terminal", OutputPipe::Kind::Terminal}),
                         [](::testing::TestParamInfo<OutletCase> const& info) { return info.param.name; });

// A line longer than the room left is taken in part: its rest goes out before anything
// else, so the line arrives whole, and lines offered while it waits are counted.
TEST(ConsoleOutletPartTest, ALineTakenInPartArrivesWholeBeforeTheCountAndTheNextLine)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    long const room = ::fcntl(fds[1], F_GETPIPE_SZ);
    ConsoleOutlet outlet(fds[1], "standard output");
    std::string const line = std::string(2 * room + 100, 'x') + "\n";
    auto drainPipe = [&] {
        std::string got;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    };

    EXPECT_EQ(put(outlet, line), line.size());
    EXPECT_EQ(put(outlet, "waits\n"), 6u);
    std::string got = drainPipe();
    EXPECT_EQ(put(outlet, "still waits\n"), 12u);
    EXPECT_EQ(outlet.dropped(), 2u);
    got += drainPipe();
    EXPECT_EQ(put(outlet, "after\n"), 6u);
    got += drainPipe();
    EXPECT_EQ(got, line + droppedLine(2) + "after\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

// A full disk takes nothing and fails at once (/dev/full answers as one does): nothing
// waits, everything is counted.
TEST(ConsoleOutletPartTest, AFullDiskTakesNothingAndNothingWaits)
{
    int const full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    ConsoleOutlet outlet(full, "standard output");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(put(outlet, "line\n"), 5u);
    }
    EXPECT_EQ(outlet.dropped(), 100u);
    ::close(full);
}
