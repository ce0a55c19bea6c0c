#include "platform/ConsoleOutlet.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qnx {

ConsoleOutlet::ConsoleOutlet(int fd, char const* streamName) : mFd(fd), mStreamName(streamName)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // A plain file never waits (a full disk fails at once); through the shared
        // description, so that the file's offset stays the one every holder writes at.
        mWay = Way::File;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        // A socket cannot be opened again; each send alone does not wait.
        mWay = Way::Socket;
        return;
    }
    // A pipe, a terminal or a device: a description of our own that does not wait. The
    // shared one keeps its blocking mode: that belongs to every process that holds it.
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    mOwnFd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    mWay = mOwnFd >= 0 ? Way::OwnDescription : Way::Polled;
}

ConsoleOutlet::~ConsoleOutlet()
{
    if (mOwnFd >= 0) {
        (void)::close(mOwnFd);
    }
}

unsigned long ConsoleOutlet::dropped() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mDropped;
}

size_t ConsoleOutlet::put(char const* text, size_t size)
{
    if (text == nullptr || size == 0) {
        return size;
    }
    std::lock_guard<std::mutex> lock(mLock);
    // Whatever was taken in part goes first, then the count of what was dropped: a line is
    // taken only behind both.
    if (sendKept() && (mDropped == 0 || sayDropped())) {
        size_t const taken = offer(text, size);
        if (taken == size) {
            mMidLine = text[size - 1] != '\n';
            return size;
        }
        if (taken > 0) {
            keep(text + taken, size - taken);
            return size;
        }
    }
    drop(text, size);
    return size;
}

// One hand-over to the kernel that does not wait: the bytes taken, 0 when none were.
long ConsoleOutlet::attempt(char const* data, size_t size)
{
    for (;;) {
        ssize_t n = -1;
        switch (mWay) {
        case Way::File:
            n = ::write(mFd, data, size);
            break;
        case Way::Socket:
            n = ::send(mFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Way::OwnDescription:
            n = ::write(mOwnFd, data, size);
            break;
        case Way::Polled: {
            // Without a description of our own, only as much as poll promises: a pipe
            // that polls writable takes PIPE_BUF bytes at once.
            pollfd ready{mFd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
                return 0;
            }
            n = ::write(mFd, data, std::min<size_t>(size, PIPE_BUF));
            break;
        }
        case Way::None:
            return 0;
        }
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

size_t ConsoleOutlet::offer(char const* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        long const n = attempt(data + done, size - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool ConsoleOutlet::sendKept()
{
    if (mKept.empty()) {
        return true;
    }
    mKept.erase(0, offer(mKept.data(), mKept.size()));
    if (!mKept.empty()) {
        return false;
    }
    std::string().swap(mKept);
    return true;
}

bool ConsoleOutlet::sayDropped()
{
    char line[192];
    int const printed = std::snprintf(line, sizeof line, "%s%s: %lu line(s) dropped while %s took none\n",
                                      mMidLine ? "\n" : "", program_invocation_short_name, mDropped, mStreamName);
    size_t const size = printed <= 0 ? 0 : std::min(static_cast<size_t>(printed), sizeof line - 1);
    size_t const taken = offer(line, size);
    if (taken == 0) {
        return false;
    }
    mDropped = 0;
    mMidLine = false;
    if (taken < size) {
        keep(line + taken, size - taken);
        return false;
    }
    return true;
}

void ConsoleOutlet::keep(char const* data, size_t size)
{
    if (size <= kMaxKept) {
        mKept.assign(data, size);
        mMidLine = data[size - 1] != '\n';
        return;
    }
    // The rest of a line this long is cut, and the line still ends.
    mKept.assign(data, kMaxKept - 1);
    mKept.push_back('\n');
    mMidLine = false;
    ++mDropped;
}

void ConsoleOutlet::drop(char const* data, size_t size)
{
    unsigned long const lines = static_cast<unsigned long>(std::count(data, data + size, '\n'));
    mDropped += lines == 0 ? 1 : lines;
}

namespace {

ssize_t writeToOutlet(void* outlet, char const* data, size_t size)
{
    return static_cast<ssize_t>(static_cast<ConsoleOutlet*>(outlet)->put(data, size));
}

// A stream over a new outlet on fd, or null. Neither is ever freed: any thread may print
// until the process has ended.
FILE* outletStream(int fd, char const* streamName, int mode, char* buffer, size_t size)
{
    ConsoleOutlet* const outlet = new (std::nothrow) ConsoleOutlet(fd, streamName);
    if (outlet == nullptr) {
        return nullptr;
    }
    cookie_io_functions_t const io{nullptr, &writeToOutlet, nullptr, nullptr};
    FILE* const stream = ::fopencookie(outlet, "w", io);
    if (stream == nullptr) {
        delete outlet;
        return nullptr;
    }
    (void)std::setvbuf(stream, buffer, mode, size);
    return stream;
}

} // namespace

bool installConsoleOutlets()
{
    // Line by line, as on a terminal, so that a log collector has each line as it comes;
    // the buffer holds one line at a time.
    static char sOutputBuffer[BUFSIZ];
    FILE* const output = outletStream(STDOUT_FILENO, "standard output", _IOLBF, sOutputBuffer, sizeof sOutputBuffer);
    FILE* const error = outletStream(STDERR_FILENO, "standard error", _IONBF, nullptr, 0);
    // The C library reads these two names at every call.
    if (output != nullptr) {
        stdout = output;
    }
    if (error != nullptr) {
        stderr = error;
    }
    return output != nullptr && error != nullptr;
}

} // namespace qnx
