#include "tests/support/BrokerProcess.h"

#include "platform/PlatformPaths.h"
#include "platform/ResourceManager.h"
#include "tools/broker/BrokerCommands.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

// Waits for the ready line on fd within timeoutMs.
bool waitReady(int fd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string seen;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;  // it ended before it was ready
        }
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(broker::READY_LINE) != std::string::npos && seen.find('\n') != std::string::npos) {
            return true;
        }
    }
}

} // namespace

BrokerProcess::~BrokerProcess()
{
    (void)stop();
}

bool BrokerProcess::startInTempRoot(const std::string& executable)
{
    mRoot.reset(new TempPlatformRoot());
    makeDirs(mRoot->path() + "/srv");
    return start(executable, qnx::platformPath("/srv/servicebroker"));
}

bool BrokerProcess::start(const std::string& executable, const std::string& path, int timeoutMs)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {executable, "--path", path};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&mPid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        mPid = -1;
        ::close(out[0]);
        return false;
    }
    mPath = path;
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    const bool ready = waitReady(out[0], timeoutMs);
    ::close(out[0]);
    return ready;
}

int BrokerProcess::stop(int timeoutMs)
{
    if (mPid <= 0) {
        return -1;
    }
    (void)::kill(mPid, SIGTERM);
    pollfd p{mPidFd, POLLIN, 0};
    if (mPidFd < 0 || ::poll(&p, 1, timeoutMs) <= 0) {
        (void)::kill(mPid, SIGKILL);
    }
    int status = 0;
    int result = -1;
    if (::waitpid(mPid, &status, 0) == mPid) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    if (mPidFd >= 0) {
        ::close(mPidFd);
    }
    mPidFd = -1;
    mPid = -1;
    return result;
}

std::string BrokerProcess::state() const
{
    const int fd = qnx::open(mPath.c_str(), O_WRONLY);
    if (fd == -1) {
        return std::string();
    }
    std::vector<char> text(1u << 16, 0);
    int info = -1;
    const int rc = qnx::devctl(fd, static_cast<int>(broker::CMD_STATE), text.data(), text.size(), &info);
    (void)qnx::close(fd);
    if (rc != 0 || info != 0) {
        return std::string();
    }
    text.back() = '\0';
    return std::string(text.data());
}

int BrokerProcess::count(const char* word) const
{
    std::istringstream lines(state());
    std::string line;
    int n = 0;
    const size_t len = std::strlen(word);
    while (std::getline(lines, line)) {
        if (line.compare(0, len, word) == 0 && line.size() > len && line[len] == ' ') {
            ++n;
        }
    }
    return n;
}

} // namespace testsupport
