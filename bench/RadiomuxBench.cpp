// radiomux as a whole process, against the same stand-ins the end-to-end tests start (a
// private dbus-daemon, the service broker, the trace server, dabsim with a band of 200
// services, dabpeers) in a temporary platform root:
// - resident memory of radiomux with the 200-station list loaded and its services on the bus;
// - start-up until the station service is on the bus, the device already up;
// - a tune request from a D-Bus client until dabsim has the start-tune (the moment dabsim
//   reports for its arrival), against one plain libdbus round trip through the same daemon
//   to a plain libdbus echo service.
// The run ends with the figures and the ratio of the tune to the plain round trip (the
// medians of three runs each: the machine's load varies from one run to the next).
// One thread drives everything; every process is ended by its pid and the root removed.
#include "bench/MedianReporter.h"

#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char const* kStationBus = "com.kestro.service.TKPTunerStation.DABTunerXRBDevice";
constexpr char const* kDeviceBuses[] = {kStationBus, "com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice",
                                        "com.kestro.service.TKPTunerFollowingMaster.FollowingMaster",
                                        "com.kestro.service.DabAnnouncement.DABTunerXRBDevice",
                                        "com.kestro.service.DABApp"};
constexpr char const* kEchoBus = "com.kestro.bench.PlainEcho";
constexpr int kEnsembles = 10;
constexpr int kServicesPerEnsemble = 20;

std::string buildDir()
{
    // bench/bench_RadiomuxBench lives one level below the build directory.
    std::error_code error;
    std::filesystem::path const self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().parent_path().string();
}

std::string pathOf(std::string const& bus)
{
    std::string path = "/" + bus;
    for (char& c : path) {
        c = c == '.' ? '/' : c;
    }
    return path;
}

pid_t spawn(std::vector<std::string> const& args, std::string const& dir, int inFd, std::string const& out)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY), 0);
        ::dup2(o, 1);
        ::dup2(o, 2);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        std::vector<char*> argv;
        for (std::string const& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t& pid, int sig)
{
    if (pid > 0) {
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

bool fileHas(std::string const& path, std::string const& text)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

bool waitFile(std::string const& path, std::string const& text, int ms)
{
    auto const end = Clock::now() + std::chrono::milliseconds(ms);
    while (!fileHas(path, text)) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

long residentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Where the resident pages of pid are: /proc/PID/smaps summed per mapping kind
// (the heap, the anonymous mappings, the main stack, each file), largest first.
std::string residentBreakdown(pid_t pid)
{
    struct Share {
        long rss = 0;
        long privateDirty = 0;
        int mappings = 0;
    };
    std::map<std::string, Share> byName; // stable addresses while the file is read
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    Share* current = nullptr;
    while (std::getline(in, line)) {
        char key[64] = {};
        long kib = 0;
        if (std::sscanf(line.c_str(), "%63[A-Za-z_]: %ld kB", key, &kib) == 2 && current != nullptr) {
            if (std::strcmp(key, "Rss") == 0) {
                current->rss += kib;
            } else if (std::strcmp(key, "Private_Dirty") == 0) {
                current->privateDirty += kib;
            }
            continue;
        }
        // A mapping's first line: range perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        if (!(fields >> range >> perms >> offset >> dev >> inode) || range.back() == ':') {
            continue;
        }
        std::getline(fields >> std::ws, path);
        std::string name = path.empty() ? "[anonymous]" : path.substr(path.rfind('/') + 1);
        current = &byName[name];
        ++current->mappings;
    }
    std::vector<std::pair<std::string, Share>> shares(byName.begin(), byName.end());
    std::sort(shares.begin(), shares.end(), [](auto const& a, auto const& b) { return a.second.rss > b.second.rss; });
    std::string text = "  KiB resident  KiB private dirty  mappings  what\n";
    for (auto const& s : shares) {
        if (s.second.rss < 64) {
            continue;
        }
        char row[256];
        std::snprintf(row, sizeof row, "  %12ld  %17ld  %8d  %s\n", s.second.rss, s.second.privateDirty,
                      s.second.mappings, s.first.c_str());
        text += row;
    }
    return text;
}

// The plain libdbus echo service of the comparison, in a child process.
void runEcho(std::string const& address)
{
    DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
    if (c == nullptr || !dbus_bus_register(c, nullptr) ||
        dbus_bus_request_name(c, kEchoBus, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        ::_exit(1);
    }
    while (dbus_connection_read_write(c, -1)) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                char const* method = "";
                char const* params = "";
                (void)dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &params,
                                            DBUS_TYPE_INVALID);
                DBusMessage* r = dbus_message_new_method_return(m);
                dbus_message_append_args(r, DBUS_TYPE_STRING, &params, DBUS_TYPE_INVALID);
                dbus_connection_send(c, r, nullptr);
                dbus_message_unref(r);
            }
            dbus_message_unref(m);
        }
    }
    ::_exit(0);
}

class System {
public:
    bool start();
    ~System();

    bool startRadiomux();
    void killRadiomux() { stop(mRadiomux, SIGKILL); }
    pid_t radiomux() const { return mRadiomux; }

    bool hasOwner(char const* bus) { return dbus_bus_name_has_owner(mBus, bus, nullptr); }
    bool waitOwner(char const* bus, bool present, int ms);
    // Sends "Invoke"; with wait, blocks for the answer.
    bool invoke(char const* bus, char const* method, char const* params, bool wait);
    // Waits for an "Emit" of that name; its data is returned.
    std::string waitSignal(char const* name, int ms);
    // One command on dabsim's control socket; its answer line.
    std::string control(std::string const& command);
    // Reads and drops what the bus has sent: a head unit that stops reading makes the
    // daemon retry its writes to us, which slows every other message it carries.
    void drain();

    std::string const& error() const { return mError; }

private:
    bool fail(std::string const& e)
    {
        mError = e;
        return false;
    }
    std::string mRoot;
    std::string mBuild = buildDir();
    std::string mError;
    pid_t mDaemon = -1, mBroker = -1, mTrace = -1, mDabsim = -1, mPeers = -1, mRadiomux = -1, mEcho = -1;
    int mTraceIn = -1, mPeersIn = -1, mControl = -1;
    DBusConnection* mBus = nullptr;
};

bool System::start()
{
    char dir[] = "/tmp/radiomux-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return fail("no temporary root");
    }
    mRoot = dir;
    for (char const* d : {"/srv", "/usr/var/dab", "/usr/var/qdb", "/dev/tuner/status", "/dev/shm"}) {
        std::filesystem::create_directories(mRoot + d);
    }
    ::setenv("VQ_PLATFORM_ROOT", mRoot.c_str(), 1);
    ::setenv("VQ_SLOG_FILE", (mRoot + "/slog.txt").c_str(), 1);
    std::ofstream(mRoot + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:dir="
        << mRoot
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    mDaemon = spawn({"dbus-daemon", "--config-file=" + mRoot + "/bus.conf", "--nofork", "--print-address=1"}, "", -1,
                    mRoot + "/bus.address");
    if (!waitFile(mRoot + "/bus.address", "unix:", 10000)) {
        return fail("dbus-daemon did not start");
    }
    std::string address;
    std::getline(std::ifstream(mRoot + "/bus.address"), address);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    mBus = dbus_connection_open_private(address.c_str(), nullptr);
    if (mBus == nullptr || !dbus_bus_register(mBus, nullptr)) {
        return fail("no bus connection");
    }
    dbus_bus_add_match(mBus, "type='signal',interface='com.kestro.ServiceIpc',member='Emit'", nullptr);

    mBroker = spawn({mBuild + "/tools/broker/servicebroker", "--path", mRoot + "/srv/servicebroker"}, "", -1,
                    mRoot + "/broker.log");
    if (!waitFile(mRoot + "/broker.log", "servicebroker ready", 10000)) {
        return fail("broker did not start");
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return fail("no pipe");
    }
    mTrace = spawn({mBuild + "/tools/traceserver/traceserver"}, "", pipeEnds[0], mRoot + "/trace.log");
    ::close(pipeEnds[0]);
    mTraceIn = pipeEnds[1];
    if (!waitFile(mRoot + "/trace.log", "ready", 10000)) {
        return fail("trace server did not start");
    }
    std::ofstream(mRoot + "/trace.tp") << "VQTracePersistence 1.1.0\n";

    // A band of kEnsembles ensembles of kServicesPerEnsemble services each.
    {
        std::ofstream band(mRoot + "/band.json");
        band << "{\"ensembles\":[";
        for (int e = 0; e < kEnsembles; ++e) {
            band << (e ? "," : "") << "{\"id\":" << 0xC000 + e << ",\"ecc\":225,\"frequency\":" << 174928 + e * 1712
                 << ",\"label\":\"Ensemble " << e << "\",\"services\":[";
            for (int s = 0; s < kServicesPerEnsemble; ++s) {
                int const sid = 0xD000 + e * 64 + s;
                band << (s ? "," : "") << "{\"sid\":" << sid << ",\"label\":\"Station " << e << "-" << s
                     << "\",\"short\":\"St" << e << "-" << s << "\",\"genre\":" << (1 + (e + s) % 15)
                     << ",\"genre2\":0,\"text\":\"Now playing " << sid << "\"}";
            }
            band << "]}";
        }
        band << "]}";
    }
    mDabsim = spawn({mBuild + "/tools/dabsim/dabsim", "--control", mRoot + "/dabsim.ctl", "--stations",
                     mRoot + "/band.json", "--tune-delay-ms", "50"},
                    "", -1, mRoot + "/dabsim.log");
    if (!waitFile(mRoot + "/dabsim.log", "dabsim ready", 10000)) {
        return fail("dabsim did not start");
    }
    mControl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/dabsim.ctl", mRoot.c_str());
    if (::connect(mControl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return fail("dabsim's control socket");
    }
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return fail("no pipe");
    }
    mPeers = spawn({mBuild + "/tools/dabpeers/dabpeers", "--roles", "all"}, "", pipeEnds[0], mRoot + "/peers.log");
    ::close(pipeEnds[0]);
    mPeersIn = pipeEnds[1];
    if (!waitFile(mRoot + "/peers.log", "dabpeers ready", 10000)) {
        return fail("dabpeers did not start");
    }
    mEcho = ::fork();
    if (mEcho == 0) {
        runEcho(address);
    }
    if (!waitOwner(kEchoBus, true, 10000)) {
        return fail("the echo service did not start");
    }
    return true;
}

System::~System()
{
    stop(mRadiomux, SIGKILL);
    stop(mEcho, SIGTERM);
    stop(mPeers, SIGTERM);
    if (mControl >= 0) {
        ::close(mControl);
    }
    stop(mDabsim, SIGTERM);
    stop(mTrace, SIGTERM);
    stop(mBroker, SIGTERM);
    if (mBus != nullptr) {
        dbus_connection_close(mBus);
        dbus_connection_unref(mBus);
    }
    stop(mDaemon, SIGTERM);
    for (int fd : {mTraceIn, mPeersIn}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!mRoot.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
    }
}

bool System::startRadiomux()
{
    mRadiomux = spawn({mBuild + "/app/radiomux", "--tp=" + mRoot + "/trace.tp"}, mRoot, -1, mRoot + "/radiomux.out");
    return mRadiomux > 0;
}

bool System::waitOwner(char const* bus, bool present, int ms)
{
    auto const end = Clock::now() + std::chrono::milliseconds(ms);
    while (hasOwner(bus) != present) {
        if (Clock::now() > end) {
            return false;
        }
        // A round trip to the daemon per look: no sleep, so the figure is not rounded up.
    }
    return true;
}

bool System::invoke(char const* bus, char const* method, char const* params, bool wait)
{
    DBusMessage* m = dbus_message_new_method_call(bus, pathOf(bus).c_str(), "com.kestro.ServiceIpc", "Invoke");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &params, DBUS_TYPE_INVALID);
    bool ok = true;
    if (wait) {
        DBusMessage* r = dbus_connection_send_with_reply_and_block(mBus, m, 5000, nullptr);
        ok = r != nullptr;
        if (r != nullptr) {
            dbus_message_unref(r);
        }
    } else {
        dbus_message_set_no_reply(m, TRUE);
        ok = dbus_connection_send(mBus, m, nullptr);
        dbus_connection_flush(mBus);
    }
    dbus_message_unref(m);
    return ok;
}

std::string System::waitSignal(char const* name, int ms)
{
    auto const end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        dbus_connection_read_write(mBus, 50);
        while (DBusMessage* m = dbus_connection_pop_message(mBus)) {
            char const* signal = nullptr;
            char const* data = nullptr;
            std::string found;
            if (dbus_message_is_signal(m, "com.kestro.ServiceIpc", "Emit") &&
                dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &signal, DBUS_TYPE_STRING, &data,
                                      DBUS_TYPE_INVALID) &&
                std::strcmp(signal, name) == 0) {
                found = data;
            }
            dbus_message_unref(m);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return std::string();
}

void System::drain()
{
    while (dbus_connection_read_write(mBus, 0)) {
        DBusMessage* m = dbus_connection_pop_message(mBus);
        if (m == nullptr) {
            break;
        }
        dbus_message_unref(m);
        while ((m = dbus_connection_pop_message(mBus)) != nullptr) {
            dbus_message_unref(m);
        }
    }
}

std::string System::control(std::string const& command)
{
    std::string line = command + "\n";
    if (::send(mControl, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        return std::string();
    }
    std::string answer;
    char buffer[65536];
    while (answer.empty() || answer.back() != '\n') {
        ssize_t const n = ::recv(mControl, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return std::string();
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

size_t count(std::string const& text, std::string const& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

System* gSystem = nullptr;
double gResidentKiB = 0;
std::string gResidentBreakdown;
size_t gStationsLoaded = 0;

// Start-up: radiomux killed and started again; the time until its station service is on
// the bus, the device (dabsim) already up.
void BM_StartupUntilStationService(benchmark::State& state)
{
    for (auto _ : state) {
        gSystem->killRadiomux();
        if (!gSystem->waitOwner(kStationBus, false, 10000)) {
            state.SkipWithError("the station service stayed on the bus");
            return;
        }
        auto const begin = Clock::now();
        gSystem->startRadiomux();
        if (!gSystem->waitOwner(kStationBus, true, 20000)) {
            state.SkipWithError("the station service did not come onto the bus");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
}

// Resident memory once the 200-station list is loaded and every service is on the bus
// (after the later threads of start-up have run).
void BM_ResidentWith200Stations(benchmark::State& state)
{
    for (auto _ : state) {
        auto const begin = Clock::now();
        // The device's lists are asked for as the head unit would; they come as one or more
        // list signals, the last holding every station.
        (void)gSystem->invoke(kStationBus, "requestForceUpdate", "{\"updateId\":2}", false);
        std::string list;
        size_t most = 0;
        while (most < static_cast<size_t>(kEnsembles * kServicesPerEnsemble) &&
               Clock::now() - begin < std::chrono::seconds(30)) {
            std::string const one = gSystem->waitSignal("informationStationList", 1000);
            if (count(one, "\"sel\"") > most) {
                most = count(one, "\"sel\"");
                list = one;
            }
        }
        gStationsLoaded = count(list, "\"sel\"");
        for (char const* bus : kDeviceBuses) {
            (void)gSystem->waitOwner(bus, true, 10000);
        }
        // The following-slave and audio-control threads start seven seconds in.
        std::this_thread::sleep_until(begin + std::chrono::seconds(8));
        gResidentKiB = static_cast<double>(residentKiB(gSystem->radiomux()));
        gResidentBreakdown = residentBreakdown(gSystem->radiomux());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    state.counters["resident_KiB"] = gResidentKiB;
    state.counters["stations"] = static_cast<double>(gStationsLoaded);
}

// A tune request from a D-Bus client until dabsim has the start-tune: dabsim's
// "await" answers with the moment the request arrived on the monotonic clock,
// which steady_clock reads too, so no polling or answer latency is counted.
void BM_TuneUntilDeviceStartTune(benchmark::State& state)
{
    int n = 0;
    (void)gSystem->control("{\"cmd\":\"received\"}");
    for (auto _ : state) {
        int const e = n % kEnsembles;
        int const s = (n / kEnsembles) % kServicesPerEnsemble;
        ++n;
        char params[160];
        std::snprintf(params, sizeof params, "{\"station\":{\"deviceType\":16128,\"frequency\":%d,\"id\":[%u,%d,0]}}",
                      174928 + e * 1712, (static_cast<unsigned>(0xC000 + e) << 16) | 225u, 0xD000 + e * 64 + s);
        // The start-tune of this request names its service; one of radiomux's own (the
        // restore at start-up) may come before it and is passed over.
        char service[32];
        std::snprintf(service, sizeof service, ",%d,0]]", 0xD000 + e * 64 + s);
        auto const begin = Clock::now();
        gSystem->invoke(kStationBus, "requestStartTune", params, false);
        std::string got;
        size_t at = std::string::npos;
        for (int tries = 0; tries < 3 && at == std::string::npos; ++tries) {
            got = gSystem->control(
                "{\"cmd\":\"await\",\"interface\":\"station\",\"id\":\"requestStartTune\",\"timeoutMs\":5000}");
            size_t const last = got.rfind("{\"interface\":");
            if (got.rfind("{\"ok\":true", 0) != 0 || last == std::string::npos) {
                break;
            }
            if (got.find(service, last) != std::string::npos) {
                at = got.find("\"atNs\":");
            }
        }
        if (at == std::string::npos) {
            state.SkipWithError("dabsim never got the start-tune");
            return;
        }
        auto const arrived =
            Clock::time_point(std::chrono::nanoseconds(std::strtoll(got.c_str() + at + 7, nullptr, 10)));
        if (arrived < begin) {
            state.SkipWithError("the start-tune arrived before it was asked for");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - begin).count());
        // Its answer and the station's signals, read as a head unit would, outside the time.
        gSystem->drain();
    }
}

// One plain libdbus round trip through the same daemon.
void BM_PlainRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        auto const begin = Clock::now();
        if (!gSystem->invoke(kEchoBus, "echo", "{\"code\":0}", true)) {
            state.SkipWithError("the echo service did not answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        // The station's late signals are read here too, as between tunes.
        gSystem->drain();
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    System system;
    gSystem = &system;
    if (!system.start() || !system.startRadiomux() || !system.waitOwner(kStationBus, true, 20000)) {
        std::fprintf(stderr, "RadiomuxBench: the system did not start: %s\n", system.error().c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_ResidentWith200Stations", BM_ResidentWith200Stations)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TuneUntilDeviceStartTune", BM_TuneUntilDeviceStartTune)
        ->UseManualTime()
        ->Iterations(200)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PlainRoundTrip", BM_PlainRoundTrip)
        ->UseManualTime()
        ->Iterations(2000)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_StartupUntilStationService", BM_StartupUntilStationService)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    MedianReporter reporter(MedianReporter::Real);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double const tune = reporter.time("BM_TuneUntilDeviceStartTune");
    double const plain = reporter.time("BM_PlainRoundTrip");
    std::printf("\nradiomux resident memory with %zu stations loaded and its services on the bus: %.0f KiB "
                "(%.2f MiB, target <= 8 MiB)\n",
                gStationsLoaded, gResidentKiB, gResidentKiB / 1024.0);
    std::printf("where the resident pages are:\n%s", gResidentBreakdown.c_str());
    // Times come in each benchmark's own unit: milliseconds for start-up, microseconds else.
    std::printf("start-up until the station service is on the bus: %.1f ms\n",
                reporter.time("BM_StartupUntilStationService"));
    if (plain > 0) {
        std::printf("tune request until dabsim has the start-tune: %.1f us; plain D-Bus round trip: %.1f us; "
                    "ratio %.2f\n",
                    tune, plain, tune / plain);
    }
    benchmark::Shutdown();
    return 0;
}
