// The kernel time-out of VQOperatingSystem: it needs the message layer's
// TimerTimeout, so it lives apart from the plain system helpers.
#include "framework/VQOperatingSystem.h"

#include "platform/QnxMsg.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

bool VQOperatingSystem::setKernelTimeout(unsigned long long deadline, int states)
{
    const uint64_t when = deadline;
    int rc;
    do {
        rc = qnx::TimerTimeout(CLOCK_MONOTONIC, static_cast<unsigned>(states) | qnx::TIMEOUT_ABSTIME, nullptr, &when,
                               nullptr);
    } while (rc == -1 && errno == EINTR);
    return rc != -1;
}
