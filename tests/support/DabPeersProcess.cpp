#include "tests/support/DabPeersProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

DabPeersProcess::~DabPeersProcess()
{
    (void)stop();
}

bool DabPeersProcess::start(std::string const& executable, std::string const& roles, int timeoutMs)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {executable};
    if (!roles.empty()) {
        args.push_back("--roles");
        args.push_back(roles);
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    int const rc = ::posix_spawn(&mPid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        mPid = -1;
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    mIn = in[1];
    mOut = out[0];
    mPidFd = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
    std::string line;
    while (readLine(line, timeoutMs)) {
        if (line == "dabpeers ready") {
            return true;
        }
    }
    return false;
}

int DabPeersProcess::stop(int timeoutMs)
{
    if (mPid <= 0) {
        return -1;
    }
    if (mIn >= 0) {
        static char const quit[] = "quit\n";
        (void)!::write(mIn, quit, sizeof quit - 1);
        ::close(mIn);
        mIn = -1;
    }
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
    if (mOut >= 0) {
        ::close(mOut);
    }
    mPidFd = -1;
    mOut = -1;
    mPid = -1;
    return result;
}

bool DabPeersProcess::readLine(std::string& line, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t const nl = mPending.find('\n');
        if (nl != std::string::npos) {
            line = mPending.substr(0, nl);
            mPending.erase(0, nl + 1);
            return true;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (mOut < 0 || left.count() <= 0) {
            return false;
        }
        pollfd p{mOut, POLLIN, 0};
        int const rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t const n = ::read(mOut, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        mPending.append(buf, static_cast<size_t>(n));
    }
}

std::string DabPeersProcess::command(std::string const& line, int timeoutMs)
{
    if (mIn < 0) {
        return std::string();
    }
    std::string const text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(mIn, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::string();
        }
        done += static_cast<size_t>(n);
    }
    std::string answer;
    std::string got;
    while (readLine(got, timeoutMs)) {
        answer += got;
        if (got.compare(0, 2, "ok") == 0 || got.compare(0, 3, "err") == 0) {
            return answer;
        }
        answer += '\n';
    }
    return std::string();
}

bool DabPeersProcess::ok(std::string const& line, int timeoutMs)
{
    std::string const answer = command(line, timeoutMs);
    size_t const last = answer.rfind('\n');
    return answer.compare(last == std::string::npos ? 0 : last + 1, 2, "ok") == 0;
}

std::vector<DabPeersProcess::Call> DabPeersProcess::calls()
{
    std::vector<Call> result;
    std::string const answer = command("calls");
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t const nl = answer.find('\n', pos);
        std::string const line = answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? answer.size() : nl + 1;
        if (line.compare(0, 5, "call ") != 0) {
            continue;
        }
        // call ROLE METHOD NOREPLY PARAMETERS
        size_t const a = line.find(' ', 5);
        size_t const b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t const c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos) {
            continue;
        }
        Call call;
        call.role = line.substr(5, a - 5);
        call.method = line.substr(a + 1, b - a - 1);
        call.noReply = line.substr(b + 1, c - b - 1) == "1";
        call.parameters = unescape(line.substr(c + 1));
        result.push_back(call);
    }
    return result;
}

std::vector<DabPeersProcess::Call> DabPeersProcess::calls(std::string const& role, std::string const& method)
{
    std::vector<Call> result;
    for (Call const& c : calls()) {
        if (c.role == role && c.method == method) {
            result.push_back(c);
        }
    }
    return result;
}

bool DabPeersProcess::awaitCalls(std::string const& role, std::string const& method, unsigned count, int timeoutMs)
{
    return ok("await " + role + " " + method + " " + std::to_string(count) + " " + std::to_string(timeoutMs),
              timeoutMs + 5000);
}

std::string DabPeersProcess::escape(std::string const& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string DabPeersProcess::unescape(std::string const& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char const n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace testsupport
