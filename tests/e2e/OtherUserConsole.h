// radiomux run as another user (nobody) on a console root made: a log collector's pipe, a
// terminal only root may open. radiomux cannot open it again as a description of its own,
// so a thread of its own writes it. What the tests that run it so share: the launcher, the
// console and the proof that nobody cannot open it again, the bus and platform root nobody
// reaches, and the reading of what the console got. Header only; one test thread uses it.
#pragma once

#include "tests/e2e/E2EFixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

constexpr uid_t kNobody = 65534;
constexpr char const* kSetpriv = "/usr/bin/setpriv";

enum class RootConsole { Pipe, Terminal };

// The bus policy that lets radiomux, run as nobody, connect.
inline std::string busOpenToEveryUser()
{
    return "  <policy context=\"default\">\n    <allow user=\"*\"/>\n  </policy>\n";
}

// No sanitizer report in what a console got.
inline void expectNoSanitizerReport(std::string const& text)
{
    for (char const* mark : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        EXPECT_EQ(text.find(mark), std::string::npos) << text;
    }
}

// The command line that runs what is appended to it as nobody, with no group of root's.
inline std::vector<std::string> asNobody()
{
    return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// The console root makes: the test reads fds[0] (without waiting), radiomux writes fds[1].
inline bool openRootConsole(RootConsole kind, int fds[2])
{
    if (kind == RootConsole::Pipe) {
        return ::pipe2(fds, O_CLOEXEC) == 0 && ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0;
    }
    // A terminal as a session's own, its output processed; only root may open its slave.
    fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) {
        return false;
    }
    char const* const slave = ::ptsname(fds[0]);
    fds[1] = slave == nullptr ? -1 : ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fds[1] >= 0 && ::fchmod(fds[1], 0600) == 0;
}

// What opening the console fd again as a description of its own gives a process run as
// nobody (as radiomux is, after its launcher's exec): 0 when it can, else the error.
inline int reopenedAsNobody(int fd)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (::dup2(fd, STDOUT_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0 ||
            ::prctl(PR_SET_DUMPABLE, 1) != 0) {
            ::_exit(255);
        }
        int const again = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ::_exit(again >= 0 ? 0 : std::min(errno, 254));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// radiomux, run as nobody, works in the platform root and reaches the bus's socket; the
// sockets of the device's broker and of the trace server stay root's, so it runs without
// them, and the system-log file there is not its to write, which it says and goes on.
// Fatal failures when it cannot be let in.
inline void letNobodyIn(E2ESystem& system)
{
    ASSERT_EQ(::chmod(system.root().c_str(), 0755), 0);
    std::string const address = system.busAddress();
    size_t const at = address.find("path=");
    ASSERT_NE(at, std::string::npos) << address;
    std::string const socket = address.substr(at + 5, address.find(',', at) - at - 5);
    ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
}

// Whether the text holds the line that begins with head and ends with tail.
inline bool holdsLine(std::string const& text, std::string const& head, std::string const& tail)
{
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t const end = text.find('\n', at);
        if ((at == 0 || text[at - 1] == '\n') && end != std::string::npos && end - at >= head.size() + tail.size() &&
            text.compare(end - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// Reads what the console's reading end fd (which does not wait) holds now into text;
// false once it has no writer left.
inline bool readAvailable(int fd, std::string& text)
{
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    // A terminal ends its lines with a carriage return too.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return n < 0 && errno == EAGAIN;
}

} // namespace testsupport
