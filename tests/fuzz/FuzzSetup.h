// Shared set-up of the fuzz targets: the platform root, system-log lines and
// any call-stack file stay inside one temporary directory per run, removed
// when the run ends however it ends. Called once by libFuzzer before the first
// input, on its main thread.
#pragma once

#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace fuzzsetup {

// The run's platform root (VQ_PLATFORM_ROOT), set up by LLVMFuzzerInitialize.
inline std::string& root()
{
    static std::string path;
    return path;
}

// libFuzzer leaves by _Exit after a crash, a time-out or the memory limit, so
// no destructor of ours runs then. A child forked here waits for the end of
// its parent (its pipe reaches end of file however the parent ends) and then
// removes the directory. It keeps no descriptor of the parent's open but the
// pipe, so nobody waiting for the run's output waits for it.
inline void removeWhenProcessEnds(const std::string& dir)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    // Everything the child needs is prepared before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    char* const argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>(dir.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != ends[0]) {
                ::close(fd);
            }
        }
        char byte;
        while (::read(ends[0], &byte, 1) != 0) {
        }
        ::execv("/bin/rm", argv);
        ::_exit(1);
    }
    ::close(ends[0]); // the write end stays open (close-on-exec) until this process ends
}

} // namespace fuzzsetup

// Included by exactly one unit of each fuzz target.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static testsupport::TempPlatformRoot root; // removed by exit() at the normal end
    fuzzsetup::root() = root.path();
    fuzzsetup::removeWhenProcessEnds(root.path());
    ::setenv("VQ_SLOG_FILE", "/dev/null", 1);
    ::setenv("VQ_ASSERTION_BACKTRACE_DIR", root.shmDir().c_str(), 1);
    ::setenv("VQ_ASSERTION_BACKTRACE_MAX", "1", 1);
    return 0;
}
