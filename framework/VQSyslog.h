// The system-log writer: one line per call, prefixed with the process id.
#pragma once

#include <cstdarg>

namespace VQSyslog {

// The system-logger severities as used by the framework.
enum Severity {
    Critical = 1,
    Error = 2,
    Warning = 3,
    Notice = 4,
    Info = 5,
};

// One system-log line "pid <pid>: <text>", at most 1024 characters, with the
// code (module << 20) | 10000. A null format logs nothing.
void logMsg(int module, Severity severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vlogMsg(int module, Severity severity, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

} // namespace VQSyslog
