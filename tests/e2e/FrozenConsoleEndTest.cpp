// radiomux's end on a lost bus keeps its bound whatever its consoles do. Standard output or
// standard error is a file on a file system that has stopped answering (a disk that hangs,
// one frozen for its snapshot); the other stream is a pipe, a terminal or a socket, written
// by a thread of radiomux's own where radiomux, run as another user, cannot open it again.
// A write to the frozen file waits in the kernel, where nothing ends the writer, and holds
// its console while it waits: the process ends at the bound all the same. Only the threads
// stuck in that write are left then, its main thread gone, and once the file system answers
// again nothing is left of it but its status. Standard output, where the test reads it at
// once, has the watchdog's last words.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/OtherUserConsole.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenFileSystem.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/ThreadState.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using testsupport::FrozenFileSystem;
using testsupport::holdsLine;

namespace {

using Clock = std::chrono::steady_clock;

// Far more than the end needs (900 ms from the loss); only a hang misses it.
constexpr int kEndBoundMs = 5000;

// main's start-up waits 2 s and 5 s between its steps; after the last one it sleeps this
// long at a time, for ever.
constexpr time_t kMainsEndlessSleepSeconds = 10000;

enum class Console { FrozenFile, Pipe, Terminal, Socket };

struct FrozenCase {
    char const* name;
    Console output;
    Console error;
    // radiomux runs as nobody: a pipe or a terminal root made is not its to open again, and
    // a thread of its own writes it.
    bool asNobody;
    friend void PrintTo(FrozenCase const& c, std::ostream* os) { *os << c.name; }
};

// One stream's console: the end radiomux writes, the test's reading end (none for the
// frozen file) and what the test read from it.
struct Stream {
    int write = -1;
    int read = -1;
    std::string text;
};

// Whether the main thread of the process has come to its endless sleep: it prints nothing
// from then on, so no write to the frozen file holds it. The kernel shows the call a thread
// waits in with its arguments; the time asked for is read from the process's memory.
bool mainSleepsForEver(pid_t pid)
{
    std::string const process = "/proc/" + std::to_string(pid);
    std::ifstream call(process + "/task/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(call, line);
    long number = -1;
    unsigned long clockId = 0;
    unsigned long flags = 0;
    unsigned long request = 0;
    if (std::sscanf(line.c_str(), "%ld %lx %lx %lx", &number, &clockId, &flags, &request) != 4 ||
        number != SYS_clock_nanosleep) {
        return false;
    }
    int const memory = ::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    timespec asked{};
    bool const got = memory >= 0 && ::pread(memory, &asked, sizeof asked, static_cast<off_t>(request)) == sizeof asked;
    if (memory >= 0) {
        (void)::close(memory);
    }
    return got && asked.tv_sec == kMainsEndlessSleepSeconds;
}

// The threads of the process that have not ended, each as "tid (name) state"; ended tells
// whether the process has ended but for threads that wait in the kernel (state D: a write
// to the frozen file), its main thread among the ended.
std::vector<std::string> liveThreads(pid_t pid, bool& ended)
{
    std::vector<std::string> live;
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* const dir = ::opendir(tasks.c_str());
    // Not reaped before the test asks for its status: its tasks are there until then.
    ended = dir != nullptr;
    while (dirent const* entry = dir == nullptr ? nullptr : ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string name;
        char state = 0;
        if (!testsupport::readTaskStat(tasks + "/" + entry->d_name + "/stat", name, state) || state == 'Z' ||
            state == 'X') {
            continue; // released meanwhile, or ended
        }
        live.push_back(std::string(entry->d_name) + " " + name + " " + state);
        ended = ended && state == 'D' && std::to_string(pid) != entry->d_name;
    }
    if (dir != nullptr) {
        (void)::closedir(dir);
    }
    return live;
}

std::string joined(std::vector<std::string> const& items)
{
    std::string all;
    for (std::string const& item : items) {
        all += (all.empty() ? "" : ", ") + item;
    }
    return all;
}

class E2EFrozenConsoleEndTest : public E2ETest, public ::testing::WithParamInterface<FrozenCase> {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        if (GetParam().asNobody) {
            // radiomux, run as nobody, may connect to the bus.
            o.busConfig = testsupport::busOpenToEveryUser();
        }
        return o;
    }

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root, to freeze a file system and to run radiomux as another user";
        }
        if (::access(testsupport::kSetpriv, X_OK) != 0) {
            GTEST_SKIP() << "needs " << testsupport::kSetpriv << " (util-linux) to launch radiomux";
        }
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::string const dir = mSystem.root() + "/frozen";
        testsupport::makeDirs(dir);
        if (!mFileSystem.mount(mSystem.root() + "/frozen.img", dir)) {
            GTEST_SKIP() << "no loop-mounted ext4 file system to freeze could be made";
        }
        int const file = mFileSystem.open("console");
        ASSERT_GE(file, 0) << std::strerror(errno);
        bool const opened =
            openStream(mStreams[0], GetParam().output, file) && openStream(mStreams[1], GetParam().error, file);
        int const error = errno;
        (void)::close(file);
        ASSERT_TRUE(opened) << std::strerror(error);
        mSystem.radiomux().setStdout(mStreams[0].write);
        mSystem.radiomux().setStderr(mStreams[1].write);
        // radiomux goes with the test however the test ends: left running on a bus that
        // lives, it would hold the file, and with it the loop device, for ever.
        std::vector<std::string> launcher =
            GetParam().asNobody ? testsupport::asNobody() : std::vector<std::string>{testsupport::kSetpriv};
        launcher.push_back("--pdeathsig=KILL");
        mSystem.radiomux().setLauncher(launcher);
        if (GetParam().asNobody) {
            ASSERT_NO_FATAL_FAILURE(testsupport::letNobodyIn(mSystem));
            for (Stream const& stream : mStreams) {
                ASSERT_TRUE(stream.read < 0 || testsupport::reopenedAsNobody(stream.write) == EACCES)
                    << "the premise: nobody cannot open the pipe or terminal again";
            }
        }
        // A system-log capture that is a directory: each system-log line radiomux writes
        // fails, and radiomux says so in a line on standard error, the end's own among them.
        std::string const capture = mSystem.root() + "/capture-is-a-directory";
        testsupport::makeDirs(capture);
        ::setenv("VQ_SLOG_FILE", capture.c_str(), 1);
    }

    void TearDown() override
    {
        // radiomux, and any write of it that waits, ends only on a file system that answers.
        EXPECT_TRUE(mFileSystem.thaw()) << "the file system could not be thawed";
        E2ETest::TearDown();
        for (Stream& stream : mStreams) {
            for (int* fd : {&stream.write, &stream.read}) {
                if (*fd >= 0) {
                    (void)::close(*fd);
                }
                *fd = -1;
            }
        }
    }

    // Reads every console the test reads, as its reader does at once.
    void readConsoles()
    {
        for (Stream& stream : mStreams) {
            if (stream.read >= 0) {
                (void)testsupport::readAvailable(stream.read, stream.text);
            }
        }
    }

    // What the consoles got before radiomux ended and is still on its way: a pipe or a
    // socket has no writer left once the test's copy of radiomux's end goes; a terminal moves
    // what its slave took on to its master shortly, and its last line is waited for when
    // one must come.
    void readRest(std::string const& head, std::string const& tail)
    {
        for (size_t i = 0; i < 2; ++i) {
            Stream& stream = mStreams[i];
            Console const kind = i == 0 ? GetParam().output : GetParam().error;
            if (stream.read < 0) {
                continue;
            }
            if (kind == Console::Terminal) {
                bool const lastLine = i == 0;
                (void)testsupport::eventually(
                    [&] {
                        return !testsupport::readAvailable(stream.read, stream.text) || !lastLine ||
                               holdsLine(stream.text, head, tail);
                    },
                    2000, 10);
                continue;
            }
            (void)::close(stream.write);
            stream.write = -1;
            (void)testsupport::eventually([&] { return !testsupport::readAvailable(stream.read, stream.text); }, 2000,
                                          10);
        }
    }

    FrozenFileSystem mFileSystem;
    // Standard output's and standard error's.
    Stream mStreams[2];

private:
    // The console of one stream; the frozen file's descriptor is file.
    static bool openStream(Stream& stream, Console kind, int file)
    {
        int fds[2] = {-1, -1};
        bool made = false;
        switch (kind) {
        case Console::FrozenFile:
            // Both streams onto the one file make one console, as 2>&1 gives it.
            stream.write = ::fcntl(file, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            return stream.write >= 0;
        case Console::Pipe:
            made = testsupport::openRootConsole(testsupport::RootConsole::Pipe, fds);
            break;
        case Console::Terminal:
            made = testsupport::openRootConsole(testsupport::RootConsole::Terminal, fds);
            break;
        case Console::Socket:
            made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 &&
                   ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0;
            break;
        }
        stream.read = fds[0];
        stream.write = fds[1];
        return made;
    }
};

} // namespace

TEST_P(E2EFrozenConsoleEndTest, TheProcessEndsWithinItsBound)
{
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    pid_t const pid = mSystem.radiomux().pid();
    // A main thread still printing its start-up when the file system stops answering would
    // wait in the kernel itself.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            readConsoles();
            return mainSleepsForEver(pid);
        },
        20000))
        << "the main thread of radiomux never came to its endless sleep";

    ASSERT_TRUE(mFileSystem.freeze()) << "the file system could not be frozen";
    auto const lost = Clock::now();
    mSystem.killBus();
    std::vector<std::string> live;
    bool ended = false;
    (void)testsupport::eventually(
        [&] {
            readConsoles();
            live = liveThreads(pid, ended);
            return ended;
        },
        kEndBoundMs);
    long long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    std::printf("figure bus_loss_to_end_ms_frozen_console_%s %lld\n", GetParam().name, ms);
    EXPECT_TRUE(ended) << kEndBoundMs / 1000 << " s after the bus's kill " << live.size()
                       << " threads of radiomux are alive (D: waiting in the frozen file system): " << joined(live);

    // The writes that waited return, and nothing is left of the process.
    ASSERT_TRUE(mFileSystem.thaw()) << "the file system could not be thawed";
    bool const gone = testsupport::eventually(
        [&] {
            readConsoles();
            return !mSystem.radiomux().running();
        },
        kEndBoundMs);
    ASSERT_TRUE(gone) << "radiomux still runs " << kEndBoundMs
                      << " ms after its file system answered again: " << joined(liveThreads(pid, ended));
    EXPECT_EQ(mSystem.radiomux().waitExit(0), 1);

    // Wherever standard output is read, standard error is the frozen file: the end waits
    // there at its first system-log line, before it has said anything on standard output,
    // and the watchdog's line is the last word.
    std::string const head = "radiomux: ending now, ";
    std::string const tail = "the station-list file may be unwritten";
    readRest(head, tail);
    if (GetParam().output != Console::FrozenFile) {
        std::string const& text = mStreams[0].text;
        EXPECT_TRUE(holdsLine(text, head, tail))
            << "no line \"" << head << tail << "\" on standard output; all it got (" << text.size() << " bytes):\n"
            << text;
    }
    for (Stream const& stream : mStreams) {
        testsupport::expectNoSanitizerReport(stream.text);
    }
}

// Standard output and standard error: a pipe or terminal radiomux, run as nobody, cannot
// open again (a thread of its own writes it) beside the frozen file, either way round; the
// frozen file for both; and, run as root, a pipe it writes through a description of its own
// or a socket beside the frozen file, either way round.
INSTANTIATE_TEST_SUITE_P(
    Consoles, E2EFrozenConsoleEndTest,
    ::testing::Values(FrozenCase{"WriterPipeAndFrozenFile", Console::Pipe, Console::FrozenFile, true},
                      FrozenCase{"WriterTerminalAndFrozenFile", Console::Terminal, Console::FrozenFile, true},
                      FrozenCase{"FrozenFileAndWriterPipe", Console::FrozenFile, Console::Pipe, true},
                      FrozenCase{"FrozenFileAndWriterTerminal", Console::FrozenFile, Console::Terminal, true},
                      FrozenCase{"OneFrozenFile", Console::FrozenFile, Console::FrozenFile, false},
                      FrozenCase{"FrozenFileAndPipe", Console::FrozenFile, Console::Pipe, false},
                      FrozenCase{"PipeAndFrozenFile", Console::Pipe, Console::FrozenFile, false},
                      FrozenCase{"SocketAndFrozenFile", Console::Socket, Console::FrozenFile, false},
                      FrozenCase{"FrozenFileAndSocket", Console::FrozenFile, Console::Socket, false}),
    [](::testing::TestParamInfo<FrozenCase> const& info) { return info.param.name; });
