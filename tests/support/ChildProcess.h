// A forked peer process for two-process tests, with a pipe in each direction
// to pass small numbers (ids, go-ahead signals) between parent and child.
#pragma once

#include <functional>
#include <sys/types.h>

namespace testsupport {

class ChildProcess {
public:
    // The two ends the child's body uses.
    class Link {
    public:
        bool put(long value);
        // Waits at most timeoutMs for the next value; false on time-out or EOF.
        bool get(long& value, int timeoutMs = 10000);

    private:
        friend class ChildProcess;
        int mRead = -1;
        int mWrite = -1;
    };

    // Forks; the child runs body and ends with _exit(its result).
    explicit ChildProcess(const std::function<int(Link&)>& body);
    // Kills a child that is still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }
    Link& link() { return mLink; }
    // Waits at most timeoutMs for the child's end: its exit status, 128 + the
    // signal that ended it, or -1 when it is still running.
    int wait(int timeoutMs = 10000);
    void kill();

private:
    pid_t mPid = -1;
    int mPidFd = -1;
    int mStatus = -1;
    Link mLink;
};

} // namespace testsupport
