// What a thread of this process is doing as the kernel sees it, for tests that
// hold one thread and must know that another one has come to wait.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Reads a task's stat file ("tid (name) state ..."; the name may hold spaces and
// parentheses): its name, parentheses included, and its state. False when the task is gone.
inline bool readTaskStat(std::string const& path, std::string& name, char& state)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string const stat = text.str();
    std::string::size_type const open = stat.find('(');
    std::string::size_type const close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return false;
    name = stat.substr(open, close + 1 - open);
    state = stat[close + 2];
    return true;
}

// True while the thread sleeps in the kernel (state S or D): it waits for a
// lock, a condition, a join, a reply or a timer. False when it runs or is gone.
inline bool threadSleeps(int tid)
{
    std::string name;
    char state = 0;
    return readTaskStat("/proc/self/task/" + std::to_string(tid) + "/stat", name, state) &&
           (state == 'S' || state == 'D');
}

} // namespace testsupport
