#include "platform/Slog.h"
#include "platform/FileOpen.h"
#include "platform/QnxIoWait.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace qnx {

namespace {

constexpr size_t kMaxLine = 2048;

int syslogPriority(int severity)
{
    static const int kPriorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
    return severity >= 1 && severity <= 5 ? kPriorities[severity - 1] : LOG_INFO;
}

size_t heldSize(int printed, size_t capacity)
{
    return printed <= 0 || capacity == 0 ? 0 : std::min(static_cast<size_t>(printed), capacity - 1);
}

// The process's link to the system logger. syslog(3) sends on a blocking socket: a logger
// that stops reading (a stalled or restarting journal) would stop every thread that logs.
// Here nothing waits: the lock is held only while bytes are handed to the kernel.
class SystemLogger {
public:
    void send(int severity, char const* text)
    {
        char line[kMaxLine];
        size_t const size = formatSystemLogLine(line, sizeof line, severity, text);
        std::lock_guard<std::mutex> lock(mLock);
        if (sendKept() && (mDropped == 0 || sayDropped()) && deliver(line, size)) {
            return;
        }
        ++mDropped;
    }

private:
    bool sayDropped()
    {
        char text[96];
        (void)std::snprintf(text, sizeof text, "%lu line(s) dropped while the system logger took none", mDropped);
        char line[kMaxLine];
        if (!deliver(line, formatSystemLogLine(line, sizeof line, 3, text))) {
            return false;
        }
        mDropped = 0;
        return true;
    }

    // True when the logger took the line, or its beginning with the rest kept to go first.
    bool deliver(char const* line, size_t size)
    {
        // A second try on a fresh socket: the logger may have been started again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (mFd < 0 && (mFd = openSystemLogger(&mStream)) < 0) {
                return false;
            }
            long const sent = sendSystemLogLine(mFd, mStream, line, size);
            size_t const wire = size + (mStream ? 1 : 0);
            if (sent >= 0) {
                if (static_cast<size_t>(sent) < wire) {
                    mKeptSize = wire - static_cast<size_t>(sent);
                    std::memcpy(mKept, line + sent, mKeptSize);
                }
                return true;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                return false;
            }
            close();
        }
        return false;
    }

    // The rest of a line a stream logger took in part.
    bool sendKept()
    {
        if (mKeptSize == 0) {
            return true;
        }
        ssize_t sent;
        do {
            sent = ::send(mFd, mKept, mKeptSize, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // That logger has gone; a new one starts at a line of its own.
            close();
            return true;
        }
        if (sent > 0) {
            mKeptSize -= static_cast<size_t>(sent);
            std::memmove(mKept, mKept + sent, mKeptSize);
        }
        return mKeptSize == 0;
    }

    void close()
    {
        if (mFd >= 0) {
            (void)::close(mFd);
        }
        mFd = -1;
        mKeptSize = 0;
    }

    std::mutex mLock;
    int mFd = -1;
    bool mStream = false;
    unsigned long mDropped = 0;
    char mKept[kMaxLine + 1];
    size_t mKeptSize = 0;
};

// Never destroyed: a thread may log while the process ends.
SystemLogger& systemLogger()
{
    alignas(SystemLogger) static unsigned char storage[sizeof(SystemLogger)];
    static SystemLogger* const logger = new (storage) SystemLogger();
    return *logger;
}

// Appends "code severity text\n" with a single write on an O_APPEND
// descriptor, so lines of concurrent writers (threads or processes) never
// interleave. Embedded line breaks become blanks to keep one line per call.
int appendLine(const char* path, int code, int severity, const char* text)
{
    char line[kMaxLine];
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

size_t formatSystemLogLine(char* buffer, size_t size, int severity, const char* text)
{
    time_t const now = ::time(nullptr);
    tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr) {
        (void)std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
    }
    return heldSize(std::snprintf(buffer, size, "<%d>%s %s: %s", LOG_USER | syslogPriority(severity), stamp,
                                  program_invocation_short_name, text == nullptr ? "" : text),
                    size);
}

int openSystemLogger(bool* stream)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (void)std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
    for (int const type : {SOCK_DGRAM, SOCK_STREAM}) {
        int const fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
            if (stream != nullptr) {
                *stream = type == SOCK_STREAM;
            }
            return fd;
        }
        int const err = errno;
        (void)::close(fd);
        errno = err;
        // A stream logger refuses a datagram socket so; anything else ends the search.
        if (err != EPROTOTYPE) {
            return -1;
        }
    }
    return -1;
}

long sendSystemLogLine(int fd, bool stream, const char* line, size_t size)
{
    ssize_t sent;
    do {
        sent = ::send(fd, line, size + (stream ? 1 : 0), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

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
    systemLogger().send(severity, text);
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
