// The console outlet on real descriptors: what a log collector holds (a pipe, a stream
// socket, a terminal) stopping to take lines, a line taken in part, a full disk.
#include "platform/ConsoleOutlet.h"
#include "tests/support/Eventually.h"
#include "tests/support/OutputPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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
    // A line begun and not taken counts once, however many pieces it comes in, and its
    // end goes with it even once the collector reads again.
    EXPECT_EQ(put(outlet, "two\nlines\n"), 10u);
    EXPECT_EQ(put(outlet, "part"), 4u);
    EXPECT_EQ(put(outlet, " of one"), 7u);
    EXPECT_EQ(outlet.dropped(), 6u);

    std::string const before = sink.drain();
    EXPECT_EQ(before.find("lost"), std::string::npos);
    EXPECT_EQ(put(outlet, " line\n"), 6u);
    EXPECT_EQ(outlet.dropped(), 6u);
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

namespace {

// What a stream hands the outlet of a line longer than its buffer: pieces of at most
// BUFSIZ bytes, as standard output's stdio buffer does.
void putInPieces(ConsoleOutlet& outlet, std::string const& line)
{
    for (size_t at = 0; at < line.size(); at += BUFSIZ) {
        (void)outlet.put(line.data() + at, std::min<size_t>(BUFSIZ, line.size() - at));
    }
}

// Line `index` of a stream: its tag, its number, filler, the line break; `size` bytes.
std::string numberedLine(std::string const& tag, int index, size_t size)
{
    std::string line = tag + " " + std::to_string(index) + " ";
    line.resize(size - 1, static_cast<char>('a' + index % 26));
    return line + "\n";
}

// What arrived of one stream's lines: whole (its long lines and its short end lines), cut
// at the kept bound, the counts it said, and every line that did not start at its own
// beginning or did not end.
struct Arrived {
    int whole = 0;
    int cut = 0;
    unsigned long counted = 0;
    std::vector<std::string> strange;
};

std::map<std::string, Arrived> arrivedOf(std::string const& text, size_t lineSize)
{
    std::map<std::string, Arrived> arrived;
    std::map<std::string, std::string> const streams = {{"standard output", "out"}, {"standard error", "err"}};
    std::string const countHead = std::string(program_invocation_short_name) + ": ";
    std::string const countMiddle = " line(s) dropped while ";
    size_t at = 0;
    while (at < text.size()) {
        size_t const end = text.find('\n', at);
        if (end == std::string::npos) {
            arrived["?"].strange.push_back("unended: " + text.substr(at, 40));
            break;
        }
        std::string const line = text.substr(at, end - at);
        at = end + 1;
        size_t const middle = line.find(countMiddle);
        if (line.rfind(countHead, 0) == 0 && middle != std::string::npos) {
            std::string const stream =
                line.substr(middle + countMiddle.size(), line.size() - middle - countMiddle.size() - 10);
            arrived[streams.count(stream) != 0 ? streams.at(stream) : "?"].counted +=
                std::stoul(line.substr(countHead.size()));
            continue;
        }
        std::string const tag = line.substr(0, 3);
        if (line == tag + " end") {
            ++arrived[tag].whole;
            continue;
        }
        std::string const expected = line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[4])) != 0
                                         ? numberedLine(tag, std::stoi(line.substr(4)), lineSize)
                                         : std::string();
        if (line + "\n" == expected) {
            ++arrived[tag].whole;
        } else if (line.size() >= ConsoleOutlet::kMaxKept - 1 && line.size() + 1 < expected.size() &&
                   expected.compare(0, line.size(), line) == 0) {
            ++arrived[tag].cut;
        } else {
            arrived[streams.count(tag) != 0 ? tag : "?"].strange.push_back(line.substr(0, 40) + "... (" +
                                                                           std::to_string(line.size()) + " bytes)");
        }
    }
    return arrived;
}

struct LongLineCase {
    char const* name;
    size_t lineSize;
    bool sharedWithError; // standard error writes the same pipe, line for line
    friend void PrintTo(LongLineCase const& c, std::ostream* os) { *os << c.name; }
};

class ConsoleOutletLongLineTest : public ::testing::TestWithParam<LongLineCase> {};

} // namespace

// Lines longer than the stream's buffer come in pieces; a collector reading slowly through
// a small pipe takes some of them. Every line that arrives starts at its beginning and
// ends with its line break (whole, or cut at the kept bound), a line whose beginning was
// not taken is dropped whole and counted once, and the counts said add up to the lines
// that did not arrive; two streams in one pipe keep each other's lines whole.
TEST_P(ConsoleOutletLongLineTest, LinesArriveFromTheirBeginningOrCountOnce)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::string got;
    auto readSome = [&](size_t most) {
        char chunk[65536];
        ssize_t const n = ::read(fds[0], chunk, std::min(most, sizeof chunk));
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
    };
    LongLineCase const& c = GetParam();
    ConsoleOutlet output(fds[1], "standard output");
    ConsoleOutlet error(output, "standard error");
    std::vector<std::pair<std::string, ConsoleOutlet*>> streams = {{"out", &output}};
    if (c.sharedWithError) {
        streams.emplace_back("err", &error);
    }
    std::map<std::string, int> put;
    constexpr int kLines = 60;
    for (int i = 0; i < kLines; ++i) {
        for (auto& stream : streams) {
            putInPieces(*stream.second, numberedLine(stream.first, i, c.lineSize));
            ++put[stream.first];
        }
        // The collector takes a little between lines, and now and then nothing.
        if (i % 3 != 2) {
            readSome(1500);
        }
    }
    // It reads everything from here on: each stream prints a short last line until it
    // arrives, behind whatever was kept and the count of what was dropped.
    for (auto& stream : streams) {
        std::string const last = stream.first + " end\n";
        for (int i = 0; i < 100 && got.find("\n" + last) == std::string::npos; ++i) {
            readSome(65536);
            (void)stream.second->put(last.data(), last.size());
            ++put[stream.first];
            readSome(65536);
        }
        EXPECT_EQ(stream.second->dropped(), 0u) << stream.first;
    }

    std::map<std::string, Arrived> const arrived = arrivedOf(got, c.lineSize);
    int cut = 0;
    for (auto const& stream : arrived) {
        Arrived const& a = stream.second;
        EXPECT_TRUE(a.strange.empty()) << stream.first << ": " << a.strange.size()
                                       << " lines not from their beginning, the first: " << a.strange.front();
        EXPECT_EQ(a.whole + a.cut + static_cast<int>(a.counted), put[stream.first])
            << stream.first << ": " << a.whole << " whole, " << a.cut << " cut, " << a.counted << " counted";
        EXPECT_GT(a.counted, 0u) << stream.first;
        cut += a.cut;
    }
    if (c.lineSize > ConsoleOutlet::kMaxKept) {
        EXPECT_GT(cut, 0);
    }
    EXPECT_EQ(arrived.size(), streams.size());
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ConsoleOutletLongLineTest,
                         ::testing::Values(LongLineCase{"Line12000", 12000, false},
                                           LongLineCase{"Line24000", 24000, false},
                                           LongLineCase{"Line12000SharedWithError", 12000, true},
                                           LongLineCase{"Line24000SharedWithError", 24000, true}),
                         [](::testing::TestParamInfo<LongLineCase> const& info) { return info.param.name; });

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kOtherUserLines = 400;
constexpr size_t kOtherUserLineSize = 209;

// Forks a printer that runs as another user (nobody) with standard output and standard
// error on console, printing through the outlets as radiomux does: from two threads,
// kOtherUserLines lines of kOtherUserLineSize bytes each on standard output and on
// standard error. Once every print has returned it writes 'p' on `printed`; then, until
// a byte comes on `go`, it prints "out end" and "err end" every 20 ms; last it writes
// how many of each it printed. Exit 10 and up: the premise (another user, a console it
// cannot open again) could not be made.
pid_t startOtherUserPrinter(int console, int printed, int go)
{
    pid_t const pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (::dup2(console, STDOUT_FILENO) < 0 || ::dup2(console, STDERR_FILENO) < 0) {
        ::_exit(10);
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(11);
    }
    int const again = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0 || errno != EACCES) {
        ::_exit(12);
    }
    (void)std::signal(SIGPIPE, SIG_IGN);
    if (!qnx::installConsoleOutlets()) {
        ::_exit(13);
    }
    std::thread error([] {
        for (int i = 0; i < kOtherUserLines; ++i) {
            std::fputs(numberedLine("err", i, kOtherUserLineSize).c_str(), stderr);
        }
    });
    for (int i = 0; i < kOtherUserLines; ++i) {
        std::fputs(numberedLine("out", i, kOtherUserLineSize).c_str(), stdout);
    }
    error.join();
    (void)!::write(printed, "p", 1);
    unsigned char ends = 0;
    pollfd wait{go, POLLIN, 0};
    while (ends < 250 && ::poll(&wait, 1, 20) == 0) {
        std::fputs("out end\n", stdout);
        std::fputs("err end\n", stderr);
        ++ends;
    }
    (void)!::write(printed, &ends, 1);
    ::_exit(0);
}

struct OtherUserCase {
    char const* name;
    bool terminal; // else a pipe
    friend void PrintTo(OtherUserCase const& c, std::ostream* os) { *os << c.name; }
};

class ConsoleOutletOtherUserTest : public ::testing::TestWithParam<OtherUserCase> {};

} // namespace

// A console the outlet cannot open again as a description of its own (a terminal or pipe
// made by root, written by a process run as another user; or no /proc) nobody reads: no
// printing thread waits on it, and once it is read again the lines arrive whole and in
// order, with the counts of those dropped.
TEST_P(ConsoleOutletOtherUserTest, NoPrintingThreadWaitsAndLinesArriveWholeOnceItIsRead)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to print as another user on a console root made";
    }
    // The console: a terminal as a session's own, its output processed (a line that does
    // not fit waits whole there), or a pipe; the test keeps the reading end.
    int fds[2] = {-1, -1};
    std::string read;
    if (GetParam().terminal) {
        fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(fds[0], 0);
        ASSERT_EQ(::grantpt(fds[0]), 0);
        ASSERT_EQ(::unlockpt(fds[0]), 0);
        char const* const slave = ::ptsname(fds[0]);
        ASSERT_NE(slave, nullptr);
        fds[1] = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fds[1], 0);
        ASSERT_EQ(::fchmod(fds[1], 0600), 0);
    } else {
        // Full but for one free page, which both streams see.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 16 * 4096), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        std::string const page(4096, '#');
        while (::write(fds[1], page.data(), page.size()) > 0) {
        }
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        char freed[4096];
        ASSERT_EQ(::read(fds[0], freed, sizeof freed), 4096);
    }
    int const console = fds[1];
    auto readConsole = [&]() -> std::string const& {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            read.append(chunk, static_cast<size_t>(n));
        }
        // A terminal ends its lines with a carriage return too.
        read.erase(std::remove(read.begin(), read.end(), '\r'), read.end());
        return read;
    };
    int printed[2];
    int go[2];
    ASSERT_EQ(::pipe2(printed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t const printer = startOtherUserPrinter(console, printed[1], go[0]);
    ASSERT_GT(printer, 0);
    ::close(printed[1]);
    ::close(go[0]);

    // A bound that only a held thread misses.
    pollfd done{printed[0], POLLIN, 0};
    bool const returned = ::poll(&done, 1, 30000) == 1;
    char said = 0;
    bool const returnedAll = returned && ::read(printed[0], &said, 1) == 1 && said == 'p';
    std::string got;
    unsigned char ends = 0;
    if (returnedAll) {
        // Read until both streams' end lines come, behind the counts.
        ASSERT_TRUE(testsupport::eventually([&] {
            std::string const& now = readConsole();
            return now.find("\nout end\n") != std::string::npos && now.find("\nerr end\n") != std::string::npos;
        })) << readConsole().size()
            << " bytes read";
        (void)!::write(go[1], "g", 1);
        EXPECT_EQ(::read(printed[0], &ends, 1), 1);
        got = readConsole();
    }
    ::kill(printer, SIGKILL);
    int status = 0;
    ::waitpid(printer, &status, 0);
    ::close(printed[0]);
    ::close(go[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 10) << "printer's premise failed: " << WEXITSTATUS(status);
    ASSERT_TRUE(returnedAll) << "a printing thread was still held 30 s after the printer started";

    got.erase(0, got.find_first_not_of('#'));
    std::map<std::string, Arrived> const arrived = arrivedOf(got, kOtherUserLineSize);
    for (char const* stream : {"out", "err"}) {
        ASSERT_EQ(arrived.count(stream), 1u) << stream;
        Arrived const& a = arrived.at(stream);
        EXPECT_TRUE(a.strange.empty()) << stream << ": " << a.strange.size()
                                       << " lines not from their beginning, the first: " << a.strange.front();
        // Every numbered line arrived or was counted before the first end line; end lines
        // dropped after the last one that arrived are not counted yet.
        EXPECT_LE(a.whole + static_cast<int>(a.counted), kOtherUserLines + ends) << stream;
        EXPECT_GE(a.whole + static_cast<int>(a.counted), kOtherUserLines + 1) << stream;
    }
    EXPECT_EQ(arrived.count("?"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleOutletOtherUserTest,
                         ::testing::Values(OtherUserCase{"Terminal", true}, OtherUserCase{"SharedPipe", false}),
                         [](::testing::TestParamInfo<OtherUserCase> const& info) { return info.param.name; });
