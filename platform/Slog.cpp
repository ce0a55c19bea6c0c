#include "platform/Slog.h"
#include "platform/FileOpen.h"
#include "platform/QnxIoWait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace qnx {

namespace {

int syslogPriority(int severity)
{
    static const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
    return severity >= 1 && severity <= 5 ? kPriorities[severity - 1] : LOG_INFO;
}

// Appends "code severity text\n" with a single write on an O_APPEND
// descriptor, so lines of concurrent writers (threads or processes) never
// interleave. Embedded line breaks become blanks to keep one line per call.
int appendLine(const char* path, int code, int severity, const char* text)
{
    char line[2048];
    int n = std::snprintf(line, sizeof(line) - 1, "%d %d %s", code, severity, text);
    if (n < 0) {
        return -1;
    }
    size_t len = static_cast<size_t>(n) < sizeof(line) - 2 ? static_cast<size_t>(n) : sizeof(line) - 2;
    for (size_t i = 0; i < len; ++i) {
        if (line[i] == '\n' || line[i] == '\r') {
            line[i] = ' ';
        }
    }
    line[len++] = '\n';
    // Opened without waiting and used only as a plain file: a FIFO placed at
    // the configured name must not hold up every thread that logs.
    const qnx::Fd fd(openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
        return -1;
    }
    const ssize_t written = ::write(fd.get(), line, len);
    const int err = errno;
    if (written != static_cast<ssize_t>(len)) {
        errno = written < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

} // namespace

int vslogf(int code, int severity, const char* fmt, va_list args)
{
    if (fmt == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char text[1536];
    if (std::vsnprintf(text, sizeof(text), fmt, args) < 0) {
        return -1;
    }
    ::syslog(syslogPriority(severity), "%s", text);
    const char* file = std::getenv("VQ_SLOG_FILE");
    if (file != nullptr && file[0] != '\0') {
        return appendLine(file, code, severity, text);
    }
    return 0;
}

int slogf(int code, int severity, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = vslogf(code, severity, fmt, args);
    va_end(args);
    return rc;
}

} // namespace qnx
