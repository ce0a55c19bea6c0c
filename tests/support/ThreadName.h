// The kernel's name of a thread of this process, for tests of which thread ran
// what. Header only; no state.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// The name the kernel keeps for a thread of this process ("" when gone).
inline std::string threadName(int tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace testsupport
