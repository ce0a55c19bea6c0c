// The engine's own portability layer: environment, the session-bus address file,
// the millisecond clock, sleeping, the system log and poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NSysDep {

// The watch flags of D-Bus (the values of DBusWatchFlags), used throughout the loop.
enum VIVIZU_tWatchFlag : uint16_t {
    VIVIZU_WATCH_READABLE = 1,
    VIVIZU_WATCH_WRITABLE = 2,
    VIVIZU_WATCH_ERROR = 4,
    VIVIZU_WATCH_HANGUP = 8
};

// One poll entry; both flag fields hold watch flags.
struct VIVIZU_tPollFd {
    int32_t fd;
    uint16_t events;
    uint16_t revents;
};

typedef int VIVIZU_tSlogSeverity;
enum : VIVIZU_tSlogSeverity { VIVIZU_SLOG_WARNING = 3 };

bool VIVIZU_startupNetworkStack();
bool VIVIZU_shutdownNetworkStack();

// One system-log entry with the code 10000 through the platform's system logger, which never
// waits on it (also appended to $VQ_SLOG_FILE as "code severity text").
void VIVIZU_slog(VIVIZU_tSlogSeverity severity, char const* format, ...) __attribute__((format(printf, 2, 3)));

unsigned int VIVIZU_getProcId();

// Writes text to standard output only where that cannot block: a file directly, a socket
// with a send that does not wait, anything else (a pipe, a terminal) through an open file
// description of its own that does not block. The shared description is left as it is:
// its blocking mode belongs to every process that holds it. Text that does not fit now is
// dropped. Takes no lock and allocates nothing, so stdio's lock, which a thread stuck on a
// full standard output holds, cannot hold up the caller.
void VIVIZU_sayWithoutWaiting(char const* text, size_t size);

// Sets DBUS_SESSION_BUS_ADDRESS from the file named by DBUS_SCRIPT_FILE_NAME when it is unset.
void VIVIZU_setEnvironmentVariable();

// The value the address file yields, or false; split out so that it can be fed any text.
[[nodiscard]] bool VIVIZU_parseAddressFile(char const* text, std::string& address);

void VIVIZU_sleep(unsigned int msec);

// Monotonic milliseconds; 0 when the clock cannot be read.
uint64_t VIVIZU_getSystemTime();

std::string VIVIZU_getenv(char const* name);

[[nodiscard]] int VIVIZU_poll(std::vector<VIVIZU_tPollFd>& fds, int timeoutMsec);

} // namespace NSysDep
