// The system logger: one line per call, to syslog(3) and, for tests and
// developer runs, to the file named by VQ_SLOG_FILE.
#pragma once

#include <cstdarg>

namespace qnx {

// Severities as the system logger knows them; 1..5 map to critical..info.
enum SlogSeverity {
    SLOG_CRITICAL = 1,
    SLOG_ERROR = 2,
    SLOG_WARNING = 3,
    SLOG_NOTICE = 4,
    SLOG_INFO = 5,
};

// Writes one line with the given code and severity. Returns 0, or -1 with
// errno set when the line could not be written. Uses no heap of its own.
int slogf(int code, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vslogf(int code, int severity, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

} // namespace qnx
