#include "tests/support/DabsimProcess.h"

#include "tests/support/TempPlatformRoot.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the ready line on fd within timeoutMs.
bool waitLine(int fd, const char* line, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string seen;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(std::string(line) + "\n") != std::string::npos) {
            return true;
        }
    }
}

} // namespace

DabsimProcess::~DabsimProcess()
{
    (void)stop();
    (void)mBroker.stop();
}

bool DabsimProcess::start(const std::string& dabsim, const std::string& brokerExe,
                          const std::vector<std::string>& args, int timeoutMs)
{
    if (mBroker.pid() <= 0 && !mBroker.startInTempRoot(brokerExe)) {
        return false;
    }
    mDir = makeTempDir("dabsim");
    mControl = mDir + "/control";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all = {dabsim, "--control", mControl};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&mPid, dabsim.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        mPid = -1;
        ::close(out[0]);
        return false;
    }
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    const bool ready = waitLine(out[0], "dabsim ready", timeoutMs);
    ::close(out[0]);
    if (!ready) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mControl.c_str(), sizeof(address.sun_path) - 1);
    mSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return mSocket >= 0 && ::connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

int DabsimProcess::stop(int timeoutMs)
{
    if (mSocket >= 0) {
        ::close(mSocket);
        mSocket = -1;
    }
    int result = -1;
    if (mPid > 0) {
        (void)::kill(mPid, SIGTERM);
        pollfd p{mPidFd, POLLIN, 0};
        if (mPidFd < 0 || ::poll(&p, 1, timeoutMs) <= 0) {
            (void)::kill(mPid, SIGKILL);
        }
        int status = 0;
        if (::waitpid(mPid, &status, 0) == mPid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        }
        if (mPidFd >= 0) {
            ::close(mPidFd);
        }
        mPidFd = -1;
        mPid = -1;
    }
    if (!mDir.empty()) {
        removeTree(mDir);
        mDir.clear();
    }
    mPending.clear();
    return result;
}

std::string DabsimProcess::command(const std::string& json, int timeoutMs)
{
    if (mSocket < 0) {
        return std::string();
    }
    const std::string line = json + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(mSocket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return std::string();
        }
        sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            const std::string answer = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return answer;
        }
        pollfd p{mSocket, POLLIN, 0};
        const int rc = ::poll(&p, 1, msLeft(deadline));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return std::string();
        }
        char buf[4096];
        const ssize_t n = ::read(mSocket, buf, sizeof buf);
        if (n <= 0) {
            return std::string();
        }
        mPending.append(buf, static_cast<size_t>(n));
    }
}

} // namespace testsupport

namespace testsupport {

bool DabsimProcess::waitReceived(const std::string& fragment, int timeoutMs)
{
    static const std::string head = "{\"ok\":true,\"received\":[";
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string answer = command("{\"cmd\":\"received\"}", msLeft(deadline));
        if (answer.rfind(head, 0) == 0 && answer.size() > head.size() + 2) {
            // The entries without the array's brackets, joined by commas.
            mReceived += (mReceived.empty() ? "" : ",") + answer.substr(head.size(), answer.size() - head.size() - 2);
        }
        if (mReceived.find(fragment) != std::string::npos) {
            return true;
        }
        if (msLeft(deadline) == 0 || answer.empty()) {
            return false;
        }
        // dabsim has no way to push its record; it is asked again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace testsupport
