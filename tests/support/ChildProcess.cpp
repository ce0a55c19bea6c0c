/*
 * Forks a child that runs the given body and trades long values with it over two pipes. The parent
 * waits for its end through a pid descriptor, and mStatus stays negative until the child has been
 * reaped, which kill(), wait() and the destructor go by.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool ChildProcess::Link::put(long value)
{
    return ::write(mWrite, &value, sizeof(value)) == ssize_t(sizeof(value));
}

bool ChildProcess::Link::get(long& value, int timeoutMs)
{
    pollfd p{mRead, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // A closed pipe also wakes poll; read then returns 0 and the result is false.
    return n > 0 && ::read(mRead, &value, sizeof(value)) == ssize_t(sizeof(value));
}

ChildProcess::ChildProcess(const std::function<int(Link&)>& body)
{
    // A peer that ended must not end the test through its closed pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2];
    int toParent[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
        return;
    mPid = ::fork();
    // Each side closes the ends it does not use, or a reader would never see EOF.
    if (mPid == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        Link link;
        link.mRead = toChild[0];
        link.mWrite = toParent[1];
        ::_exit(body(link));
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    mLink.mRead = toParent[0];
    mLink.mWrite = toChild[1];
    if (mPid > 0)
        mPidFd = int(::syscall(SYS_pidfd_open, mPid, 0));
}

ChildProcess::~ChildProcess()
{
    if (mPid > 0 && mStatus < 0) {
        kill();
        wait(-1);
    }
    for (int fd : {mLink.mRead, mLink.mWrite, mPidFd})
        if (fd >= 0)
            ::close(fd);
}

int ChildProcess::wait(int timeoutMs)
{
    if (mStatus >= 0 || mPid <= 0)
        return mStatus;
    // The pid descriptor becomes readable when the child ends, which gives waitpid the time limit
    // it lacks.
    pollfd p{mPidFd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    int status = 0;
    if (::waitpid(mPid, &status, 0) != mPid)
        return -1;
    // A child ended by SIGKILL (9) gives 137.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return mStatus;
}

void ChildProcess::kill()
{
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (mPid > 0 && mStatus < 0)
        ::kill(mPid, SIGKILL);
}

} // namespace testsupport
