// What a child's standard output can be when a log collector holds its other end: a pipe,
// a stream socket (a journal's stdout stream) or a terminal. The test keeps the reading
// end and reads nothing until it says so, large enough for everything the child prints
// until the test fills it to its last byte; the child's next blocking write to it then
// waits. Header only; one test thread uses it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

class OutputPipe {
public:
    enum class Kind { Pipe, StreamSocket, Terminal };

    explicit OutputPipe(Kind kind = Kind::Pipe) : mKind(kind)
    {
        bool made = false;
        switch (kind) {
        case Kind::Pipe:
            made = ::pipe2(mFds, O_CLOEXEC) == 0 && ::fcntl(mFds[1], F_SETPIPE_SZ, 1024 * 1024) > 0;
            break;
        case Kind::StreamSocket: {
            int const size = 1024 * 1024;
            made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds) == 0 &&
                   ::setsockopt(mFds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
            break;
        }
        case Kind::Terminal:
            made = openTerminal();
            break;
        }
        // The test's own end: reading it never waits.
        if (!made || ::fcntl(mFds[0], F_SETFL, ::fcntl(mFds[0], F_GETFL) | O_NONBLOCK) != 0) {
            close();
        }
    }
    ~OutputPipe() { close(); }
    OutputPipe(OutputPipe const&) = delete;
    OutputPipe& operator=(OutputPipe const&) = delete;

    bool ok() const { return mFds[1] >= 0; }
    Kind kind() const { return mKind; }
    // The end to give the child as its standard output; it must stay open while the child runs.
    int writeEnd() const { return mFds[1]; }

    // Fills the outlet to its last byte; a terminal's output is stopped instead (its user
    // pressed Ctrl-S): what a pseudo-terminal takes varies while its buffers are moved on.
    // The test writes without changing the child's shared description: a blocking child
    // would otherwise not be what is tested.
    bool fill()
    {
        if (mKind == Kind::Terminal) {
            mStopped = ::tcflow(mFds[1], TCOOFF) == 0;
            return mStopped;
        }
        int fd = mFds[1];
        if (mKind == Kind::Pipe) {
            fd = ::open(("/proc/self/fd/" + std::to_string(mFds[1])).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                return false;
            }
        }
        static char const kChunk[4096] = {};
        // Big writes while whole pages are free, then single bytes into the last page.
        for (size_t size : {sizeof kChunk, size_t{1}}) {
            while (put(fd, kChunk, size) > 0) {
            }
        }
        bool const full = errno == EAGAIN;
        if (fd != mFds[1]) {
            (void)::close(fd);
        }
        return full;
    }

    // Reads whatever the outlet holds now, without waiting; everything read so far.
    std::string const& drain()
    {
        if (mStopped) {
            mStopped = ::tcflow(mFds[1], TCOON) != 0;
        }
        char chunk[65536];
        for (;;) {
            ssize_t const n = ::read(mFds[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            mRead.append(chunk, static_cast<size_t>(n));
        }
        return mRead;
    }

    // The collector goes (it is restarted, or `| head` has its lines): its end is closed,
    // and whatever the child writes from now on has no reader.
    void closeReadEnd()
    {
        if (mFds[0] >= 0) {
            (void)::close(mFds[0]);
            mFds[0] = -1;
        }
    }

private:
    // A socket cannot be opened again: each send alone does not wait.
    ssize_t put(int fd, char const* data, size_t size) const
    {
        return mKind == Kind::StreamSocket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                           : ::write(fd, data, size);
    }

    // A pseudo-terminal in raw mode: the child writes its slave, nobody reads the master.
    bool openTerminal()
    {
        mFds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mFds[0] < 0 || ::grantpt(mFds[0]) != 0 || ::unlockpt(mFds[0]) != 0) {
            return false;
        }
        char const* const slave = ::ptsname(mFds[0]);
        mFds[1] = slave == nullptr ? -1 : ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (mFds[1] < 0 || ::tcgetattr(mFds[1], &mode) != 0) {
            return false;
        }
        ::cfmakeraw(&mode);
        return ::tcsetattr(mFds[1], TCSANOW, &mode) == 0;
    }

    void close()
    {
        for (int& fd : mFds) {
            if (fd >= 0) {
                (void)::close(fd);
            }
            fd = -1;
        }
    }

    Kind mKind;
    int mFds[2] = {-1, -1}; // reading end, writing end
    std::string mRead;
    bool mStopped = false;
};

} // namespace testsupport
