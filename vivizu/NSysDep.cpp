#include "vivizu/NSysDep.h"

#include "platform/Slog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NSysDep {

namespace {

constexpr int kSlogCode = 10000;
constexpr int kMaxAddress = 1024;
constexpr char const* kAssignment = "DBUS_SESSION_BUS_ADDRESS='";

// Opens a file named by the environment without waiting on it (a FIFO there
// would hold the caller) and keeps it only when it is a plain file; the
// descriptor blocks again afterwards. -1 otherwise.
int openPlainFile(char const* path, int flags, mode_t mode)
{
    int const fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int const status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status == -1 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool VIVIZU_startupNetworkStack()
{
    return true;
}

bool VIVIZU_shutdownNetworkStack()
{
    return true;
}

void VIVIZU_slog(VIVIZU_tSlogSeverity severity, char const* format, ...)
{
    // The process's one way to the system logger, which never waits on it.
    va_list args;
    va_start(args, format);
    (void)qnx::vslogf(kSlogCode, severity, format, args);
    va_end(args);
}

unsigned int VIVIZU_getProcId()
{
    return static_cast<unsigned int>(::getpid());
}

void VIVIZU_sayWithoutWaiting(char const* text, size_t size)
{
    struct stat st {};
    if (text == nullptr || ::fstat(STDOUT_FILENO, &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // Through the shared description: a description of its own would append where
        // standard output's next line then overwrites it.
        (void)!::write(STDOUT_FILENO, text, size);
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        // A socket cannot be opened by its path.
        (void)!::send(STDOUT_FILENO, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    int const fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, text, size);
        (void)::close(fd);
    }
}

bool VIVIZU_parseAddressFile(char const* text, std::string& address)
{
    size_t const prefix = std::strlen(kAssignment);
    if (text == nullptr || std::strncmp(text, kAssignment, prefix) != 0) {
        return false;
    }
    // The value is the run of non-white-space bytes after the opening quote,
    // as a "%1024s" conversion would take it (leading white space skipped).
    char const* p = text + prefix;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    size_t n = 0;
    while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n])) && n < kMaxAddress) {
        ++n;
    }
    if (n == 0 || n >= static_cast<size_t>(kMaxAddress) || n <= 2) {
        return false;
    }
    std::string value(p, n);
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "';") == 0) {
        value.resize(value.size() - 2);
    }
    address = value;
    return true;
}

void VIVIZU_setEnvironmentVariable()
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
        return;
    }
    char const* const path = std::getenv("DBUS_SCRIPT_FILE_NAME");
    if (path == nullptr) {
        return;
    }
    int const fd = openPlainFile(path, O_RDONLY, 0);
    FILE* const file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // Enough for the assignment, the largest accepted value and the surrounding bytes.
    char buffer[2 * kMaxAddress + 64];
    size_t const got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    buffer[got] = '\0';
    std::string address;
    if (VIVIZU_parseAddressFile(buffer, address)) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 0);
    }
}

void VIVIZU_sleep(unsigned int msec)
{
    timespec request{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    timespec rest{};
    while (nanosleep(&request, &rest) != 0 && errno == EINTR) {
        request = rest;
    }
}

uint64_t VIVIZU_getSystemTime()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::string VIVIZU_getenv(char const* name)
{
    if (name == nullptr) {
        return std::string();
    }
    char const* const value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

int VIVIZU_poll(std::vector<VIVIZU_tPollFd>& fds, int timeoutMsec)
{
    // The loop polls a handful of descriptors in every pass: no allocation for those.
    constexpr size_t kOnStack = 16;
    pollfd onStack[kOnStack];
    std::vector<pollfd> onHeap;
    pollfd* list = onStack;
    if (fds.size() > kOnStack) {
        onHeap.resize(fds.size());
        list = onHeap.data();
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        unsigned int const wanted = fds[i].events;
        short events = 0;
        if ((wanted & VIVIZU_WATCH_READABLE) != 0)
            events |= POLLIN;
        if ((wanted & VIVIZU_WATCH_WRITABLE) != 0)
            events |= POLLOUT;
        if ((wanted & VIVIZU_WATCH_HANGUP) != 0)
            events |= POLLHUP;
        if ((wanted & VIVIZU_WATCH_ERROR) != 0)
            events |= POLLERR;
        list[i] = pollfd{fds[i].fd, events, 0};
    }
    int const result = ::poll(list, fds.size(), timeoutMsec < 0 ? -1 : timeoutMsec);
    if (result > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            uint16_t flags = 0;
            short const r = list[i].revents;
            if ((r & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) != 0)
                flags |= VIVIZU_WATCH_READABLE;
            if ((r & POLLOUT) != 0)
                flags |= VIVIZU_WATCH_WRITABLE;
            if ((r & POLLHUP) != 0)
                flags |= VIVIZU_WATCH_HANGUP;
            if ((r & POLLERR) != 0)
                flags |= VIVIZU_WATCH_ERROR;
            fds[i].revents = flags;
        }
    }
    return result;
}

} // namespace NSysDep
