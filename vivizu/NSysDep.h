// The engine's own portability layer: environment, the session-bus address file,
// the millisecond clock, sleeping, the system log and poll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NSysDep {

// One poll entry; both flag fields hold D-Bus watch flags (1 readable, 2 writable, 4 error, 8 hang-up).
struct VIVIZU_tPollFd
{
    int32_t fd;
    uint16_t events;
    uint16_t revents;
};

typedef int VIVIZU_tSlogSeverity;
enum : VIVIZU_tSlogSeverity
{
    VIVIZU_SLOG_WARNING = 3
};

bool VIVIZU_startupNetworkStack();
bool VIVIZU_shutdownNetworkStack();

// One system-log entry with the code 10000 (also appended to $VQ_SLOG_FILE as "code severity text").
void VIVIZU_slog(VIVIZU_tSlogSeverity severity, char const* format, ...) __attribute__((format(printf, 2, 3)));

unsigned int VIVIZU_getProcId();

// Sets DBUS_SESSION_BUS_ADDRESS from the file named by DBUS_SCRIPT_FILE_NAME when it is unset.
void VIVIZU_setEnvironmentVariable();

// The value the address file yields, or false; split out so that it can be fed any text.
bool VIVIZU_parseAddressFile(char const* text, std::string& address);

void VIVIZU_sleep(unsigned int msec);

// Monotonic milliseconds; 0 when the clock cannot be read.
uint64_t VIVIZU_getSystemTime();

std::string VIVIZU_getenv(char const* name);

int VIVIZU_poll(std::vector<VIVIZU_tPollFd>& fds, int timeoutMsec);

} // namespace NSysDep

