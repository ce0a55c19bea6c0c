// The system logger: one line per call, to syslog(3) and, for tests and
// developer runs, to the file named by VQ_SLOG_FILE.
#pragma once

#include <cstdarg>

namespace qnx {

// Writes one line with the given code and severity (1 critical, 2 error,
// 3 warning, 4 notice, 5 info). Returns 0, or -1 with errno set when the
// line could not be written. Uses no heap of its own.
int slogf(int code, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vslogf(int code, int severity, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

} // namespace qnx
