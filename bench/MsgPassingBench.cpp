// A message round trip (send, receive, reply) through the message-passing layer between
// two processes, against a plain SOCK_SEQPACKET ping-pong between two processes, for
// messages of 16 and 4096 bytes. In both the server is a forked child that echoes every
// message back in full. The run ends with the time ratios (ours / plain sockets).
#include "bench/MedianReporter.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/QnxMsg.h"

namespace {
constexpr std::size_t kMaxSize = 4096;
constexpr int kWarmUp = 100;

[[noreturn]] void die(char const* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::abort();
}

// The server child never outlives the benchmark, even one that dies.
void childOfThisRun(pid_t parent)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(1);
    }
}

// Forks the server child, which gets ends[1] and runs server (never returning); the
// parent keeps ends[0].
template <typename Server>
pid_t forkServer(int const ends[2], Server server)
{
    pid_t const parent = getpid();
    pid_t const child = fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        childOfThisRun(parent);
        close(ends[0]);
        server(ends[1]);
    }
    close(ends[1]);
    return child;
}

void reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "server child failed (status %d)\n", status);
        std::abort();
    }
}

// Times roundTrip(out, in) after a warm-up, and checks that the echo came back intact.
template <typename RoundTrip>
void timeRoundTrips(benchmark::State& state, std::size_t bytes, RoundTrip roundTrip)
{
    std::vector<char> out(bytes, 'm');
    std::vector<char> in(bytes);
    for (int i = 0; i < kWarmUp; ++i) {
        roundTrip(out, in);
    }
    for (auto _ : state) {
        roundTrip(out, in);
    }
    benchmark::DoNotOptimize(in.data());
    if (in != out) {
        std::fprintf(stderr, "echo differs\n");
        std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes * 2));
}

// --- ours --------------------------------------------------------------------------------

// Receives and echoes until an empty message, which it answers before leaving.
[[noreturn]] void ourServer(int report)
{
    int const chid = qnx::ChannelCreate(0);
    if (chid <= 0 || write(report, &chid, sizeof(chid)) != sizeof(chid)) {
        _exit(2);
    }
    close(report);
    char buffer[kMaxSize];
    for (;;) {
        qnx::_msg_info info;
        int const rcvid = qnx::MsgReceive(chid, buffer, sizeof(buffer), &info);
        if (rcvid < 0) {
            _exit(3);
        }
        if (rcvid == 0) {
            continue;
        }
        if (qnx::MsgReply(rcvid, 0, buffer, std::size_t(info.msglen)) < 0) {
            _exit(4);
        }
        if (info.msglen == 0) {
            _exit(0);
        }
    }
}

void ourRoundTrip(benchmark::State& state, std::size_t bytes)
{
    int report[2];
    if (pipe(report) < 0) {
        die("pipe");
    }
    pid_t const child = forkServer(report, ourServer);
    int chid = 0;
    if (read(report[0], &chid, sizeof(chid)) != sizeof(chid)) {
        die("server channel");
    }
    close(report[0]);
    int const coid = qnx::ConnectAttach(qnx::ND_LOCAL_NODE, child, chid, qnx::SIDE_CHANNEL, 0);
    if (coid < 0) {
        die("ConnectAttach");
    }

    timeRoundTrips(state, bytes, [&](std::vector<char> const& out, std::vector<char>& in) {
        if (qnx::MsgSend(coid, out.data(), bytes, in.data(), bytes) != 0) {
            die("MsgSend");
        }
    });

    // The empty message ends the server.
    if (qnx::MsgSend(coid, nullptr, 0, nullptr, 0) != 0) {
        die("MsgSend stop");
    }
    (void)qnx::ConnectDetach(coid);
    reap(child);
}

// --- plain sockets -------------------------------------------------------------------------

// Echoes every record until the other end closes.
[[noreturn]] void rawServer(int fd)
{
    char buffer[kMaxSize];
    for (;;) {
        ssize_t const got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            _exit(got == 0 ? 0 : 3);
        }
        if (send(fd, buffer, std::size_t(got), MSG_NOSIGNAL) != got) {
            _exit(4);
        }
    }
}

void rawRoundTrip(benchmark::State& state, std::size_t bytes)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        die("socketpair");
    }
    pid_t const child = forkServer(fds, rawServer);
    int const fd = fds[0];

    timeRoundTrips(state, bytes, [&](std::vector<char> const& out, std::vector<char>& in) {
        if (send(fd, out.data(), bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes) ||
            recv(fd, in.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
            die("ping-pong");
        }
    });

    // Closing ends the server.
    close(fd);
    reap(child);
}

// The sender spends its time blocked, so wall time is what counts.
void registerAll()
{
    for (std::size_t bytes : {std::size_t(16), kMaxSize}) {
        std::string const size = "/" + std::to_string(bytes);
        benchmark::RegisterBenchmark(("BM_RoundTripOurs" + size).c_str(), ourRoundTrip, bytes)
            ->Repetitions(10)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_RoundTripRaw" + size).c_str(), rawRoundTrip, bytes)
            ->Repetitions(10)
            ->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    // Repetitions of ours and of the plain sockets take turns, so that the load of a busy
    // machine falls on both alike; a flag given on the command line still wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (args.empty() ? 0 : 1), interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter(MedianReporter::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio ours/SOCK_SEQPACKET round trip (target: <= 1.5)\n");
    for (char const* size : {"16", "4096"}) {
        double const o = reporter.time(std::string("BM_RoundTripOurs/") + size);
        double const r = reporter.time(std::string("BM_RoundTripRaw/") + size);
        if (o > 0 && r > 0) {
            std::printf("  %5s bytes: %.1f us / %.1f us = %.2f\n", size, o / 1000.0, r / 1000.0, o / r);
        }
    }
    benchmark::Shutdown();
    return 0;
}
