/*
 * Formats a message behind a process-id prefix into a stack buffer and sends it to the system
 * logger, or notes the failure on stderr.
 */
#include "framework/VQSyslog.h"

#include "platform/Slog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace VQSyslog {

namespace {
constexpr size_t kMaxLine = 1024;
}

void vlogMsg(int module, Severity severity, const char* fmt, va_list args)
{
    if (fmt == nullptr) {
        return;
    }
    char line[kMaxLine + 1];
    int prefix = std::snprintf(line, sizeof(line), "pid %d: ", static_cast<int>(::getpid()));
    // The text follows the prefix and is cut to the space left in the buffer.
    int printed =
        prefix < 0 ? -1 : std::vsnprintf(line + prefix, sizeof(line) - static_cast<size_t>(prefix), fmt, args);
    int err = 0;
    if (printed >= 0) {
        // Passed as an argument of "%s", so percent signs in the text are not read as format
        // directives.
        if (qnx::slogf((module << 20) | 10000, severity, "%s", line) == 0) {
            return;
        }
        err = errno;
        // ENOENT drops the line silently; other errors are told on stderr.
        if (err == ENOENT) {
            return;
        }
    } else {
        err = errno;
    }
    std::fprintf(stderr, "pid: %d: cannot write to syslog: %s\n", static_cast<int>(::getpid()), std::strerror(err));
}

void logMsg(int module, Severity severity, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogMsg(module, severity, fmt, args);
    va_end(args);
}

} // namespace VQSyslog
