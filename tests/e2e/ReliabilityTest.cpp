// Long runs of the whole system, run by scripts/reliability (not part of the
// normal test run): the device killed and restarted over and over, radiomux
// killed while presets are stored (the malformed requests are in
// ReliabilityMalformedTest.cpp). Counts come from the environment; each run
// prints its figures as "figure NAME VALUE" lines.
#include "tests/e2e/E2EFixture.h"
#include "tests/e2e/ReliabilityRuns.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::DBusDaemon;
using testsupport::E2EOptions;
using testsupport::E2ESystem;
using testsupport::HeadUnitClient;
using testsupport::readFile;

namespace {

using namespace reliability;

using Clock = std::chrono::steady_clock;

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
        answered +=
            mSystem.bus().invoke(E2ESystem::kStationBus, "requestGetCurrentStationQuality", "{}", timeoutMs).answered
                ? 1
                : 0;
    };
    // Start-up is over (every thread and link made) once the configured linking
    // switches went out, about 7 s after start: the figures compare like with like.
    ASSERT_TRUE(mSystem.waitTrace("set DAB-FM following switch", 15000)) << mSystem.traceLog();
    // The device's services on the bus and its following-slave link to radiomux
    // made again (the device is radiomux's client there).
    auto const linked = [&](int cycle) {
        for (char const* name : kDeviceServices) {
            ASSERT_TRUE(mSystem.bus().waitOwner(name, true, 20000)) << name << " cycle " << cycle;
        }
        ASSERT_TRUE(mSystem.deviceSend("followingSlave", "requestUnblockStation", "[]", 20000)) << "cycle " << cycle;
    };
    auto const start = Clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        linked(cycle);
        if (HasFatalFailure()) {
            return;
        }
        if (cycle == 10) {
            fdsAt10 = openDescriptors(mSystem.radiomux().pid());
            rssAt10 = residentKiB(mSystem.radiomux().pid());
        }
        if (cycle % 10 == 0) {
            std::printf("cycle %d: descriptors %d, resident %ld KiB\n", cycle,
                        openDescriptors(mSystem.radiomux().pid()), residentKiB(mSystem.radiomux().pid()));
            std::fflush(stdout);
        }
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
        mSystem.bus().clearSignals();
    }
    linked(cycles + 1);
    if (HasFatalFailure()) {
        return;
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
        ASSERT_EQ(mSystem.bus()
                      .invoke(E2ESystem::kStationBus, "requestStartTune", std::string("{\"station\":") + kRadio2 + "}")
                      .result,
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
                (void)mSystem.bus().send(E2ESystem::kStationBus, "shutdown", "{}", true);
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
            std::string const sid =
                at == std::string::npos ? "" : row.substr(at + 6, row.find_first_of(",}", at) - at - 6);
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
