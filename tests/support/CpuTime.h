// CPU time used so far by a process or one of this process's threads, read from
// /proc: how the tests tell a waiting thread from a spinning one.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

// User plus system time in seconds from a /proc stat file; -1 when it cannot be read
// (the process or thread is gone).
inline double cpuSecondsFromStat(std::string const& statPath)
{
    std::ifstream stat(statPath);
    std::string const text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t const close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return -1;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 13; ++n) {
        fields >> field;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    if (!fields) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double processCpuSeconds(pid_t pid)
{
    return cpuSecondsFromStat("/proc/" + std::to_string(pid) + "/stat");
}

inline double threadCpuSeconds(int tid)
{
    return cpuSecondsFromStat("/proc/self/task/" + std::to_string(tid) + "/stat");
}

} // namespace testsupport
