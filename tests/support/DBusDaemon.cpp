/*
 * Runs a private dbus-daemon and short-lived command line tools as child processes. The
 * constructor writes a configuration into a fresh temporary directory, forks the daemon and reads
 * its address from a pipe; a failure at any step leaves mAddress empty, and ok() is then false.
 * Daemon and tools both start through spawn(); run() adds two pipes that collect() drains, with
 * one deadline for reading and for the exit. The destructor ends the daemon before it removes the
 * directory.
 */
#include "tests/support/DBusDaemon.h"

#include "tests/support/Eventually.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

long long nowMsec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Starts argv with stdout and stderr on the given descriptors (-1: /dev/null).
pid_t spawn(std::vector<std::string> const& argv, int outFd, int errFd, std::vector<int> const& keep = {})
{
    // Built before the fork, so that the child has nothing left to allocate; the pointers refer to
    // the strings of argv, which outlive the exec.
    std::vector<char*> args;
    for (std::string const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t const pid = fork();
    // The parent leaves here, also with -1 when the fork failed; only the child goes on.
    if (pid != 0) {
        return pid;
    }
    int const devNull = open("/dev/null", O_RDWR);
    // dup2 leaves close-on-exec off on the copies, so they survive the exec while the pipe
    // descriptors they came from are closed by it.
    dup2(devNull, 0);
    dup2(outFd >= 0 ? outFd : devNull, 1);
    dup2(errFd >= 0 ? errFd : devNull, 2);
    for (int fd : keep) {
        fcntl(fd, F_SETFD, 0);
    }
    execvp(args[0], args.data());
    // Reached only when the exec failed. A tool that is not installed thus gives run() the exit
    // code 127.
    _exit(127);
}

// Reads what the descriptors give until both end or the deadline passes.
void collect(int outFd, int errFd, std::string& out, std::string& err, long long deadline)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        long long const left = deadline - nowMsec();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // The end of a pipe may be reported as POLLHUP without POLLIN, so any event leads to a
            // read.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t const n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // poll skips negative descriptors, so an ended pipe no longer wakes the loop while
                // the other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

DBusDaemon::DBusDaemon() : DBusDaemon(std::string()) {}

DBusDaemon::DBusDaemon(std::string const& extraConfig)
{
    char pattern[] = "/tmp/radiomux-dbus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return;
    }
    mDirectory = pattern;
    std::string const config = mDirectory + "/bus.conf";
    {
        // The inner scope closes the file, so its text is written out before the daemon reads it.
        std::ofstream file(config);
        file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:dir="
             << mDirectory
             << "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
             << extraConfig << "</busconfig>\n";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The option takes a descriptor number: with fds[1] at 6 it reads --print-address=6. Because
    // of --nofork the daemon stays the direct child, so mPid is the process to signal and reap.
    mPid = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=" + std::to_string(fds[1])},
                 -1, -1, {fds[1]});
    // Without this a daemon that exits early would not end the pipe, and the loop below would wait
    // out its whole deadline.
    close(fds[1]);
    // The daemon prints its address once it listens; wait for that line, bounded.
    std::string line;
    long long const deadline = nowMsec() + 10000;
    pollfd pfd{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        long long const left = deadline - nowMsec();
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[512];
        ssize_t const n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t const end = line.find('\n');
    if (end == std::string::npos) {
        kill();
        return;
    }
    mAddress = line.substr(0, end);
    setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
}

void DBusDaemon::kill()
{
    // ::kill with -1 would signal every process it may reach, so the test is essential; it also
    // makes a second call do nothing.
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }
}

DBusDaemon::~DBusDaemon()
{
    kill();
    if (!mDirectory.empty()) {
        // The bus socket and the configuration are all the directory holds.
        run({"rm", "-rf", "--", mDirectory});
    }
}

ToolResult DBusDaemon::run(std::vector<std::string> const& argv, int timeoutMsec)
{
    ToolResult result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    pid_t const pid = spawn(argv, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    long long const deadline = nowMsec() + timeoutMsec;
    collect(out[0], err[0], result.out, result.err, deadline);
    close(out[0]);
    close(err[0]);
    // Tested only now, so that a failed fork leaves no pipe open.
    if (pid < 0) {
        return result;
    }
    int status = 0;
    // A tool still running at the deadline is ended.
    long long const left = deadline - nowMsec();
    // Output can end before the process does. If reading took 9200 of 10000 ms, 800 remain for the
    // exit; with 0 left the status is still asked for once.
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; }, static_cast<int>(left > 0 ? left : 0), 5)) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace testsupport
