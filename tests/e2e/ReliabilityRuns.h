// What the long runs of the whole system share: counts from the environment,
// their "figure NAME VALUE" lines, and what they read of radiomux in /proc.
#pragma once

#include "tests/support/TempPlatformRoot.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace reliability {

// The count named by an environment variable, or fallback when unset or not positive.
inline int envCount(char const* name, int fallback)
{
    char const* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// One figure for scripts/reliability to collect.
inline void figure(std::string const& name, double value)
{
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

inline int openDescriptors(pid_t pid)
{
    int n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = ::readdir(dir)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return n;
}

inline long residentKiB(pid_t pid)
{
    std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The peak of the resident set since the start or the last resetResidentPeak.
inline long residentPeakKiB(pid_t pid)
{
    std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Starts the peak of the resident set anew at the resident set of now (Linux's
// clear_refs "5"), so a later peak is that of what happened since.
inline bool resetResidentPeak(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool const written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

} // namespace reliability
