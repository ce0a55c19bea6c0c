// The device killed and started again a dozen times while the head unit keeps
// calling: each time radiomux gives back what the lost device held, so its
// descriptors and threads after the last cycle are those after the third.
#include "tests/e2e/E2EFixture.h"

#include <csignal>
#include <dirent.h>
#include <map>
#include <string>
#include <unistd.h>

using testsupport::E2ESystem;

namespace {

char const* const kDeviceServices[] = {E2ESystem::kStationBus, E2ESystem::kTunerControlBus,
                                       E2ESystem::kFollowingMasterBus, E2ESystem::kAnnouncementBus};

// The entries of a /proc directory of pid (fd, task), by name.
std::map<std::string, std::string> procEntries(pid_t pid, char const* what)
{
    std::string const dir = "/proc/" + std::to_string(pid) + "/" + what;
    std::map<std::string, std::string> entries;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return entries;
    }
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        char target[256] = {};
        (void)::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        entries[e->d_name] = target;
    }
    ::closedir(d);
    return entries;
}

// What is open now and was not (or pointed elsewhere) in the reference.
std::string gained(std::map<std::string, std::string> const& reference, std::map<std::string, std::string> const& now)
{
    std::string text;
    for (auto const& entry : now) {
        auto const it = reference.find(entry.first);
        if (it == reference.end() || it->second != entry.second) {
            text += entry.first + " -> " + entry.second + "\n";
        }
    }
    return text;
}

struct Usage {
    size_t descriptors = 0;
    size_t threads = 0;
};

Usage usageOf(pid_t pid)
{
    return {procEntries(pid, "fd").size(), procEntries(pid, "task").size()};
}

class DeviceRestartTest : public E2ETest {
protected:
    // One cycle: the device's services are on the bus and a call is answered;
    // the device is killed, its services leave while the head unit calls on;
    // the device starts again and its services return.
    void cycle(int n)
    {
        for (char const* name : kDeviceServices) {
            ASSERT_TRUE(mSystem.bus().waitOwner(name, true, 20000)) << name << " cycle " << n;
        }
        EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kStationBus, "requestGetCurrentStationQuality", "{}").answered);
        (void)::kill(mSystem.dabsim().pid(), SIGKILL);
        (void)mSystem.dabsim().stop();
        for (char const* name : kDeviceServices) {
            (void)mSystem.bus().invoke(E2ESystem::kStationBus, "requestGetCurrentStationQuality", "{}", 200);
            ASSERT_TRUE(mSystem.bus().waitOwner(name, false, 20000)) << name << " cycle " << n;
        }
        ASSERT_TRUE(mSystem.dabsim().start(RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim",
                                           RADIOMUX_BINARY_DIR "/tools/broker/servicebroker"));
        for (char const* name : kDeviceServices) {
            ASSERT_TRUE(mSystem.bus().waitOwner(name, true, 20000)) << name << " cycle " << n;
        }
        // The two client links of the device (following slave, audio control)
        // are made once it is up again: a call through the audio-control stub shows them in place.
        ASSERT_TRUE(mSystem.deviceSend("audioControl", "requestSwitchAudioSource", "[0]")) << "cycle " << n;
        // The device connects back to radiomux's DAB service thread while each interface links,
        // and that thread's receiver takes the connections a moment later, together with the next
        // message that comes. The device's answer to a request made now, every link being up, is
        // such a message: once it is in, none of the device's connections is still waiting, and
        // the usage is the settled one.
        ASSERT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}", 20000).answered)
            << "cycle " << n;
        mSystem.bus().clearSignals();
    }
};

} // namespace

TEST_F(DeviceRestartTest, DescriptorsAndThreadsStayAcrossDeviceRestarts)
{
    constexpr int kReferenceCycle = 3;
    constexpr int kCycles = 12;
    pid_t const pid = mSystem.radiomux().pid();
    // Start-up is over once the configured linking switches went out (about 7 s).
    ASSERT_TRUE(mSystem.waitTrace("set DAB-FM following switch", 15000)) << mSystem.traceLog();
    std::map<std::string, std::string> referenceFds;
    Usage reference;
    for (int n = 1; n <= kCycles; ++n) {
        cycle(n);
        if (HasFatalFailure()) {
            return;
        }
        if (n == kReferenceCycle) {
            reference = usageOf(pid);
            referenceFds = procEntries(pid, "fd");
        }
    }
    Usage const last = usageOf(pid);
    EXPECT_EQ(last.descriptors, reference.descriptors) << gained(referenceFds, procEntries(pid, "fd"));
    EXPECT_EQ(last.threads, reference.threads);
    EXPECT_TRUE(mSystem.radiomux().running());
}
