// The console outlet on real descriptors: what a log collector holds (a pipe, a stream
// socket, a terminal) stopping to take lines, a line taken in part, a full disk.
#include "platform/ConsoleOutlet.h"
#include "tests/support/Eventually.h"
#include "tests/support/OutputPipe.h"
#include "tests/support/ThreadState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <printf.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The lines of each tag ("out", "err") are numbered lines of its size in lineSizes.
std::map<std::string, Arrived> arrivedOf(std::string const& text, std::map<std::string, size_t> const& lineSizes)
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
        std::string const expected =
            line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[4])) != 0 && lineSizes.count(tag) != 0
                ? numberedLine(tag, std::stoi(line.substr(4)), lineSizes.at(tag))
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

std::map<std::string, Arrived> arrivedOf(std::string const& text, size_t lineSize)
{
    return arrivedOf(text, {{"out", lineSize}, {"err", lineSize}});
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

// In a printer, a child of the test: it runs as nobody from here on, which cannot open its
// standard output, a console root made, again. Exit 11 and 12: that could not be made.
void becomeNobody()
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(11);
    }
    int const again = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0 || errno != EACCES) {
        ::_exit(12);
    }
}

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
    becomeNobody();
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

namespace {

// Reads what comes on fd into text until done holds, the writers have all gone, or
// timeoutMs has passed; whether done holds.
bool readUntil(int fd, std::string& text, std::function<bool(std::string const&)> const& done, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(text)) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char chunk[65536];
        ssize_t const n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    return done(text);
}

// Standard-error prints longer than the C library's 8 KiB of formatting, each with a
// print of standard output in its middle, after its first 8 KiB were handed over.
constexpr int kLongPrints = 20;
constexpr size_t kLongPrintSize = 12000;
constexpr size_t kLongPrintHead = 9000;
constexpr size_t kShortLineSize = 64;

// The middle of a long print: the printer's own conversion in place of "%m" (which the
// sanitizers' checks of a format know to take no argument), that asks standard output's
// thread for its next line and returns once that print has.
struct PrintMiddle {
    std::mutex lock;
    std::condition_variable changed;
    int asked = 0;
    int printed = 0;
    bool stop = false;
};
PrintMiddle gsMiddle;

int printMiddle(FILE*, printf_info const*, void const* const*)
{
    std::unique_lock<std::mutex> lock(gsMiddle.lock);
    int const asked = ++gsMiddle.asked;
    gsMiddle.changed.notify_all();
    // A print never waits on its console: only a fault misses this bound.
    (void)gsMiddle.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gsMiddle.printed >= asked; });
    return 0;
}

int noArguments(printf_info const*, size_t, int*, int*)
{
    return 0;
}

// The printer, in a child, with standard output and standard error on console through
// the outlets (as nobody, when otherUser). Exit 10 and up: its premise failed.
[[noreturn]] void printLongErrors(int console, bool otherUser)
{
    if (::dup2(console, STDOUT_FILENO) < 0 || ::dup2(console, STDERR_FILENO) < 0) {
        ::_exit(10);
    }
    if (otherUser) {
        becomeNobody();
    }
    if (!qnx::installConsoleOutlets()) {
        ::_exit(13);
    }
    if (::register_printf_specifier('m', &printMiddle, &noArguments) != 0) {
        ::_exit(14);
    }
    std::thread output([] {
        std::unique_lock<std::mutex> lock(gsMiddle.lock);
        for (;;) {
            gsMiddle.changed.wait(lock, [] { return gsMiddle.asked > gsMiddle.printed || gsMiddle.stop; });
            if (gsMiddle.asked == gsMiddle.printed) {
                return;
            }
            int const index = gsMiddle.printed;
            lock.unlock();
            std::fputs(numberedLine("out", index, kShortLineSize).c_str(), stdout);
            lock.lock();
            ++gsMiddle.printed;
            gsMiddle.changed.notify_all();
        }
    });
    bool written = true;
    for (int i = 0; i < kLongPrints && written; ++i) {
        std::string const line = numberedLine("err", i, kLongPrintSize);
        std::fprintf(stderr, "%s%m%s", line.substr(0, kLongPrintHead).c_str(), line.substr(kLongPrintHead).c_str());
        // Paced by the console: a thread of its own has written each print before the
        // next, so that none is dropped for want of room.
        timespec deadline{};
        (void)::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 10;
        written = qnx::finishConsoleOutlets(deadline);
    }
    {
        std::lock_guard<std::mutex> lock(gsMiddle.lock);
        gsMiddle.stop = true;
        gsMiddle.changed.notify_all();
    }
    output.join();
    ::_exit(written ? 0 : 15);
}

struct LongPrintCase {
    char const* name;
    bool otherUser; // a pipe root made, written by a thread of the outlet's own; else a file
    friend void PrintTo(LongPrintCase const& c, std::ostream* os) { *os << c.name; }
};

class ConsoleOutletLongPrintTest : public ::testing::TestWithParam<LongPrintCase> {};

} // namespace

// The C library hands a long print of an unbuffered stream over in pieces of 8 KiB, all
// but the last without the stream's lock. Such a print is one line to the other stream
// all the same: nothing of standard output goes into it, on a file that takes everything
// and on a console written by a thread of its own, read at once through a small pipe.
TEST_P(ConsoleOutletLongPrintTest, AStandardErrorPrintOfAnyLengthIsOneLineToStandardOutput)
{
    bool const otherUser = GetParam().otherUser;
    if (otherUser && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to print as another user on a pipe root made";
    }
    int fds[2] = {-1, -1};
    if (otherUser) {
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    } else {
        char path[] = "/tmp/radiomux-console-XXXXXX";
        fds[1] = ::mkstemp(path);
        ASSERT_GE(fds[1], 0) << std::strerror(errno);
        fds[0] = ::open(path, O_RDONLY | O_CLOEXEC);
        (void)::unlink(path);
        ASSERT_GE(fds[0], 0) << std::strerror(errno);
    }
    pid_t const printer = ::fork();
    if (printer == 0) {
        ::close(fds[0]);
        printLongErrors(fds[1], otherUser);
    }
    ASSERT_GT(printer, 0);
    ::close(fds[1]);
    std::string got;
    if (otherUser) {
        // Read at once, until the printer has gone.
        (void)readUntil(
            fds[0], got, [](std::string const&) { return false; }, 30000);
    }
    int status = 0;
    pollfd ended{static_cast<int>(::syscall(SYS_pidfd_open, printer, 0)), POLLIN, 0};
    bool const returned = ended.fd >= 0 && ::poll(&ended, 1, 30000) == 1;
    if (!returned) {
        ::kill(printer, SIGKILL);
    }
    ::waitpid(printer, &status, 0);
    if (ended.fd >= 0) {
        ::close(ended.fd);
    }
    if (!otherUser) {
        (void)readUntil(
            fds[0], got, [](std::string const&) { return false; }, 1000);
    }
    ::close(fds[0]);
    ASSERT_TRUE(returned) << "the printer was still held 30 s after it started";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_LT(WEXITSTATUS(status), 10) << "printer's premise failed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the console's thread had not written a print 10 s after it";

    std::map<std::string, Arrived> const arrived = arrivedOf(got, {{"out", kShortLineSize}, {"err", kLongPrintSize}});
    for (auto const& stream : arrived) {
        Arrived const& a = stream.second;
        EXPECT_TRUE(a.strange.empty()) << stream.first << ": " << a.strange.size()
                                       << " lines not whole, the first: " << a.strange.front();
    }
    // Everything is taken: each line of standard output right behind the print it was
    // printed in the middle of.
    std::string expected;
    for (int i = 0; i < kLongPrints; ++i) {
        expected += numberedLine("err", i, kLongPrintSize) + numberedLine("out", i, kShortLineSize);
    }
    EXPECT_TRUE(got == expected) << "the console got " << got.size() << " bytes, not the " << expected.size()
                                 << " expected";
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleOutletLongPrintTest,
                         ::testing::Values(LongPrintCase{"File", false}, LongPrintCase{"OtherUsersPipe", true}),
                         [](::testing::TestParamInfo<LongPrintCase> const& info) { return info.param.name; });

namespace {

// The rounds a printer prints: how many numbered lines each, and their size.
struct Rounds {
    std::vector<int> lines;
    size_t lineSize;

    int firstOf(size_t round) const
    {
        int first = 0;
        for (size_t r = 0; r < round; ++r) {
            first += lines[r];
        }
        return first;
    }

    // The lines of a round, of each stream printed.
    std::string of(size_t round, bool shared) const
    {
        int const first = firstOf(round);
        std::string text;
        for (int i = first; i < first + lines[round]; ++i) {
            text += numberedLine("out", i, lineSize);
            if (shared) {
                text += numberedLine("err", i, lineSize);
            }
        }
        return text;
    }

    // Whether text holds the last line of a round, of each stream printed.
    bool endedIn(std::string const& text, size_t round, bool shared) const
    {
        int const last = firstOf(round + 1) - 1;
        return text.find(numberedLine("out", last, lineSize)) != std::string::npos &&
               (!shared || text.find(numberedLine("err", last, lineSize)) != std::string::npos);
    }
};

// The printer's rounds on a named pipe: while the first reader reads, while nobody reads
// (every write of the console's thread fails), once a second reader has come.
Rounds const kReaderBackRounds = {{5, 10, 10}, 64};

// Whether every thread of the process sleeps in the kernel (state S or D).
bool everyThreadSleeps(pid_t pid)
{
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* const dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
        return false;
    }
    int threads = 0;
    bool sleeping = true;
    while (dirent const* const entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string name;
        char state = '?';
        (void)testsupport::readTaskStat(tasks + "/" + entry->d_name + "/stat", name, state);
        sleeping = sleeping && (state == 'S' || state == 'D');
        ++threads;
    }
    ::closedir(dir);
    return threads > 0 && sleeping;
}

// A printer run as nobody with standard output (and standard error, when shared) on a
// named pipe root made, printing through the outlets as radiomux does. It says 'r' once
// its outlets are installed; at each go it prints its next round of numbered lines, 20 ms
// apart, from one thread ("out N" on standard output, then "err N" on standard error), and
// says 'p' once every print has returned. It ends when the object goes.
class RoundPrinter {
public:
    RoundPrinter(int console, bool shared, std::vector<int> const& testsOwn, Rounds const& rounds)
    {
        if (::pipe2(mSaid, O_CLOEXEC) != 0 || ::pipe2(mGo, O_CLOEXEC) != 0) {
            return;
        }
        mPid = ::fork();
        if (mPid == 0) {
            // A reading end of the pipe held here would keep it read.
            for (int fd : testsOwn) {
                ::close(fd);
            }
            ::close(mSaid[0]);
            ::close(mGo[1]);
            run(console, shared, rounds);
        }
        ::close(mSaid[1]);
        ::close(mGo[0]);
    }

    ~RoundPrinter()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        ::close(mSaid[0]);
        ::close(mGo[1]);
    }

    RoundPrinter(RoundPrinter const&) = delete;
    RoundPrinter& operator=(RoundPrinter const&) = delete;

    pid_t pid() const { return mPid; }

    // Waits, bounded, for what the printer says next: 'r', 'p', or 0 when it has ended
    // (its status then goes to ended).
    char said(int* ended)
    {
        char byte = 0;
        pollfd readable{mSaid[0], POLLIN, 0};
        if (mPid > 0 && ::poll(&readable, 1, 30000) == 1 && ::read(mSaid[0], &byte, 1) == 1) {
            return byte;
        }
        if (mPid > 0 && ::waitpid(mPid, ended, WNOHANG) == mPid) {
            mPid = -1;
        }
        return 0;
    }

    // The next round, and the wait until every print of it has returned.
    bool printRound()
    {
        int ended = 0;
        return ::write(mGo[1], "g", 1) == 1 && said(&ended) == 'p';
    }

private:
    // The printer itself, in the child. Exit 10 and up: the premise (another user, a
    // console it cannot open again) could not be made.
    [[noreturn]] void run(int console, bool shared, Rounds const& rounds)
    {
        if (::dup2(console, STDOUT_FILENO) < 0 || (shared && ::dup2(console, STDERR_FILENO) < 0)) {
            ::_exit(10);
        }
        becomeNobody();
        (void)std::signal(SIGPIPE, SIG_IGN);
        if (!qnx::installConsoleOutlets()) {
            ::_exit(13);
        }
        (void)!::write(mSaid[1], "r", 1);
        int next = 0;
        char go = 0;
        for (int lines : rounds.lines) {
            if (::read(mGo[0], &go, 1) != 1) {
                break;
            }
            for (int i = 0; i < lines; ++i, ++next) {
                // Lines now and then, as a service prints them: each reaches the writer
                // thread alone, so that a round without a reader fails write after write.
                if (i > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                std::fputs(numberedLine("out", next, rounds.lineSize).c_str(), stdout);
                if (shared) {
                    std::fputs(numberedLine("err", next, rounds.lineSize).c_str(), stderr);
                }
            }
            (void)!::write(mSaid[1], "p", 1);
        }
        while (::read(mGo[0], &go, 1) > 0) {
        }
        ::_exit(0);
    }

    pid_t mPid = -1;
    int mSaid[2] = {-1, -1};
    int mGo[2] = {-1, -1};
};

// What a reader got after the counts, line by line: each stream's counts summed, the
// numbered lines in order, the first line, and each count that came after a line of its
// stream.
struct Heard {
    std::map<std::string, unsigned long> counted;
    std::string numbered;
    std::string first;
    std::vector<std::string> late;
};

Heard heardOf(std::string const& got)
{
    std::string const countHead = std::string(program_invocation_short_name) + ": ";
    std::string const countMiddle = " line(s) dropped while ";
    Heard heard;
    for (size_t at = 0; at < got.size();) {
        size_t const end = got.find('\n', at);
        std::string const line = got.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? got.size() : end + 1;
        if (heard.first.empty()) {
            heard.first = line;
        }
        size_t const middle = line.find(countMiddle);
        if (line.rfind(countHead, 0) == 0 && middle != std::string::npos) {
            std::string const stream = line.substr(middle + countMiddle.size());
            if (heard.numbered.find(stream == "standard output took none\n" ? "out " : "err ") != std::string::npos) {
                heard.late.push_back(line);
            }
            heard.counted[stream] += std::stoul(line.substr(countHead.size()));
        } else {
            heard.numbered += line;
        }
    }
    return heard;
}

// Each stream's count of the lines of round, as a reader that missed them hears it.
std::map<std::string, unsigned long> countsOf(Rounds const& rounds, size_t round, bool shared)
{
    std::map<std::string, unsigned long> counts = {
        {"standard output took none\n", static_cast<unsigned long>(rounds.lines[round])}};
    if (shared) {
        counts["standard error took none\n"] = static_cast<unsigned long>(rounds.lines[round]);
    }
    return counts;
}

// A named pipe root made, opened by a first reader and then for the printer's writing
// (which waits for a reader); removed with the object.
class NamedPipe {
public:
    NamedPipe()
    {
        if (::mkdtemp(mDir) == nullptr) {
            return;
        }
        mPath = std::string(mDir) + "/console";
        if (::mkfifo(mPath.c_str(), 0600) != 0 || ::chmod(mPath.c_str(), 0600) != 0) {
            return;
        }
        mFirstReader = ::open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        mConsole = mFirstReader < 0 ? -1 : ::open(mPath.c_str(), O_WRONLY | O_CLOEXEC);
    }

    ~NamedPipe()
    {
        for (int fd : {mFirstReader, mSecondReader, mConsole}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        (void)::unlink(mPath.c_str());
        (void)::rmdir(mDir);
    }

    NamedPipe(NamedPipe const&) = delete;
    NamedPipe& operator=(NamedPipe const&) = delete;

    bool ok() const { return mConsole >= 0; }
    int console() const { return mConsole; }
    int firstReader() const { return mFirstReader; }
    int secondReader() const { return mSecondReader; }

    // Once the printer holds the writing end.
    void printerHasIt()
    {
        ::close(mConsole);
        mConsole = -1;
    }

    void firstReaderGoes()
    {
        ::close(mFirstReader);
        mFirstReader = -1;
    }

    bool secondReaderComes()
    {
        mSecondReader = ::open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return mSecondReader >= 0;
    }

private:
    char mDir[32] = "/tmp/radiomux-fifo-XXXXXX";
    std::string mPath;
    int mFirstReader = -1;
    int mSecondReader = -1;
    int mConsole = -1;
};

struct ReaderBackCase {
    char const* name;
    bool sharedWithError; // standard error prints onto the same pipe, line for line
    friend void PrintTo(ReaderBackCase const& c, std::ostream* os) { *os << c.name; }
};

// A printer as nobody on a named pipe root made, its first reader there.
class ConsoleOutletReaderBackTest : public ::testing::TestWithParam<ReaderBackCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to print as another user on a named pipe root made";
        }
        ASSERT_TRUE(mPipe.ok()) << std::strerror(errno);
    }

    // The printer of rounds, once it has its outlets.
    void startPrinter(Rounds const& rounds)
    {
        mPrinter.reset(new RoundPrinter(mPipe.console(), GetParam().sharedWithError, {mPipe.firstReader()}, rounds));
        mPipe.printerHasIt();
        ASSERT_GT(mPrinter->pid(), 0);
        int ended = 0;
        ASSERT_EQ(mPrinter->said(&ended), 'r')
            << "printer's premise failed: " << (WIFEXITED(ended) ? WEXITSTATUS(ended) : -1);
    }

    // What the second reader gets once it has come and the printer has printed round.
    std::string secondReaderGets(Rounds const& rounds, size_t round)
    {
        std::string got;
        if (!mPipe.secondReaderComes()) {
            ADD_FAILURE() << std::strerror(errno);
            return got;
        }
        EXPECT_TRUE(mPrinter->printRound());
        (void)readUntil(
            mPipe.secondReader(), got,
            [&](std::string const& text) { return rounds.endedIn(text, round, GetParam().sharedWithError); }, 10000);
        return got;
    }

    NamedPipe mPipe;
    std::unique_ptr<RoundPrinter> mPrinter;
};

} // namespace

// A console written by a thread of its own whose reader goes (a log collector restarted
// on its named pipe): the lines its writes fail on are dropped and counted, and those
// printed later are tried again, so that a reader that comes back gets the count first,
// then every line printed since it came, whole and in order.
TEST_P(ConsoleOutletReaderBackTest, AReaderThatComesBackGetsTheCountThenTheLines)
{
    bool const shared = GetParam().sharedWithError;
    Rounds const& rounds = kReaderBackRounds;
    ASSERT_NO_FATAL_FAILURE(startPrinter(rounds));
    RoundPrinter& printer = *mPrinter;
    NamedPipe& pipe = mPipe;

    std::string first;
    ASSERT_TRUE(printer.printRound());
    std::string const expectedFirst = rounds.of(0, shared);
    bool const firstRead = readUntil(
        pipe.firstReader(), first, [&](std::string const& text) { return text.size() >= expectedFirst.size(); }, 10000);
    pipe.firstReaderGoes();
    ASSERT_TRUE(firstRead) << "the first reader got: " << first;
    ASSERT_EQ(first, expectedFirst);

    // Nobody reads: every line is handed to the console's thread and fails there. Once
    // every thread of the printer sleeps, that thread has met the failure of the last one.
    ASSERT_TRUE(printer.printRound());
    ASSERT_TRUE(testsupport::eventually([&] { return everyThreadSleeps(printer.pid()); }))
        << "the printer's threads never all came to wait";

    std::string const got = secondReaderGets(rounds, 2);

    // The lines the second reader got, in order: each stream's count of the round nobody
    // read comes before that stream's next line, and the count goes first of all.
    Heard const heard = heardOf(got);
    ASSERT_FALSE(heard.first.empty()) << "the second reader got nothing";
    EXPECT_EQ(heard.first.rfind(std::string(program_invocation_short_name) + ": ", 0), 0u)
        << "the second reader's first line: " << heard.first;
    EXPECT_TRUE(heard.late.empty()) << "a count after that stream's next line: " << heard.late.front();
    EXPECT_EQ(heard.numbered, rounds.of(2, shared)) << "all the second reader got:\n" << got;
    EXPECT_EQ(heard.counted, countsOf(rounds, 1, shared)) << "all the second reader got:\n" << got;
}

// A console written by a thread of its own whose reader goes while that thread's write
// is half done (a log collector restarted while the pipe was full): the line that write
// had begun on the console is cut, and the next reader gets its beginning, left in the
// pipe, ended by a line break; the count and the lines after it begin lines of their own.
TEST_P(ConsoleOutletReaderBackTest, WhatComesAfterAWriteCutInALineBeginsALineOfItsOwn)
{
    bool const shared = GetParam().sharedWithError;
    // The pipe holds one page; a line longer than that is taken in part by a write.
    constexpr size_t kPage = 4096;
    // What the second reader is to get fits in the console thread's ring at once.
    Rounds const rounds = {{3, 1}, kPage + 2000};
    NamedPipe& pipe = mPipe;
    ASSERT_EQ(::fcntl(pipe.console(), F_SETPIPE_SZ, kPage), static_cast<int>(kPage)) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(startPrinter(rounds));
    RoundPrinter& printer = *mPrinter;

    // The first reader reads nothing: the console's thread fills the page with the
    // beginning of the first line and waits in its write for room.
    ASSERT_TRUE(printer.printRound());
    int held = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        return ::ioctl(pipe.firstReader(), FIONREAD, &held) == 0 && held == static_cast<int>(kPage) &&
               everyThreadSleeps(printer.pid());
    })) << "the pipe holds "
        << held << " bytes";
    // It goes: the write fails in the middle of the line. Once every thread of the
    // printer sleeps again, the console's thread has met the failure.
    pipe.firstReaderGoes();
    ASSERT_TRUE(testsupport::eventually([&] { return everyThreadSleeps(printer.pid()); }))
        << "the printer's threads never all came to wait";

    std::string const got = secondReaderGets(rounds, 1);

    std::string const begun = numberedLine("out", 0, rounds.lineSize).substr(0, kPage);
    ASSERT_EQ(got.compare(0, begun.size(), begun), 0) << "the second reader got first: " << got.substr(0, 80);
    ASSERT_GT(got.size(), begun.size()) << "the second reader got nothing after the page left in the pipe";
    EXPECT_EQ(got[begun.size()], '\n') << "glued to the line the failed write cut: "
                                       << got.substr(begun.size() - 20, 100);
    Heard const heard = heardOf(got.substr(begun.size() + 1));
    EXPECT_EQ(heard.first.rfind(std::string(program_invocation_short_name) + ": ", 0), 0u)
        << "the first line after the cut one: " << heard.first.substr(0, 100);
    EXPECT_TRUE(heard.late.empty()) << "a count after that stream's next line: " << heard.late.front();
    EXPECT_EQ(heard.numbered, rounds.of(1, shared)) << "all the second reader got after the cut line:\n"
                                                    << got.substr(begun.size() + 1);
    // The line that was cut counts as dropped: its end never came.
    EXPECT_EQ(heard.counted, countsOf(rounds, 0, shared));
}

INSTANTIATE_TEST_SUITE_P(NamedPipes, ConsoleOutletReaderBackTest,
                         ::testing::Values(ReaderBackCase{"StandardOutput", false},
                                           ReaderBackCase{"SharedWithError", true}),
                         [](::testing::TestParamInfo<ReaderBackCase> const& info) { return info.param.name; });
