// Round trips of one "Invoke" call through a private bus daemon: our call interface against a
// CVIVIZUService, a plain libdbus client against a plain libdbus echo service and, when it is
// installed, sdbus-c++ on both sides, plus our client and service each against plain libdbus.
// The floor of our design is plain libdbus with the same hand-offs: the caller wakes a
// dispatcher thread through a pipe, that thread makes the libdbus call and wakes the caller
// with the reply through a semaphore; the service answers on its one loop thread, as our
// dispatcher does. The services run in a child process and answer at once with the
// parameters they got. The run ends with the round-trip time ratios against plain libdbus
// and against the floor.
#include "bench/MedianReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dbus/dbus.h>
#include <map>
#include <memory>
#include <poll.h>
#include <semaphore.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef RADIOMUX_HAVE_SDBUSCPP
#include <sdbus-c++/sdbus-c++.h>
#endif

#include "tests/support/DBusDaemon.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/CVIVIZUService.h"
#include "vivizu/vivizu_api.h"

namespace {

char const* const kMethod = "getState";
char const* const kParameters = "{\"code\":0,\"description\":\"success\",\"frequency\":225648}";
char const* const kLibdbusName = "com.kestro.bench.Libdbus";
char const* const kLibdbusPath = "/com/kestro/bench/Libdbus";
char const* const kSdbusName = "com.kestro.bench.Sdbus";
char const* const kSdbusPath = "/com/kestro/bench/Sdbus";

// The service of our own stack: answers inside onRequest.
class EchoService : public CVIVIZUService {
public:
    EchoService() : CVIVIZUService("Bench", "Echo") {}
    ~EchoService() override { unregisterService(); }
    char const* busName() const { return mBusName.c_str(); }
    char const* objectPath() const { return mObjectPath.c_str(); }

protected:
    void onRequest(void* requestContext, char const*, char const* parameters, int noReplyExpected) override
    {
        mReqContext = requestContext;
        mReplyExpected = noReplyExpected == 0;
        if (mReplyExpected) {
            (void)VIVIZU_asyncReturnResult(mReqContext, parameters, nullptr, nullptr);
        }
        VIVIZU_freeReqContext(mReqContext);
        mReqContext = nullptr;
    }
};

struct ConnectionCloser {
    void operator()(DBusConnection* c) const
    {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

ConnectionPtr openBus(std::string const& address)
{
    ConnectionPtr c(dbus_connection_open_private(address.c_str(), nullptr));
    if (c && !dbus_bus_register(c.get(), nullptr)) {
        c.reset();
    }
    return c;
}

// A plain libdbus echo service on its own thread.
class LibdbusEcho {
public:
    explicit LibdbusEcho(std::string const& address) : mConnection(openBus(address))
    {
        if (mConnection && dbus_bus_request_name(mConnection.get(), kLibdbusName, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                                 nullptr) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            mThread = std::thread([this] { serve(); });
        }
    }
    ~LibdbusEcho()
    {
        mRunning = false;
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    bool ok() const { return mThread.joinable(); }

private:
    // One loop thread that polls the socket, reads what is there and answers each call at
    // once: what our dispatcher thread does for a service, without anything else.
    void serve()
    {
        DBusConnection* const c = mConnection.get();
        int fd = -1;
        if (!dbus_connection_get_unix_fd(c, &fd)) {
            return;
        }
        pollfd pfd{fd, POLLIN, 0};
        while (mRunning) {
            while (MessagePtr call{dbus_connection_pop_message(c)}) {
                answer(c, call.get());
            }
            if (poll(&pfd, 1, 100) > 0 && !dbus_connection_read_write(c, 0)) {
                return;
            }
        }
    }

    static void answer(DBusConnection* c, DBusMessage* call)
    {
        if (!dbus_message_is_method_call(call, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_METHOD_NAME)) {
            return;
        }
        char const* method = nullptr;
        char const* parameters = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                   DBUS_TYPE_INVALID)) {
            return;
        }
        MessagePtr reply{dbus_message_new_method_return(call)};
        if (reply && dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &parameters, DBUS_TYPE_INVALID)) {
            (void)dbus_connection_send(c, reply.get(), nullptr);
        }
    }

    ConnectionPtr mConnection;
    std::atomic<bool> mRunning{true};
    std::thread mThread;
};

// The design's floor on the calling side: a plain libdbus connection driven by a thread of
// its own, which the caller wakes through a pipe and which wakes the caller with the reply
// through a semaphore, as our dispatcher thread and a blocking call do; nothing else.
class HandOffClient {
public:
    explicit HandOffClient(std::string const& address) : mConnection(openBus(address))
    {
        if (mConnection && pipe(mWake) == 0 && sem_init(&mDone, 0, 0) == 0 &&
            dbus_connection_get_unix_fd(mConnection.get(), &mFd)) {
            mThread = std::thread([this] { loop(); });
        }
    }
    ~HandOffClient()
    {
        if (mThread.joinable()) {
            mRequest = nullptr;
            char const stop = 0;
            (void)write(mWake[1], &stop, 1);
            mThread.join();
        }
        for (int fd : mWake) {
            if (fd >= 0) {
                close(fd);
            }
        }
        sem_destroy(&mDone);
    }
    HandOffClient(HandOffClient const&) = delete;
    HandOffClient& operator=(HandOffClient const&) = delete;
    bool ok() const { return mThread.joinable(); }

    // Caller's thread: hands the call over and sleeps until the reply is back.
    MessagePtr call(DBusMessage* request)
    {
        mRequest = request;
        char const go = 1;
        if (write(mWake[1], &go, 1) != 1) {
            return nullptr;
        }
        while (sem_wait(&mDone) != 0) {
        }
        return std::move(mReply);
    }

private:
    void loop()
    {
        DBusConnection* const c = mConnection.get();
        pollfd fds[2] = {{mWake[0], POLLIN, 0}, {mFd, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                char byte = 0;
                if (read(mWake[0], &byte, 1) != 1 || mRequest == nullptr) {
                    return;
                }
                DBusPendingCall* pending = nullptr;
                if (!dbus_connection_send_with_reply(c, mRequest, &pending, DBUS_TIMEOUT_USE_DEFAULT) ||
                    pending == nullptr || !dbus_pending_call_set_notify(pending, &onReply, this, nullptr)) {
                    sem_post(&mDone);
                }
                if (pending != nullptr) {
                    dbus_pending_call_unref(pending);
                }
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                (void)dbus_connection_read_write(c, 0);
            }
            while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
            }
        }
    }

    static void onReply(DBusPendingCall* pending, void* self)
    {
        auto* const client = static_cast<HandOffClient*>(self);
        client->mReply.reset(dbus_pending_call_steal_reply(pending));
        sem_post(&client->mDone);
    }

    ConnectionPtr mConnection;
    int mFd = -1;
    int mWake[2] = {-1, -1};
    sem_t mDone;
    DBusMessage* mRequest = nullptr; // handed over through the pipe's ordering
    MessagePtr mReply;               // handed back through the semaphore's ordering
    std::thread mThread;
};

// The echo services, in a process of their own as the peers of a real system are.
struct Services {
    EchoService service;
    std::unique_ptr<LibdbusEcho> libdbusEcho;
#ifdef RADIOMUX_HAVE_SDBUSCPP
    std::unique_ptr<sdbus::IConnection> sdbusServer;
    std::unique_ptr<sdbus::IObject> sdbusObject;
#endif

    bool start(std::string const& address)
    {
        CVIVIZUConnection::getInstance()->add(service);
        libdbusEcho = std::make_unique<LibdbusEcho>(address);
        if (!libdbusEcho->ok()) {
            return false;
        }
#ifdef RADIOMUX_HAVE_SDBUSCPP
        try {
            sdbusServer = sdbus::createSessionBusConnection(kSdbusName);
            sdbusObject = sdbus::createObject(*sdbusServer, kSdbusPath);
            sdbusObject->registerMethod(VIVIZU_INTERFACE_METHOD_NAME)
                .onInterface(VIVIZU_INTERFACE_NAME)
                .implementedAs([](std::string const&, std::string const& parameters) { return parameters; });
            sdbusObject->finishRegistration();
            sdbusServer->enterEventLoopAsync();
        } catch (sdbus::Error const& e) {
            std::fprintf(stderr, "sdbus-c++ service failed: %s\n", e.what());
            return false;
        }
#endif
        return true;
    }

    // Everything on libdbus goes before the library shuts libdbus down.
    void stop()
    {
#ifdef RADIOMUX_HAVE_SDBUSCPP
        if (sdbusServer) {
            sdbusServer->leaveEventLoop();
        }
        sdbusObject.reset();
        sdbusServer.reset();
#endif
        libdbusEcho.reset();
        service.unregisterService();
        (void)VIVIZU_shutdown();
    }
};

// Runs the services in a child until the parent closes its end of the pipe; 1 is written
// once they all answer, 0 when one could not be set up.
pid_t startServices(std::string const& address, int& keepAlive)
{
    int ready[2];
    int alive[2];
    if (pipe(ready) != 0 || pipe(alive) != 0) {
        return -1;
    }
    pid_t const pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(alive[1]);
        int code = 1;
        {
            Services services;
            char const ok = services.start(address) ? 1 : 0;
            if (write(ready[1], &ok, 1) == 1 && ok == 1) {
                char end;
                while (read(alive[0], &end, 1) > 0) {
                }
                code = 0;
            }
            services.stop();
        }
        _exit(code);
    }
    close(ready[1]);
    close(alive[0]);
    keepAlive = alive[1];
    char ok = 0;
    pollfd pfd{ready[0], POLLIN, 0};
    bool const started = pid > 0 && poll(&pfd, 1, 20000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return started ? pid : -1;
}

// The clients, one per stack, in the measuring process.
struct Bench {
    std::string serviceName;
    std::string servicePath;
    VIVIZU_tConnection vivizuClient = nullptr;
    ConnectionPtr libdbusClient;
    std::unique_ptr<HandOffClient> handOffClient;
#ifdef RADIOMUX_HAVE_SDBUSCPP
    std::unique_ptr<sdbus::IConnection> sdbusClient;
    std::unique_ptr<sdbus::IProxy> sdbusProxy;
#endif

    bool start(std::string const& address)
    {
        EchoService const names;
        serviceName = names.busName();
        servicePath = names.objectPath();
        if (VIVIZU_initialize() != VIVIZU_ERR_OK ||
            VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 1, &vivizuClient) != VIVIZU_ERR_OK) {
            return false;
        }
        libdbusClient = openBus(address);
        handOffClient = std::make_unique<HandOffClient>(address);
        if (!libdbusClient || !handOffClient->ok()) {
            return false;
        }
#ifdef RADIOMUX_HAVE_SDBUSCPP
        try {
            sdbusClient = sdbus::createSessionBusConnection();
            sdbusProxy = sdbus::createProxy(*sdbusClient, kSdbusName, kSdbusPath);
        } catch (sdbus::Error const& e) {
            std::fprintf(stderr, "sdbus-c++ client failed: %s\n", e.what());
            return false;
        }
#endif
        return true;
    }

    void stop()
    {
#ifdef RADIOMUX_HAVE_SDBUSCPP
        sdbusProxy.reset();
        sdbusClient.reset();
#endif
        handOffClient.reset();
        libdbusClient.reset();
        (void)VIVIZU_shutdown();
    }
};

Bench* gBench = nullptr;

void countRoundTrips(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations());
}

// Our blocking call to a service of either kind.
void vivizuInvoke(benchmark::State& state, char const* busName, char const* objectPath)
{
    for (auto _ : state) {
        VIVIZU_tResponse* response = nullptr;
        VIVIZU_tStatus const status =
            VIVIZU_invoke(gBench->vivizuClient, busName, objectPath, kMethod, kParameters, 0xFFFFFFFFU, &response);
        if (status != VIVIZU_ERR_OK || response == nullptr || response->result == nullptr) {
            state.SkipWithError("invoke failed");
        }
        VIVIZU_freeResponse(response);
    }
    countRoundTrips(state);
}

// A plain libdbus blocking call to a service of either kind.
void libdbusInvoke(benchmark::State& state, char const* busName, char const* objectPath)
{
    for (auto _ : state) {
        MessagePtr call{
            dbus_message_new_method_call(busName, objectPath, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_METHOD_NAME)};
        char const* method = kMethod;
        char const* parameters = kParameters;
        (void)dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                       DBUS_TYPE_INVALID);
        MessagePtr reply{dbus_connection_send_with_reply_and_block(gBench->libdbusClient.get(), call.get(),
                                                                   DBUS_TIMEOUT_USE_DEFAULT, nullptr)};
        char const* result = nullptr;
        if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
            state.SkipWithError("call failed");
        }
    }
    countRoundTrips(state);
}

// The floor: plain libdbus behind the same two hand-offs, to the plain libdbus service.
void BM_FloorHandOffToLibdbus(benchmark::State& state)
{
    for (auto _ : state) {
        MessagePtr call{dbus_message_new_method_call(kLibdbusName, kLibdbusPath, VIVIZU_INTERFACE_NAME,
                                                     VIVIZU_INTERFACE_METHOD_NAME)};
        char const* method = kMethod;
        char const* parameters = kParameters;
        (void)dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                       DBUS_TYPE_INVALID);
        MessagePtr const reply = gBench->handOffClient->call(call.get());
        char const* result = nullptr;
        if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
            !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
            state.SkipWithError("call failed");
        }
    }
    countRoundTrips(state);
}

// One round trip each way, for the paired measurement below; false when it failed.
bool floorRoundTrip()
{
    MessagePtr call{
        dbus_message_new_method_call(kLibdbusName, kLibdbusPath, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_METHOD_NAME)};
    char const* method = kMethod;
    char const* parameters = kParameters;
    (void)dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                   DBUS_TYPE_INVALID);
    MessagePtr const reply = gBench->handOffClient->call(call.get());
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

bool oursRoundTrip()
{
    VIVIZU_tResponse* response = nullptr;
    VIVIZU_tStatus const status =
        VIVIZU_invoke(gBench->vivizuClient, gBench->serviceName.c_str(), gBench->servicePath.c_str(), kMethod,
                      kParameters, 0xFFFFFFFFU, &response);
    bool const ok = status == VIVIZU_ERR_OK && response != nullptr && response->result != nullptr;
    VIVIZU_freeResponse(response);
    return ok;
}

// On a shared machine the load changes faster than one benchmark runs, so ours and the floor
// also run in alternation, round trip by round trip, and each block compares their medians.
void pairedAgainstFloor(int blocks, int roundsPerBlock)
{
    std::printf("\npaired blocks, alternating round trips (median microseconds per round trip)\n");
    std::printf("  %-6s %10s %10s %8s\n", "block", "floor", "ours", "ratio");
    std::vector<double> ratios;
    for (int block = 0; block < blocks; ++block) {
        std::vector<double> floorTimes;
        std::vector<double> ourTimes;
        for (int i = 0; i < roundsPerBlock; ++i) {
            for (int which = 0; which < 2; ++which) {
                // Alternate which one goes first, so neither always follows the other.
                bool const floorNow = (which == 0) == (i % 2 == 0);
                auto const start = std::chrono::steady_clock::now();
                bool const ok = floorNow ? floorRoundTrip() : oursRoundTrip();
                double const us =
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
                if (!ok) {
                    std::printf("  round trip failed\n");
                    return;
                }
                (floorNow ? floorTimes : ourTimes).push_back(us);
            }
        }
        auto median = [](std::vector<double>& v) {
            std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        double const f = median(floorTimes);
        double const o = median(ourTimes);
        ratios.push_back(o / f);
        std::printf("  %-6d %10.1f %10.1f %8.3f\n", block + 1, f, o, o / f);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio of the blocks: %.3f (target: <= 1.10)\n", ratios[ratios.size() / 2]);
}

void BM_OursToOurService(benchmark::State& state)
{
    vivizuInvoke(state, gBench->serviceName.c_str(), gBench->servicePath.c_str());
}

void BM_LibdbusToLibdbus(benchmark::State& state)
{
    libdbusInvoke(state, kLibdbusName, kLibdbusPath);
}

void BM_LibdbusToOurService(benchmark::State& state)
{
    libdbusInvoke(state, gBench->serviceName.c_str(), gBench->servicePath.c_str());
}

void BM_OursToLibdbus(benchmark::State& state)
{
    vivizuInvoke(state, kLibdbusName, kLibdbusPath);
}

#ifdef RADIOMUX_HAVE_SDBUSCPP
void BM_SdbusToSdbus(benchmark::State& state)
{
    for (auto _ : state) {
        std::string result;
        try {
            gBench->sdbusProxy->callMethod(VIVIZU_INTERFACE_METHOD_NAME)
                .onInterface(VIVIZU_INTERFACE_NAME)
                .withArguments(std::string(kMethod), std::string(kParameters))
                .storeResultsTo(result);
        } catch (sdbus::Error const&) {
            state.SkipWithError("call failed");
        }
    }
    countRoundTrips(state);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    // --rounds=N: exactly N round trips per benchmark, once, so that a profiler or a system
    // call count (callgrind, strace -c) can be divided by N.
    long rounds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::strtol(argv[i] + 9, nullptr, 10);
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            break;
        }
    }
    testsupport::DBusDaemon daemon;
    int keepAlive = -1;
    pid_t const services = daemon.ok() ? startServices(daemon.address(), keepAlive) : -1;
    Bench bench;
    if (services < 0 || !bench.start(daemon.address())) {
        std::fprintf(stderr, "set-up failed: no private bus daemon, services or clients\n");
        return 1;
    }
    gBench = &bench;
    for (auto* b : {
             benchmark::RegisterBenchmark("BM_LibdbusToLibdbus", BM_LibdbusToLibdbus),
             benchmark::RegisterBenchmark("BM_FloorHandOffToLibdbus", BM_FloorHandOffToLibdbus),
             benchmark::RegisterBenchmark("BM_OursToOurService", BM_OursToOurService),
             benchmark::RegisterBenchmark("BM_LibdbusToOurService", BM_LibdbusToOurService),
             benchmark::RegisterBenchmark("BM_OursToLibdbus", BM_OursToLibdbus),
#ifdef RADIOMUX_HAVE_SDBUSCPP
             benchmark::RegisterBenchmark("BM_SdbusToSdbus", BM_SdbusToSdbus),
#endif
         }) {
        b->UseRealTime();
        if (rounds > 0) {
            b->Iterations(rounds)->Repetitions(1);
        } else {
            b->Repetitions(5)->ReportAggregatesOnly(true);
        }
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter(MedianReporter::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double const base = reporter.time("BM_LibdbusToLibdbus");
    double const floor = reporter.time("BM_FloorHandOffToLibdbus");
    if (base > 0 && floor > 0) {
        std::printf("\nround trips per second, time ratio against plain libdbus and against the design's floor\n");
        for (auto const& [name, time] : reporter.times()) {
            std::printf("  %-26s %10.0f /s  %5.2f  %5.2f\n", name.c_str(), 1e9 / time, time / base, time / floor);
        }
        std::printf("ours against the floor: %.3f (target: <= 1.10)\n", reporter.time("BM_OursToOurService") / floor);
    }
    if (rounds == 0) {
        pairedAgainstFloor(7, 2000);
    }
    benchmark::Shutdown();
    gBench = nullptr;
    bench.stop();
    close(keepAlive);
    int status = 0;
    (void)waitpid(services, &status, 0);
    return 0;
}
