// Long runs of the whole system, run by scripts/reliability (not part of the
// normal test run): the device killed and restarted over and over, radiomux
// killed while presets are stored, and the figures of memory, start-up and tune
// latency (the malformed requests are in ReliabilityMalformedTest.cpp). Counts come from the
// environment; each run prints its figures as "figure NAME VALUE" lines.
#include "tests/e2e/E2EFixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <dirent.h>
#include <unistd.h>

using testsupport::DBusDaemon;
using testsupport::E2EBusClient;
using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::readFile;

namespace {

using Clock = std::chrono::steady_clock;

int envCount(char const* name, int fallback)
{
    char const* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void figure(std::string const& name, double value)
{
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

int openDescriptors(pid_t pid)
{
    int n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = ::readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n;
}

// What the descriptors of pid point to, one per line.
std::string descriptorTargets(pid_t pid)
{
    std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string targets;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return targets;
    }
    while (dirent* e = ::readdir(d)) {
        char target[256] = {};
        if (e->d_name[0] != '.' && ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
            targets += std::string(e->d_name) + " -> " + target + "\n";
        }
    }
    ::closedir(d);
    return targets;
}

long residentKiB(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

char const* const kDeviceServices[] = {E2ESystem::kStationBus, E2ESystem::kTunerControlBus,
                                       E2ESystem::kFollowingMasterBus, E2ESystem::kAnnouncementBus};
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

// The device killed with SIGKILL and started again, cycle after cycle, while the
// head unit keeps calling: every cycle the device's services leave and return,
// the device links again to radiomux's following-slave interface, and
// radiomux's descriptors and memory stay where they were after ten cycles.
TEST_F(E2ETest, DISABLED_DeviceKilledAndRestarted)
{
    int const cycles = envCount("RADIOMUX_CYCLES", 100);
    int fdsAt10 = -1;
    long rssAt10 = -1;
    int calls = 0;
    int answered = 0;
    auto call = [&](int timeoutMs) {
        ++calls;
        answered += mSystem.bus().invoke(E2ESystem::kStationBus, "requestGetCurrentStationQuality", "{}", timeoutMs)
                        .answered
                        ? 1
                        : 0;
    };
    auto const start = Clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        for (char const* name : kDeviceServices) {
            ASSERT_TRUE(mSystem.bus().waitOwner(name, true, 20000)) << name << " cycle " << cycle;
        }
        // radiomux serves the device's following-slave link again (the device is its client).
        ASSERT_TRUE(mSystem.deviceSend("followingSlave", "requestUnblockStation", "[]", 20000)) << "cycle " << cycle;
        int const before = answered;
        call(5000);
        // With the services back, the head unit's call is answered.
        EXPECT_EQ(answered, before + 1) << "cycle " << cycle;
        (void)::kill(mSystem.dabsim().pid(), SIGKILL);
        (void)mSystem.dabsim().stop();
        for (char const* name : kDeviceServices) {
            // The head unit goes on calling while the services go.
            call(200);
            ASSERT_TRUE(mSystem.bus().waitOwner(name, false, 20000)) << name << " cycle " << cycle;
        }
        ASSERT_TRUE(mSystem.dabsim().start(RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim",
                                           RADIOMUX_BINARY_DIR "/tools/broker/servicebroker"));
        ASSERT_TRUE(mSystem.radiomux().running()) << "cycle " << cycle;
        if (cycle == 10) {
            fdsAt10 = openDescriptors(mSystem.radiomux().pid());
            rssAt10 = residentKiB(mSystem.radiomux().pid());
        }
        if (cycle % 10 == 0) {
            std::printf("cycle %d: descriptors %d, resident %ld KiB\n", cycle,
                        openDescriptors(mSystem.radiomux().pid()), residentKiB(mSystem.radiomux().pid()));
            std::fflush(stdout);
        }
        mSystem.bus().clearSignals();
    }
    int const fds = openDescriptors(mSystem.radiomux().pid());
    long const rss = residentKiB(mSystem.radiomux().pid());
    figure("device_cycles", cycles);
    figure("device_ms_per_cycle", msSince(start) / cycles);
    figure("device_calls", calls);
    figure("device_calls_answered", answered);
    figure("fds_cycle10", fdsAt10);
    figure("fds_last", fds);
    figure("rss_kib_cycle10", static_cast<double>(rssAt10));
    figure("rss_kib_last", static_cast<double>(rss));
    EXPECT_TRUE(mSystem.radiomux().running());
    if (cycles >= 10) {
        EXPECT_LE(fds, fdsAt10 + 2) << descriptorTargets(mSystem.radiomux().pid());
        EXPECT_LE(rss, rssAt10 + 512);
    }
}

// The stations of dabsim's canned band the preset run tunes, by service id.
struct CannedStation {
    char const* selector;
    char const* sid;
};
CannedStation const kCanned[] = {
    {"{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49697,0]}", "49697"},
    {kRadio2, "49698"},
    {"{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49700,0]}", "49700"},
};

// radiomux killed at random moments while presets are stored, started again
// each time: the database stays whole, every slot holds a station tuned before
// a store to that slot (or the engine's empty station), the station-list file is
// always a whole list. Now and then the on/off peer's shutdown (which writes the
// list file and the status file) comes just before the kill.
TEST_F(E2ETest, DISABLED_KilledDuringPresetStores)
{
    int const stores = envCount("RADIOMUX_STORES", 1000);
    std::mt19937 random(static_cast<unsigned>(envCount("RADIOMUX_SEED", 1)));
    std::string const db = mSystem.root() + "/usr/var/qdb/dabPersistency.db";
    std::string const listFile = mSystem.root() + "/usr/var/dab/dab.pers";
    std::string const statusFile = mSystem.root() + "/dev/tuner/status/dab";
    // Per slot, the service ids tuned before some store to it.
    std::map<int, std::set<std::string>> allowed;
    std::set<std::string> tuned;
    int sent = 0;
    int kills = 0;
    int shutdowns = 0;
    int listsWhole = 0;
    auto const start = Clock::now();
    while (sent < stores) {
        ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
        ASSERT_EQ(mSystem.bus().invoke(E2ESystem::kStationBus, "requestStartTune",
                                       std::string("{\"station\":") + kRadio2 + "}").result,
                  "{\"code\":0,\"description\":\"success\"}");
        tuned.insert("49698");
        ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
        // The device's list, so that a shutdown has one to write.
        (void)mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}");
        // A burst of tunes and stores (and a shutdown that writes the list file), cut short by the kill.
        auto const killAt = Clock::now() + std::chrono::milliseconds(random() % 300);
        int burst = 0;
        while (Clock::now() < killAt && sent < stores) {
            if (random() % 4 == 0) {
                CannedStation const& s = kCanned[random() % 3];
                tuned.insert(s.sid);
                (void)mSystem.bus().invoke(E2ESystem::kStationBus, "requestStartTune",
                                           std::string("{\"station\":") + s.selector + "}", 1000);
            }
            int const slot = static_cast<int>(random() % 12);
            allowed[slot].insert(tuned.begin(), tuned.end());
            (void)mSystem.bus().invoke(E2ESystem::kStationBus, "requestStorePreset",
                                       "{\"presetID\":" + std::to_string(slot) + "}", 1000);
            if (++burst % 8 == 0) {
                (void)mSystem.bus().invokeNoReply(E2ESystem::kStationBus, "shutdown", "{}");
            }
            ++sent;
        }
        bool const peerShutdown = random() % 10 == 0;
        if (peerShutdown) {
            // The car switching off: the on/off peer calls the method radiomux registered.
            std::string const answer = mSystem.peers().command("shutdown 5000");
            EXPECT_NE(answer.find("ok {\"save:\":\"success\"}"), std::string::npos) << answer;
            ++shutdowns;
        }
        (void)mSystem.radiomux().kill();
        ++kills;
        EXPECT_EQ(DBusDaemon::run({"sqlite3", db, "PRAGMA integrity_check;"}).out, "ok\n") << "after kill " << kills;
        std::string const rows = DBusDaemon::run({"sqlite3", db, "SELECT ID, Value FROM PresetsTable;"}).out;
        std::istringstream lines(rows);
        for (std::string row; std::getline(lines, row);) {
            long const id = std::atol(row.c_str());
            size_t const at = row.find("\"sid\":");
            std::string const sid = at == std::string::npos ? "" : row.substr(at + 6, row.find_first_of(",}", at) - at - 6);
            // Driver 0's slots only; each empty, the engine's empty station, or a station tuned before a store to it.
            EXPECT_EQ(id >> 16, 0) << row;
            EXPECT_TRUE(sid == "0" || allowed[static_cast<int>(id & 0xFFFF)].count(sid) == 1)
                << row << " after kill " << kills;
        }
        std::string const list = readFile(listFile);
        if (!list.empty()) {
            EXPECT_EQ(list.rfind("{\"", 0), 0u) << list.substr(0, 80);
            EXPECT_EQ(list.back(), '}') << "list file cut after kill " << kills;
            ++listsWhole;
        }
        if (peerShutdown) {
            EXPECT_EQ(readFile(statusFile), "save") << "after kill " << kills;
            EXPECT_EQ(list.rfind("{\"stations\":[", 0), 0u) << "after a shutdown and kill " << kills;
        }
        mSystem.bus().clearSignals();
        ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    }
    figure("preset_stores", sent);
    figure("radiomux_kills", kills);
    figure("onoff_shutdowns_before_kill", shutdowns);
    figure("integrity_checks_ok", kills);
    figure("list_file_whole", listsWhole);
    figure("preset_seconds", msSince(start) / 1000);
}

// Figures: start-up until the station service is on the bus, a tune from the
// head unit until the device has it against a plain bus round trip, and the
// resident memory with a 200-station list loaded.
class E2EFiguresTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }
};

TEST_F(E2EFiguresTest, DISABLED_StartUpTuneAndMemory)
{
    auto const start = Clock::now();
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationService());
    figure("startup_to_station_service_ms", msSince(start));

    // One plain round trip through the same daemon, then tunes until the device has them.
    int const rounds = envCount("RADIOMUX_ROUNDS", 50);
    double plain = 0;
    double tune = 0;
    for (int i = 0; i < rounds; ++i) {
        auto const t0 = Clock::now();
        (void)mSystem.bus().hasOwner("org.freedesktop.DBus");
        plain += msSince(t0);
        mSystem.dabsim().clearReceived();
        (void)mSystem.deviceReceived("station", "requestStartTune");
        mSystem.dabsim().clearReceived();
        auto const t1 = Clock::now();
        // Two stations in turn, so that each request is a change.
        char const* const sid = i % 2 == 0 ? "49697" : "49698";
        (void)mSystem.bus().invokeNoReply(E2ESystem::kStationBus, "requestStartTune",
                                          std::string("{\"station\":{\"deviceType\":16128,\"frequency\":225648,"
                                                      "\"id\":[3457482977,") + sid + ",0]}}");
        ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", sid)) << i;
        tune += msSince(t1);
    }
    figure("plain_round_trip_ms", plain / rounds);
    figure("tune_to_device_ms", tune / rounds);
    figure("tune_over_round_trip", tune / plain);

    // 200 stations in 20 ensembles of 10.
    std::ostringstream band;
    band << "{\"ensembles\":[";
    for (int e = 0; e < 20; ++e) {
        band << (e ? "," : "") << "{\"id\":" << 1000 + e << ",\"ecc\":225,\"frequency\":" << 174928 + e * 1712
             << ",\"label\":\"Ensemble " << e << "\",\"services\":[";
        for (int s = 0; s < 10; ++s) {
            band << (s ? "," : "") << "{\"sid\":" << 40000 + e * 10 + s << ",\"label\":\"Station " << e * 10 + s
                 << "\",\"short\":\"St" << e * 10 + s << "\",\"genre\":10,\"genre2\":0}";
        }
        band << "]}";
    }
    band << "]}";
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"stations\",\"band\":" + band.str() + "}"));
    // The new band reaches the engine at its next list update (asked until it has come).
    bool loaded = false;
    for (int i = 0; i < 20 && !loaded; ++i) {
        (void)mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}");
        loaded = mSystem.bus().waitSignal("informationStationList", "Station 199", 1000);
    }
    ASSERT_TRUE(loaded);
    figure("rss_kib_200_stations", static_cast<double>(residentKiB(mSystem.radiomux().pid())));
}
