// What the broker-restart tests and their long run share: the device's
// services, the broker's book-keeping in counts, the requests that show the
// device answers, and a process's CPU time.
#pragma once

#include "tests/e2e/E2EFixture.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace brokerrestart {

char const* const kDeviceServices[] = {testsupport::E2ESystem::kStationBus, testsupport::E2ESystem::kTunerControlBus,
                                       testsupport::E2ESystem::kFollowingMasterBus,
                                       testsupport::E2ESystem::kAnnouncementBus};

// How long the device's services may take to leave or return (ms).
constexpr int kBackBoundMs = 5000;

inline std::string brokerExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/broker/servicebroker";
}

inline std::string dabsimExecutable()
{
    return RADIOMUX_BINARY_DIR "/tools/dabsim/dabsim";
}

// The broker's entries by kind.
struct BrokerBook {
    int registrations = -1;
    int attachments = -1;
    int notifications = -1;
    bool operator==(BrokerBook const& o) const
    {
        return registrations == o.registrations && attachments == o.attachments && notifications == o.notifications;
    }
};

inline BrokerBook brokerBook(testsupport::BrokerProcess const& broker)
{
    return {broker.count("registration"), broker.count("attachment"), broker.count("notification")};
}

// Every device service has an owner (present) or none, within timeoutMs.
inline bool servicesOnBus(testsupport::E2ESystem& system, bool present, int timeoutMs)
{
    for (char const* name : kDeviceServices) {
        if (!system.bus().waitOwner(name, present, timeoutMs)) {
            return false;
        }
    }
    return true;
}

// Requests the tuner-control service parks until the device answers.
inline bool deviceAnswers(testsupport::E2ESystem& system)
{
    using testsupport::E2ESystem;
    return system.bus().invoke(E2ESystem::kTunerControlBus, "requestGetFirmwareVersions", "{}").answered &&
           system.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered;
}

// The same once the tuner-control service is on the bus, at most timeoutMs per request:
// right after the broker's restart radiomux may hear that the old device went only
// after it linked to the new one, and the services leave and come back once more.
inline bool deviceAnswersOnceOnBus(testsupport::E2ESystem& system, int timeoutMs)
{
    using testsupport::E2ESystem;
    for (char const* method : {"requestGetFirmwareVersions", "requestGetPoolVersion"}) {
        testsupport::HeadUnitClient::Answer answer;
        (void)testsupport::eventually(
            [&] {
                answer = system.bus().invoke(E2ESystem::kTunerControlBus, method, "{}");
                return answer.errorName != "org.freedesktop.DBus.Error.ServiceUnknown";
            },
            timeoutMs, 10);
        if (!answer.answered) {
            return false;
        }
    }
    return true;
}

// User plus system CPU time of pid in seconds, -1 when unreadable.
inline double cpuSeconds(pid_t pid)
{
    return testsupport::processCpuSeconds(pid);
}

} // namespace brokerrestart
