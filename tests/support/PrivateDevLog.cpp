/*
 * Gives a child process a /dev/log of its own and collects what is logged there, leaving the
 * machine's logger alone. The socket lives in a temporary directory, and the launcher's command
 * prefix runs a program in a new mount namespace where /dev/log links to that socket. The
 * constructor tries this once and leaves its reason in mWhy if it cannot work. After that, reading
 * polls without waiting and adds to one growing list of lines, which a restart of the socket
 * keeps.
 */
#include "tests/support/PrivateDevLog.h"

#include "tests/support/FullListenQueue.h"
#include "tests/support/TempPlatformRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Run by sh in the child's new mount namespace, whose mounts stay its own: the machine's
// /dev moves below the test's directory, a fresh /dev links to each of its entries, and
// log to the test's socket. $1 is the directory, the rest the program to run.
constexpr char kScript[] = "set -e\n"
                           "dir=$1; shift\n"
                           "mount --rbind /dev \"$dir/dev\"\n"
                           "mount -t tmpfs -o mode=0755 devlog /dev\n"
                           "ln -s \"$dir\"/dev/* /dev/\n"
                           "ln -sfn \"$dir/log\" /dev/log\n"
                           "exec \"$@\"\n";

// Runs argv and waits for it: its exit status, or -1.
int runToEnd(std::vector<std::string> argv)
{
    std::vector<char*> args;
    // The pointers refer into argv's own strings, so argv must stay unchanged until the spawn;
    // posix_spawn searches no PATH, so argv[0] has to be a full path.
    for (std::string& a : argv) {
        args.push_back(&a[0]);
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal has no exit status and counts as -1, like a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un addressOf(std::string const& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so sun_path ends with a NUL at
    // any path length.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

} // namespace

PrivateDevLog::PrivateDevLog(Kind kind) : mKind(kind), mDir(makeTempDir("radiomux-devlog"))
{
    if (::geteuid() != 0) {
        mWhy = "a /dev/log of a child's own needs a mount namespace, which needs root";
        return;
    }
    makeDirs(mDir + "/dev");
    if (!listen()) {
        mWhy = std::string("the logger's socket could not be made: ") + std::strerror(errno);
        return;
    }
    // A trial run of the whole launcher: under the script's set -e, a refused mount ends it with a
    // non-zero status here instead of in a later test.
    std::vector<std::string> probe = launcher();
    probe.push_back("/bin/true");
    int const status = runToEnd(probe);
    if (status != 0) {
        mWhy = "unshare could not give a child a /dev/log of its own here (status " + std::to_string(status) + ")";
    }
}

PrivateDevLog::~PrivateDevLog()
{
    for (Connection const& c : mConnections) {
        (void)::close(c.fd);
    }
    if (mFd >= 0) {
        (void)::close(mFd);
    }
    removeTree(mDir);
}

std::vector<std::string> PrivateDevLog::launcher() const
{
    // sh -c takes "devlog" as $0, so mDir becomes $1; what the caller appends is left in "$@"
    // after the shift and is exec'd.
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", kScript, "devlog", mDir};
}

bool PrivateDevLog::listen()
{
    int const type = mKind == Kind::Datagram ? SOCK_DGRAM : SOCK_STREAM;
    mFd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un const address = addressOf(mDir + "/log");
    return mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 &&
           (mKind == Kind::Datagram || ::listen(mFd, 16) == 0);
}

// Lines already sent are read first, because closing the sockets would lose them. The old path is
// unlinked since bind fails on an existing one; a child's /dev/log links to the path, so it finds
// the new socket.
bool PrivateDevLog::restartWithFullBacklog()
{
    (void)read();
    for (Connection const& c : mConnections) {
        (void)::close(c.fd);
    }
    mConnections.clear();
    (void)::close(mFd);
    (void)::unlink((mDir + "/log").c_str());
    if (mKind != Kind::Stream || !listen()) {
        return false;
    }
    mFillers.reset(new FullListenQueue(mDir + "/log"));
    return mFillers->full();
}

std::vector<std::string> const& PrivateDevLog::read()
{
    if (mKind == Kind::Datagram) {
        readFrom(mFd, nullptr);
        return mLines;
    }
    // Waiting connections are accepted before any is read, so a line sent before its accept still
    // arrives in this pass.
    for (;;) {
        int const fd = ::accept4(mFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        mConnections.push_back(Connection{fd, std::string()});
    }
    for (Connection& c : mConnections) {
        readFrom(c.fd, &c.partial);
    }
    return mLines;
}

// A datagram is a line; a stream's lines end with a NUL.
void PrivateDevLog::readFrom(int fd, std::string* partial)
{
    char chunk[4096];
    for (;;) {
        ssize_t const n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        if (partial == nullptr) {
            mLines.emplace_back(chunk, static_cast<size_t>(n));
            continue;
        }
        // A line may be split over reads, so the rest is kept per connection: "ab\0cd" gives the
        // line "ab" and holds "cd" until its NUL comes.
        partial->append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = partial->find('\0')) != std::string::npos) {
            mLines.push_back(partial->substr(0, end));
            partial->erase(0, end + 1);
        }
    }
}

} // namespace testsupport
