// The system logger: one line per call, to the system logger's socket as syslog(3) sends
// it and, for tests and developer runs, to the file named by VQ_SLOG_FILE. No caller
// ever waits on the logger: a line it does not take now is dropped and counted, and the
// count is logged once it takes lines again.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace qnx {

// Writes one line with the given code and severity (1 critical, 2 error,
// 3 warning, 4 notice, 5 info). Returns 0, or -1 with errno set when the
// line could not be written to the VQ_SLOG_FILE capture. Uses no heap of its own.
int slogf(int code, int severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vslogf(int code, int severity, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// The system-log line of a severity as syslog(3) forms it: "<priority>time tag: text",
// in at most size - 1 bytes and NUL-terminated; its length.
size_t formatSystemLogLine(char* buffer, size_t size, int severity, const char* text);

// A socket to the system logger as syslog(3) finds it (a datagram logger, else a stream
// one), made without waiting and never waiting on a send; *stream tells which. -1 with
// errno when there is none or it takes no connection now.
int openSystemLogger(bool* stream);

// Sends one formed line on such a socket without waiting (a stream logger gets the line's
// terminating NUL too, as syslog(3) parts lines for it): the bytes taken, or -1 with errno.
long sendSystemLogLine(int fd, bool stream, const char* line, size_t size);

} // namespace qnx
