// An XRB request and its response between two processes through our stack,
// over message passing and over TCP, measured in the same run against the
// floor of the design: bare sockets and threads that make exactly the hops
// and replies a request and its response take through the described threads
// (sender, both receiver threads, both main loops, the pulses between them),
// and nothing else. A raw SOCK_SEQPACKET ping-pong is printed for reference.
#include "xrb/CXRBClient.h"
#include "xrb/CXRBConnection.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const unsigned int kRequest = 1;
const unsigned int kResponse = 0x80000001u;
const int kPayload = 16;
// Requests per chain sent from the main loop on the response to the one before.
const int kChain = 64;

class EchoServer : public CXRBServer {
public:
    EchoServer() : CXRBServer("Echo", "bench", 1, 0, true, false) {}
    void processRequest(CXRBIStream& s) override
    {
        int value = 0;
        s.read(value);
        TVQAutoLock<CVQMutex> lock(getListLock());
        const TVQVector<Notification> entries = getNotifications();
        for (int i = entries.getSize() - 1; i >= 0; --i) {
            ClientConnection c;
            if (entries.get(i)->updateId == kResponse && findClientConnection(entries.get(i)->client, c)) {
                (void)sendToClient(c, XRB::RESULT_OK, kResponse, getCurrentSequenceNumber(), [value](CXRBOStream& o) {
                    o.write<int>(value);
                    o.write(std::string(kPayload - 4, 'x').data(), kPayload - 4);
                });
            }
        }
    }
    XRB::DataStateType getAttributeState(unsigned int id) override { return unknownAttribute(id); }
    void setAttributeState(unsigned int, XRB::DataStateType) override {}
    void writeAttribute(unsigned int, CXRBOStream&, XRB::UpdateType, short, short) override {}
    int getResponse(unsigned int) override { return -1; }
    bool getResponseState(unsigned int) override { return false; }
    void setResponseState(unsigned int, bool) override {}
};

class EchoClient : public CXRBClient {
public:
    EchoClient() : CXRBClient("Echo", "bench", 1, 0) {}
    void componentConnected() override
    {
        setNotification(kResponse);
        std::lock_guard<std::mutex> lock(mMutex);
        mConnected = true;
        mChanged.notify_all();
    }
    void componentDisconnected() override {}
    void processResponse(CXRBIStream& s) override
    {
        int value = 0;
        s.read(value);
        // A chain goes on from the main loop, as a client answering its
        // responses with new requests does; only its end wakes the caller.
        if (mChainLeft > 0) {
            --mChainLeft;
            if (send(value + 1) > 0) {
                return;
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswered = value;
        mChanged.notify_all();
    }
    bool waitConnected()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mConnected; });
    }
    // One request and its response.
    bool roundTrip(int value) { return chain(value, 1); }
    // count requests, each sent by the main loop on the response to the one
    // before; the caller waits for the last response only.
    bool chain(int value, int count)
    {
        mChainLeft = count - 1;
        const int seq = send(value);
        const int last = value + count - 1;
        std::unique_lock<std::mutex> lock(mMutex);
        return seq > 0 && mChanged.wait_for(lock, std::chrono::seconds(10), [this, last] { return mAnswered == last; });
    }

private:
    int send(int value)
    {
        return sendRequest(kRequest, [value](CXRBOStream& o) {
            o.write<int>(value);
            o.write(std::string(kPayload - 4, 'y').data(), kPayload - 4);
        });
    }

    std::atomic<int> mChainLeft{0};
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mConnected = false;
    int mAnswered = 0;
};

pid_t gBroker = -1;
std::string gRoot;                      // the broker's temporary platform root, removed at the end
std::map<std::string, double> gResults; // ns per round trip
std::map<std::string, double> gCpu;     // CPU ns of both processes per iteration

std::string selfDir()
{
    char path[PATH_MAX] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

// The broker below a temporary platform root; waits until its socket exists.
bool startBroker()
{
    char root[] = "/tmp/xrbbenchXXXXXX";
    if (::mkdtemp(root) == nullptr) {
        return false;
    }
    gRoot = root;
    const std::string dir = std::string(root) + "/srv";
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/servicebroker";
    ::setenv("VQ_PLATFORM_ROOT", root, 1);
    ::setenv("SB_PATH", path.c_str(), 1);
    const std::string exe = selfDir() + "/../tools/broker/servicebroker";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--path"), const_cast<char*>(path.c_str()),
                    nullptr};
    if (::posix_spawn(&gBroker, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    struct stat st;
    for (int i = 0; i < 5000 && ::stat(path.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::stat(path.c_str(), &st) == 0;
}

pid_t forkServer()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        EchoServer server;
        CXRBConnection connection;
        (void)connection.add(server);
        _exit(connection.start());
    }
    return pid;
}

void removeRoot()
{
    if (!gRoot.empty()) {
        (void)::nftw(
            gRoot.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
        gRoot.clear();
    }
}

void stopChild(pid_t pid)
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
    }
}

// CPU time of this process (every thread) and of the server process, in ns:
// what a round trip costs whatever else the machine runs meanwhile.
double cpuNs(pid_t server)
{
    double total = 0;
    clockid_t clock;
    timespec ts;
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
        total += ts.tv_sec * 1e9 + ts.tv_nsec;
    }
    if (server > 0 && ::clock_getcpuclockid(server, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
        total += ts.tv_sec * 1e9 + ts.tv_nsec;
    }
    return total;
}

// Both processes' CPU per iteration, as the counter "cpu".
class CpuCounter {
public:
    CpuCounter(benchmark::State& state, pid_t server) : mState(state), mServer(server), mStart(cpuNs(server)) {}
    ~CpuCounter()
    {
        if (mState.iterations() > 0) {
            mState.counters["cpu"] = (cpuNs(mServer) - mStart) / static_cast<double>(mState.iterations());
        }
    }

private:
    benchmark::State& mState;
    pid_t mServer;
    double mStart;
};

void BM_RawSeqpacketPingPong(benchmark::State& state)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pair[0]);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(pair[1], buf, sizeof(buf), 0);
            if (n <= 0 || ::send(pair[1], buf, static_cast<size_t>(n), 0) != n) {
                _exit(0);
            }
        }
    }
    ::close(pair[1]);
    // Header, event info and payload: the size of the XRB message.
    char msg[XRB::HEADER_SIZE + XRB::EVENT_INFO_SIZE + kPayload] = {0};
    char reply[sizeof(msg)];
    for (auto _ : state) {
        if (::send(pair[0], msg, sizeof(msg), 0) != static_cast<ssize_t>(sizeof(msg)) ||
            ::recv(pair[0], reply, sizeof(reply), 0) != static_cast<ssize_t>(sizeof(reply))) {
            state.SkipWithError("ping-pong");
            break;
        }
    }
    ::close(pair[0]);
    (void)::waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------- the floor

// The records of the message-passing layer as they travel: a send header
// before every message and pulse, a reply header before every answer.
const size_t kSendHeader = 48;
const size_t kReplyHeader = 16;
const size_t kMessage = kSendHeader + XRB::HEADER_SIZE + XRB::EVENT_INFO_SIZE + kPayload;
const size_t kPulse = kSendHeader;

// Blocking transfers of one record; false when the peer is gone.
bool put(int fd, size_t size)
{
    char buf[256] = {0};
    return ::send(fd, buf, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}
bool take(int fd)
{
    char buf[4096];
    return ::recv(fd, buf, sizeof(buf), 0) > 0;
}

// The hops, each one socket pair:
//   request:  sender (foreign thread or client main loop) -> server receiver,
//             reply back to the sender
//   pulse:    server receiver -> server main loop
//   response: server main loop -> client receiver, reply back
//   pulse:    client receiver -> client main loop
// and the client main loop wakes a foreign sender the way ours does (a
// condition variable). Each receiver answers after it has queued its pulse.
struct Floor {
    int request[2] = {-1, -1};
    int serverPulse[2] = {-1, -1};
    int response[2] = {-1, -1};
    int clientPulse[2] = {-1, -1};
    pid_t server = -1;
    std::thread receiver;
    std::thread mainLoop;

    std::mutex mutex;
    std::condition_variable answered;
    long done = 0;
    std::atomic<int> chainLeft{0};

    bool start()
    {
        for (int* pair : {request, serverPulse, response, clientPulse}) {
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
                return false;
            }
        }
        server = ::fork();
        if (server == 0) {
            std::thread serverReceiver([this] {
                while (take(request[1]) && put(serverPulse[0], kPulse) && put(request[1], kReplyHeader)) {
                }
                ::shutdown(serverPulse[0], SHUT_RDWR);
            });
            while (take(serverPulse[1]) && put(response[0], kMessage) && take(response[0])) {
            }
            serverReceiver.join();
            _exit(0);
        }
        ::close(request[1]);
        ::close(serverPulse[0]);
        ::close(serverPulse[1]);
        ::close(response[0]);
        receiver = std::thread([this] {
            while (take(response[1]) && put(clientPulse[0], kPulse) && put(response[1], kReplyHeader)) {
            }
            ::shutdown(clientPulse[0], SHUT_RDWR);
        });
        mainLoop = std::thread([this] {
            while (take(clientPulse[1])) {
                // A chain goes on from the main loop, as in EchoClient.
                if (chainLeft.load() > 0) {
                    --chainLeft;
                    if (sendRequest()) {
                        continue;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                ++done;
                answered.notify_all();
            }
        });
        return server > 0;
    }
    bool sendRequest() { return put(request[0], kMessage) && take(request[0]); }
    bool chain(int count)
    {
        chainLeft = count - 1;
        std::unique_lock<std::mutex> lock(mutex);
        const long target = done + 1;
        lock.unlock();
        if (!sendRequest()) {
            return false;
        }
        lock.lock();
        return answered.wait_for(lock, std::chrono::seconds(10), [&] { return done >= target; });
    }
    void stop()
    {
        ::shutdown(request[0], SHUT_RDWR);
        stopChild(server);
        receiver.join();
        mainLoop.join();
        for (int fd : {request[0], response[1], clientPulse[0], clientPulse[1]}) {
            ::close(fd);
        }
    }
};

void floorRoundTrips(benchmark::State& state, int chain)
{
    Floor floor;
    if (!floor.start()) {
        state.SkipWithError("floor");
        return;
    }
    {
        CpuCounter cpu(state, floor.server);
        for (auto _ : state) {
            if (!floor.chain(chain)) {
                state.SkipWithError("floor round trip");
                break;
            }
        }
    }
    floor.stop();
}

void BM_FloorForeignThread(benchmark::State& state)
{
    floorRoundTrips(state, 1);
}

void BM_FloorMainLoop(benchmark::State& state)
{
    floorRoundTrips(state, kChain);
}

// One server process and one client connection for every run of a case:
// the server is forked before this process opens its broker handle, which a
// forked child would otherwise share.
pid_t gServer = -1;
EchoClient* gClient = nullptr;
CXRBConnection* gConnection = nullptr;
std::thread gLoop;

bool linkUp()
{
    if (gClient == nullptr) {
        gClient = new EchoClient();
        gConnection = new CXRBConnection();
        (void)gConnection->add(*gClient);
        gLoop = std::thread([] { (void)gConnection->start(); });
    }
    return gClient->waitConnected();
}

void linkDown()
{
    if (gConnection != nullptr) {
        while (!gConnection->stop(0)) {
            std::this_thread::yield();
        }
        gLoop.join();
        delete gClient;
        delete gConnection;
    }
    stopChild(gServer);
}

void xrbRoundTrips(benchmark::State& state)
{
    if (!linkUp()) {
        state.SkipWithError("no link");
        return;
    }
    static int value = 0;
    CpuCounter cpu(state, gServer);
    for (auto _ : state) {
        if (!gClient->roundTrip(++value)) {
            state.SkipWithError("no response");
            break;
        }
    }
}

void BM_XrbRequestResponseMessagePassing(benchmark::State& state)
{
    xrbRoundTrips(state);
}

// Round trips driven by the client's main loop: no hand-off to a waiting
// thread of the benchmark between two of them. Time per round trip.

void BM_XrbRequestResponseMessagePassingMainLoop(benchmark::State& state)
{
    if (!linkUp()) {
        state.SkipWithError("no link");
        return;
    }
    static int value = 1 << 20;
    CpuCounter cpu(state, gServer);
    for (auto _ : state) {
        if (!gClient->chain(value, kChain)) {
            state.SkipWithError("no response");
            break;
        }
        value += kChain;
    }
}

void BM_XrbRequestResponseTCP(benchmark::State& state)
{
    xrbRoundTrips(state);
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // With repetitions the median stands for the case.
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                gResults[r.run_name.function_name] = r.GetAdjustedRealTime();
                const auto cpu = r.counters.find("cpu");
                if (cpu != r.counters.end()) {
                    gCpu[r.run_name.function_name] = cpu->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// The TCP link is fixed per process by "XRB_FORCE_TCP", so the TCP case runs
// in a child process of its own and sends its figure back through a pipe.
int main(int argc, char** argv)
{
    // On a shared machine single runs scatter widely: by default every case
    // runs five times, interleaved with the others, and its median counts.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.3";
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    if (!given) {
        args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    }
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (!startBroker()) {
        std::fprintf(stderr, "cannot start the service broker\n");
        stopChild(gBroker);
        removeRoot();
        return 1;
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return 1;
    }
    const pid_t tcpChild = ::fork();
    if (tcpChild == 0) {
        ::close(pipeFds[0]);
        ::setenv("XRB_FORCE_TCP", "1", 1);
        gServer = forkServer();
        benchmark::RegisterBenchmark("BM_XrbRequestResponseTCP", BM_XrbRequestResponseTCP)->UseRealTime();
        Collector reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double ns = gResults.count("BM_XrbRequestResponseTCP") != 0 ? gResults["BM_XrbRequestResponseTCP"] : 0.0;
        (void)!::write(pipeFds[1], &ns, sizeof(ns));
        linkDown();
        _exit(0);
    }
    ::close(pipeFds[1]);
    double tcpNs = 0;
    const bool gotTcp = ::read(pipeFds[0], &tcpNs, sizeof(tcpNs)) == static_cast<ssize_t>(sizeof(tcpNs));
    (void)::waitpid(tcpChild, nullptr, 0);
    gServer = forkServer();

    // The floor first: its server is forked before this process has threads.
    benchmark::RegisterBenchmark("BM_FloorForeignThread", BM_FloorForeignThread)->UseRealTime();
    benchmark::RegisterBenchmark("BM_FloorMainLoop", BM_FloorMainLoop)->UseRealTime();
    benchmark::RegisterBenchmark("BM_RawSeqpacketPingPong", BM_RawSeqpacketPingPong)->UseRealTime();
    benchmark::RegisterBenchmark("BM_XrbRequestResponseMessagePassing", BM_XrbRequestResponseMessagePassing)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_XrbRequestResponseMessagePassingMainLoop",
                                 BM_XrbRequestResponseMessagePassingMainLoop)
        ->UseRealTime();
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = gResults["BM_RawSeqpacketPingPong"];
    const double floorForeign = gResults["BM_FloorForeignThread"];
    const double floorMain = gResults["BM_FloorMainLoop"] / kChain;
    const double mp = gResults["BM_XrbRequestResponseMessagePassing"];
    const double chained = gResults["BM_XrbRequestResponseMessagePassingMainLoop"] / kChain;
    if (floorForeign > 0 && floorMain > 0 && mp > 0 && chained > 0) {
        const double cpuFloorForeign = gCpu["BM_FloorForeignThread"];
        const double cpuFloorMain = gCpu["BM_FloorMainLoop"] / kChain;
        const double cpuOursForeign = gCpu["BM_XrbRequestResponseMessagePassing"];
        const double cpuOursMain = gCpu["BM_XrbRequestResponseMessagePassingMainLoop"] / kChain;
        std::printf("\nround trip over message passing   wall time (ns)             CPU of both processes (ns)\n");
        std::printf("                                   floor     ours  ratio      floor     ours  ratio"
                    "   (target at most 1.25)\n");
        std::printf("request from a foreign thread  %8.0f %8.0f  %5.2f   %8.0f %8.0f  %5.2f\n", floorForeign, mp,
                    mp / floorForeign, cpuFloorForeign, cpuOursForeign,
                    cpuFloorForeign > 0 ? cpuOursForeign / cpuFloorForeign : 0.0);
        std::printf("request from the main loop     %8.0f %8.0f  %5.2f   %8.0f %8.0f  %5.2f\n", floorMain, chained,
                    chained / floorMain, cpuFloorMain, cpuOursMain,
                    cpuFloorMain > 0 ? cpuOursMain / cpuFloorMain : 0.0);
        if (gotTcp) {
            std::printf("over TCP, from a foreign thread         %8.0f  %5.2f of the message-passing floor\n", tcpNs,
                        tcpNs / floorForeign);
        }
        if (raw > 0) {
            std::printf("raw SOCK_SEQPACKET ping-pong            %8.0f\n", raw);
        }
    }
    linkDown();
    stopChild(gBroker);
    removeRoot();
    return 0;
}
