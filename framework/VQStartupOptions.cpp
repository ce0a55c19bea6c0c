/*
 * Finds the memory-trace level in the process arguments. readLevel splits /proc/self/cmdline at
 * its NUL bytes, scanMemoryTraceLevel does the same for a buffer in memory, and both pass complete
 * arguments to applyArgument, which changes the level only for a valid option. getMemoryTraceLevel
 * keeps the first reading for the life of the process.
 */
#include "framework/VQStartupOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace VQStartupOptions {

namespace {

constexpr char kMemtrace[] = "--memtrace=";
constexpr size_t kMemtraceLen = sizeof(kMemtrace) - 1;

void applyArgument(const char* arg, unsigned int& level)
{
    if (std::strncmp(arg, kMemtrace, kMemtraceLen) != 0) {
        return;
    }
    unsigned int value = 0;
    // "--memtrace=1" sets 1; "--memtrace=7" or a value without digits leaves the level from
    // earlier arguments.
    if (std::sscanf(arg + kMemtraceLen, "%u", &value) == 1 && value <= 1) {
        level = value;
    }
}

// Reads the process arguments with a stack buffer only: this runs during
// static initialisation, possibly from the first allocation.
unsigned int readLevel()
{
    unsigned int level = 0;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return level;
    }
    char arg[256]; // one argument; longer ones cannot be a memtrace option worth reading
    // used and arg outlive a chunk, so an argument split between two reads is joined.
    size_t used = 0;
    bool overlong = false;
    char chunk[512];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = chunk[i];
            if (c == '\0') {
                if (!overlong) {
                    arg[used] = '\0';
                    applyArgument(arg, level);
                }
                // An overlong argument is skipped up to its NUL, then collection starts afresh.
                used = 0;
                overlong = false;
            } else if (used + 1 < sizeof(arg)) {
                arg[used++] = c;
            } else {
                overlong = true;
            }
        }
    }
    ::close(fd);
    return level;
}

} // namespace

unsigned int scanMemoryTraceLevel(const char* args, size_t length)
{
    unsigned int level = 0;
    if (args == nullptr) {
        return level;
    }
    size_t pos = 0;
    while (pos < length) {
        const char* arg = args + pos;
        size_t n = strnlen(arg, length - pos);
        if (pos + n < length) { // only NUL-terminated arguments are read
            applyArgument(arg, level);
        }
        // Steps over the NUL as well: an argument of 1 character followed by one of 12 moves pos
        // from 0 to 2 to 15.
        pos += n + 1;
    }
    return level;
}

unsigned int getMemoryTraceLevel()
{
    static const unsigned int level = readLevel();
    return level;
}

} // namespace VQStartupOptions
