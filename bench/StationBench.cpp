// The station engine's two roads against one plain D-Bus round trip through the
// same private daemon, in the same run:
// - a 200-station list from the device (dabsim pushes it over XRB, the real
//   proxy path) until the head unit receives its "informationStationList" signal;
// - a start-tune from a D-Bus client until the device has it: the service sends
//   the XRB request (a blocking message-passing send) before its answer leaves,
//   so the answer's arrival bounds the device's receipt; dabsim's "await" gives
//   the moment it had the request, checked and kept outside the timed part and
//   printed beside it. The abort request takes the same road and is measured
//   beside it.
// The plain round trip is a libdbus client calling a libdbus echo service that
// answers "Invoke" at once; one XRB send of the bridge's proxy to dabsim is
// measured too, once with a request the device only takes and once with the
// road's own start-tune, which the device answers. Ratios are printed at the end.
#include "bench/MedianReporter.h"

// The fixtures that start the device, the peers and the bus.
#include "tests/support/StationBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

char const* const kEchoName = "com.kestro.bench.StationEcho";
char const* const kEchoPath = "/com/kestro/bench/StationEcho";
// Two services dabsim does not carry, taken in turn: the device refuses them, so
// neither becomes the current station (a tune to the current station goes nowhere).
char const* const kTuneParams[2] = {
    R"({"station":{"deviceType":16128,"frequency":225648,"id":[3457482977,60001,0]},"handle":1})",
    R"({"station":{"deviceType":16128,"frequency":225648,"id":[3457482977,60002,0]},"handle":1})",
};

struct Rig {
    StationEngine* engine = nullptr;
    DabsimProcess* dabsim = nullptr;
    HeadUnit* headUnit = nullptr;
    HeadUnit* echo = nullptr;
    std::string list200;
};
Rig gRig;

// The plain peer: a libdbus service on its own thread answering every call with its parameters.
class EchoService {
public:
    bool start(std::string const& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        if (mConnection == nullptr || !dbus_bus_register(mConnection, nullptr))
            return false;
        if (dbus_bus_request_name(mConnection, kEchoName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return false;
        mThread = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
            mConnection = nullptr;
        }
    }

private:
    void loop()
    {
        while (!mStop.load() && dbus_connection_read_write(mConnection, 50)) {
            while (DBusMessage* call = dbus_connection_pop_message(mConnection)) {
                char const* method = nullptr;
                char const* params = nullptr;
                if (dbus_message_is_method_call(call, "com.kestro.ServiceIpc", "Invoke") &&
                    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &params,
                                          DBUS_TYPE_INVALID)) {
                    DBusMessage* reply = dbus_message_new_method_return(call);
                    dbus_message_append_args(reply, DBUS_TYPE_STRING, &params, DBUS_TYPE_INVALID);
                    dbus_connection_send(mConnection, reply, nullptr);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(call);
            }
        }
    }

    DBusConnection* mConnection = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
};

std::string list200()
{
    std::string stations;
    for (unsigned int sid = 1; sid <= 200; ++sid) {
        char one[256];
        std::snprintf(
            one, sizeof one,
            R"(%s[[16128,225648,[282198241,%u,0]],17,["Service %03u","Svc%03u","Display %03u"],[],[10,0],393216,[80,75,99]])",
            sid > 1 ? "," : "", sid, 201 - sid, sid, sid);
        stations += one;
    }
    return R"({"cmd":"push","interface":"station","id":"informationStationList","args":[[0,17,[)" + stations + "]]]}";
}

void BM_PlainRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        if (!gRig.echo->call("requestStartTune", kTuneParams[0]).ok) {
            state.SkipWithError("the echo service did not answer");
            return;
        }
    }
}

// Per benchmark (every repetition), each iteration's time from the call until dabsim had the request
// (the moment dabsim's "await" reports, on the monotonic clock steady_clock reads).
std::map<std::string, std::vector<double>> gDeviceNs;

// The moment (monotonic nanoseconds) dabsim had the next request of that id whose
// arguments hold fragment, taken from its record with everything before it; 0 when
// none came. One of the engine's own (the restore tune at connect, late on a slow
// machine) may come first and is passed over.
int64_t deviceArrival(char const* id, std::string const& fragment)
{
    std::string const command =
        std::string(R"({"cmd":"await","interface":"station","id":")") + id + R"(","timeoutMs":5000})";
    std::string answer;
    for (int tries = 0; tries < 3; ++tries) {
        answer = gRig.dabsim->command(command);
        size_t const last = answer.rfind(R"({"interface":)");
        size_t const at = answer.find(R"("atNs":)");
        if (answer.rfind(R"({"ok":true)", 0) != 0 || last == std::string::npos || at == std::string::npos)
            break;
        if (answer.find(fragment, last) != std::string::npos)
            return std::strtoll(answer.c_str() + at + 7, nullptr, 10);
    }
    std::fprintf(stderr, "no %s with %s at the device; dabsim answered: %.2000s\n", id, fragment.c_str(),
                 answer.c_str());
    return 0;
}

// One method call whose device request the service sends before it answers: the
// time until the answer is the benchmark's; the time until the device had the
// request is kept beside it.
void requestToDevice(benchmark::State& state, char const* benchmarkName, char const* method,
                     char const* const (&params)[2], char const* deviceId, char const* const (&fragments)[2])
{
    // What the device got before (the engine's own requests at connect) is no part of this.
    (void)gRig.dabsim->command(R"({"cmd":"received"})");
    std::vector<double>& device = gDeviceNs[benchmarkName];
    unsigned int turn = 0;
    for (auto _ : state) {
        unsigned int const which = turn++ % 2;
        auto const start = std::chrono::steady_clock::now();
        bool const answered = gRig.headUnit->call(method, params[which]).ok;
        auto const end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        int64_t const arrived = answered ? deviceArrival(deviceId, fragments[which]) : 0;
        if (arrived == 0) {
            state.SkipWithError("the request did not reach the device");
            return;
        }
        device.push_back(static_cast<double>(arrived - start.time_since_epoch().count()));
    }
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_TuneRequestToDevice(benchmark::State& state)
{
    static char const* const fragments[2] = {",60001,0]],", ",60002,0]],"};
    requestToDevice(state, "BM_TuneRequestToDevice", "requestStartTune", kTuneParams, "requestStartTune", fragments);
}

// The same road with the abort request, which the service forwards unchanged.
void BM_AbortRequestToDevice(benchmark::State& state)
{
    static char const* const params[2] = {R"({"device":16128,"handle":1})", R"({"device":16128,"handle":2})"};
    static char const* const fragments[2] = {R"("args":[16128,1])", R"("args":[16128,2])"};
    requestToDevice(state, "BM_AbortRequestToDevice", "requestAbortTune", params, "requestAbortTune", fragments);
}

// One XRB request from the bridge's proxy to the device: the send the service adds to a round trip.
void BM_XrbSendToDevice(benchmark::State& state)
{
    CTKPTunerStationXRBProxy& proxy = gRig.engine->gateway();
    for (auto _ : state) {
        if (proxy.CTKPTunerStationXRBProxy::requestForceUpdate(7) < 0) {
            state.SkipWithError("the device is not connected");
            return;
        }
    }
}

// The start-tune the road sends, from the bridge's proxy: the device answers it as it
// answers the road's (the station is unknown to it), so its reaction is in the figure too.
void BM_XrbStartTuneToDevice(benchmark::State& state)
{
    CTKPTunerStationXRBProxy& proxy = gRig.engine->gateway();
    unsigned int turn = 0;
    for (auto _ : state) {
        TVQVector<unsigned int> ids;
        (void)ids.push_back(3457482977u);
        (void)ids.push_back(60001u + turn++ % 2);
        (void)ids.push_back(0);
        TKPTunerStation::StationSelector const selector(TKPTunerTypes::DEVICE_TYPE_DAB, 225648, ids);
        if (proxy.CTKPTunerStationXRBProxy::requestStartTune(selector, 0x10000) < 0) {
            state.SkipWithError("the device is not connected");
            return;
        }
    }
}

// A method the service answers without the device: the service's own share of a round trip.
void BM_AnswerOnly(benchmark::State& state)
{
    for (auto _ : state) {
        if (!gRig.headUnit->call("requestGetCurrentStationQuality", "{}").ok) {
            state.SkipWithError("the service did not answer");
            return;
        }
    }
}

// The abort request alone, from the bridge's proxy.
void BM_XrbAbortToDevice(benchmark::State& state)
{
    CTKPTunerStationXRBProxy& proxy = gRig.engine->gateway();
    for (auto _ : state) {
        if (proxy.CTKPTunerStationXRBProxy::requestAbortTune(TKPTunerTypes::DEVICE_TYPE_DAB, 1) < 0) {
            state.SkipWithError("the device is not connected");
            return;
        }
    }
}

void BM_StationList200ToSignal(benchmark::State& state)
{
    for (auto _ : state) {
        gRig.headUnit->clearSignals();
        auto const start = std::chrono::steady_clock::now();
        bool const pushed = gRig.dabsim->command(gRig.list200).rfind("{\"ok\":true", 0) == 0;
        bool const signalled = pushed && gRig.headUnit->waitSignal("informationStationList", "Service 200", 5000);
        auto const end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (!signalled) {
            state.SkipWithError("the list signal did not come");
            return;
        }
    }
}

std::string toolsDir()
{
    char exe[PATH_MAX] = {};
    ssize_t const n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));            // .../bench
    return path.substr(0, path.rfind('/')) + "/tools"; // .../tools
}

} // namespace

int main(int argc, char** argv)
{
    DBusDaemon daemon;
    std::string const work = makeTempDir("station-bench");
    makeDirs(work + "/usr/var/qdb");
    char cwd[PATH_MAX] = {};
    bool ok = daemon.ok() && ::getcwd(cwd, sizeof cwd) != nullptr && ::chdir(work.c_str()) == 0;
    DabsimProcess dabsim;
    std::string const tools = toolsDir();
    ok = ok && dabsim.start(tools + "/dabsim/dabsim", tools + "/broker/servicebroker");
    HeadUnit headUnit;
    HeadUnit echoClient;
    EchoService echo;
    StationEngine engine;
    if (ok) {
        char const* root = std::getenv("VQ_PLATFORM_ROOT");
        makeDirs(std::string(root != nullptr ? root : work.c_str()) + "/usr/var/dab");
        ok = echo.start(daemon.address()) &&
             headUnit.connect(daemon.address(), StationBus::kBusName, StationBus::kObjectPath) &&
             echoClient.connect(daemon.address(), kEchoName, kEchoPath) && engine.start() && headUnit.waitOwner(true);
    }
    if (!ok) {
        std::fprintf(stderr, "set-up failed: bus daemon, dabsim, engine or clients\n");
        return 1;
    }
    gRig.engine = &engine;
    gRig.dabsim = &dabsim;
    gRig.headUnit = &headUnit;
    gRig.echo = &echoClient;
    gRig.list200 = list200();

    benchmark::RegisterBenchmark("BM_PlainRoundTrip", BM_PlainRoundTrip)
        ->UseRealTime()
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_XrbSendToDevice", BM_XrbSendToDevice)
        ->UseRealTime()
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_XrbStartTuneToDevice", BM_XrbStartTuneToDevice)
        ->UseRealTime()
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_XrbAbortToDevice", BM_XrbAbortToDevice)
        ->UseRealTime()
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_AnswerOnly", BM_AnswerOnly)
        ->UseRealTime()
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_TuneRequestToDevice", BM_TuneRequestToDevice)
        ->UseManualTime()
        ->Iterations(300)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_AbortRequestToDevice", BM_AbortRequestToDevice)
        ->UseManualTime()
        ->Iterations(300)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_StationList200ToSignal", BM_StationList200ToSignal)
        ->UseManualTime()
        ->Iterations(100)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter(MedianReporter::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double const plain = reporter.time("BM_PlainRoundTrip");
    if (plain > 0) {
        std::printf("\nagainst one plain D-Bus round trip (%.1f us):\n", plain / 1000.0);
        for (char const* name :
             {"BM_AnswerOnly", "BM_TuneRequestToDevice", "BM_AbortRequestToDevice", "BM_StationList200ToSignal"}) {
            double const t = reporter.time(name);
            if (t > 0)
                std::printf("  %-28s %9.1f us  %5.2f x\n", name, t / 1000.0, t / plain);
        }
    }
    if (plain > 0) {
        for (auto const& runs : gDeviceNs)
            std::printf("  %-28s %9.1f us  %5.2f x  until the device had it (median)\n", runs.first.c_str(),
                        median(runs.second) / 1000.0, median(runs.second) / plain);
    }
    double const xrb = reporter.time("BM_XrbSendToDevice");
    double const tune = reporter.time("BM_TuneRequestToDevice");
    if (plain > 0 && xrb > 0) {
        std::printf("one round trip plus one XRB send: %.1f us\n", (plain + xrb) / 1000.0);
        if (tune > 0)
            std::printf("tune request against it: %.2f (target: <= 1.5)\n", tune / (plain + xrb));
        double const abort = reporter.time("BM_AbortRequestToDevice");
        if (abort > 0)
            std::printf("abort request against it: %.2f\n", abort / (plain + xrb));
        double const tuneDevice = median(gDeviceNs["BM_TuneRequestToDevice"]);
        if (tuneDevice > 0)
            std::printf("tune request until the device had it, against it: %.2f\n", tuneDevice / (plain + xrb));
        // The same with the XRB send of the road's own request.
        double const xrbTune = reporter.time("BM_XrbStartTuneToDevice");
        if (tune > 0 && xrbTune > 0)
            std::printf("tune request against one round trip plus one XRB start-tune (%.1f us): %.2f\n",
                        (plain + xrbTune) / 1000.0, tune / (plain + xrbTune));
    }
    benchmark::Shutdown();

    headUnit.disconnect();
    echoClient.disconnect();
    echo.stop();
    engine.stop();
    (void)dabsim.stop();
    if (::chdir(cwd) != 0)
        std::perror("chdir");
    removeTree(work);
    return 0;
}
