// What a thread of this process is doing as the kernel sees it, for tests that
// hold one thread and must know that another one has come to wait.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// True while the thread sleeps in the kernel (state S or D): it waits for a
// lock, a condition, a join, a reply or a timer. False when it runs or is gone.
inline bool threadSleeps(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    std::string const stat = text.str();
    // "tid (name) state ...": the name may hold spaces and parentheses.
    std::string::size_type const close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    char const state = stat[close + 2];
    return state == 'S' || state == 'D';
}

} // namespace testsupport
