/*
 * Wraps errno, thread and process ids, formatting, sleeping and clocks of the system. Times are
 * unsigned nanoseconds in which 0 stands for a failed reading; getMonotonicTime builds on
 * getClockValue, and calculateKernelTimeout on getMonotonicTime. vsnprintf reports the length it
 * stored, not the length the full text would have needed.
 */
#include "framework/VQOperatingSystem.h"

#include "framework/CVQAsserter.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace VQOperatingSystem {

int getLastError()
{
    return errno;
}

void setLastError(int error)
{
    errno = error;
}

int getCurrentTID()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

int getCurrentPID()
{
    return static_cast<int>(::getpid());
}

int vsnprintf(char* buf, unsigned int size, const char* fmt, va_list args)
{
    if (size == 0) {
        return 0;
    }
    if (buf == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    buf[0] = '\0';
    if (fmt == nullptr) {
        return -1;
    }
    int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    // A 12-character text in a buffer of 8 gives n = 12 and returns 7, the characters stored.
    if (static_cast<unsigned int>(n) >= size) {
        return static_cast<int>(size - 1);
    }
    return n;
}

void sleepMs(unsigned int ms)
{
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into rest, so each retry sleeps only the remainder.
    while ((rest.tv_sec > 0 || rest.tv_nsec > 0) && ::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

unsigned long long getClockValue(int clockId)
{
    // The framework's id 2 is mapped by hand because CLOCK_MONOTONIC has another value on Linux;
    // other ids pass unchanged.
    clockid_t id = clockId == kClockMonotonic ? CLOCK_MONOTONIC : static_cast<clockid_t>(clockId);
    timespec ts{};
    if (::clock_gettime(id, &ts) != 0) {
        return 0;
    }
    unsigned long long ns =
        static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
    return ns == 0 ? 1 : ns;
}

unsigned long long getMonotonicTime(unsigned long long* time)
{
    int saved = errno;
    unsigned long long now = getClockValue(kClockMonotonic);
    if (now == 0) {
        doCheapAssert(__LINE__, __FILE__);
    }
    if (time != nullptr) {
        *time = now;
    }
    errno = saved;
    return now;
}

unsigned long long calculateKernelTimeout(int ms)
{
    if (ms < 0) {
        return ~0ULL;
    }
    // Widened before multiplying: 5000 ms gives 5000000000 ns, more than 32 bits hold.
    return getMonotonicTime() + static_cast<unsigned long long>(ms) * 1000000ULL;
}

} // namespace VQOperatingSystem
