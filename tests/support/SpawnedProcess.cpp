/*
 * Starts a child with posix_spawn and talks to it over pipes. spawn() sets the pid, the pidfd and
 * the parent's pipe ends together, and stop() clears them, so an instance can spawn again only
 * after stop(). readLine() moves bytes from the pipe into mPending and cuts lines from there;
 * waitForLine() repeats it under one shared deadline.
 */
#include "tests/support/SpawnedProcess.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    // The cast drops fractions: 0.9 ms left counts as 0, which readLine() takes as expired.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

namespace {

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

SpawnedProcess::~SpawnedProcess()
{
    (void)stop(5000);
}

bool SpawnedProcess::spawn(std::vector<std::string> const& argv, bool withInput)
{
    if (mPid > 0 || argv.empty()) {
        return false;
    }
    int in[2] = {-1, -1};
    int out[2];
    // Close-on-exec keeps the raw pipe ends out of the child, which is left with the dup2 copies
    // on 0 and 1. If it inherited the write end of its own input, closeInput() would never give it
    // end of file.
    if (withInput && ::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        closeFd(in[0]);
        closeFd(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withInput) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) {
        pointers.push_back(&a[0]);
    }
    pointers.push_back(nullptr);
    int const rc = ::posix_spawn(&mPid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends: an out[1] still open here would keep readLine() from
    // seeing end of file when the child exits.
    closeFd(in[0]);
    closeFd(out[1]);
    if (rc != 0) {
        mPid = -1;
        closeFd(in[1]);
        closeFd(out[0]);
        return false;
    }
    mIn = in[1];
    mOut = out[0];
    mPending.clear();
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    return true;
}

bool SpawnedProcess::readLine(std::string& line, int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered lines are served before the time is checked, so a timeout of 0 still returns a
        // complete line read earlier.
        size_t const nl = mPending.find('\n');
        if (nl != std::string::npos) {
            line = mPending.substr(0, nl);
            mPending.erase(0, nl + 1);
            return true;
        }
        int const left = msLeft(deadline);
        if (mOut < 0 || left == 0) {
            return false;
        }
        pollfd p{mOut, POLLIN, 0};
        int const rc = ::poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t const n = ::read(mOut, buf, sizeof buf);
        if (n <= 0) {
            return false; // it ended (or closed its output)
        }
        mPending.append(buf, static_cast<size_t>(n));
    }
}

bool SpawnedProcess::waitForLine(std::function<bool(std::string const&)> const& match, int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (readLine(line, msLeft(deadline))) {
        if (match(line)) {
            return true;
        }
    }
    return false;
}

bool SpawnedProcess::write(std::string const& text)
{
    size_t done = 0;
    while (done < text.size()) {
        if (mIn < 0) {
            return false;
        }
        ssize_t const n = ::write(mIn, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void SpawnedProcess::closeInput()
{
    closeFd(mIn);
}

void SpawnedProcess::closeOutput()
{
    closeFd(mOut);
    mPending.clear();
}

int SpawnedProcess::stop(int timeoutMs, int signal)
{
    if (mPid <= 0) {
        closeInput();
        closeOutput();
        return -1;
    }
    if (signal != 0) {
        (void)::kill(mPid, signal);
    }
    // A pidfd turns readable when the process ends, which lets poll bound the wait. The child is
    // reaped only by the waitpid below, after any SIGKILL, so its pid is not freed for reuse
    // before that. With no pidfd, SIGKILL follows at once.
    pollfd p{mPidFd, POLLIN, 0};
    if (mPidFd < 0 || ::poll(&p, 1, timeoutMs) <= 0) {
        (void)::kill(mPid, SIGKILL);
    }
    int status = 0;
    int result = -1;
    pid_t rc;
    while ((rc = ::waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc == mPid) {
        // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    closeFd(mPidFd);
    closeInput();
    closeOutput();
    mPid = -1;
    return result;
}

} // namespace testsupport
