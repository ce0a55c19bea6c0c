#include "framework/CVQIODevice.h"

#include "framework/CVQAsserter.h"
#include "framework/VQOperatingSystem.h"
#include "platform/QnxMsg.h"
#include "platform/ResourceManager.h"

#include <cerrno>
#include <fcntl.h>

namespace {

constexpr unsigned long long kNoDeadline = ~0ULL;
// A server that does not take the request or does not answer in time.
constexpr int kSendAndReplyStates = static_cast<int>(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY);

size_t byteCount(int count)
{
    return count > 0 ? static_cast<size_t>(count) : 0;
}

} // namespace

CVQIODevice::CVQIODevice() : mLastError(NoError), mFd(-1) {}

CVQIODevice::~CVQIODevice()
{
    if (isOpened()) {
        (void)close();
    }
}

bool CVQIODevice::open(char const* name, AccessMode mode, int timeoutMs)
{
    if (isOpened()) {
        mLastError = Failed;
        return false;
    }
    if (name == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        mLastError = Failed;
        return false;
    }
    int flags;
    switch (mode) {
    case Read:
        flags = O_RDONLY;
        break;
    case Write:
        flags = O_WRONLY;
        break;
    case ReadWrite:
        flags = O_RDWR;
        break;
    default:
        errno = EINVAL;
        mLastError = Failed;
        return false;
    }
    mLastError = NoError;
    const unsigned long long deadline =
        timeoutMs == -1 ? kNoDeadline : VQOperatingSystem::calculateKernelTimeout(timeoutMs);
    int fd;
    do {
        if (deadline != kNoDeadline && !VQOperatingSystem::setKernelTimeout(deadline, kSendAndReplyStates)) {
            mLastError = Failed;
            return false;
        }
        fd = qnx::open(name, flags | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        mLastError = errno == ETIMEDOUT ? TimedOut : Failed;
        return false;
    }
    mFd = fd;
    return true;
}

bool CVQIODevice::close()
{
    // Linux releases the descriptor even when close is interrupted, so it is
    // closed once: a second close could hit a descriptor opened meanwhile.
    const int rc = qnx::close(mFd);
    mFd = -1;
    const bool ok = !(rc == -1 && errno != ENOSYS && errno != EINTR);
    mLastError = ok ? NoError : Failed;
    return ok;
}

// The pattern of read, write and devctl: before each attempt the one deadline
// of the whole call is armed for the send and reply states, so a server or a
// FIFO that does not answer in time ends the call with ETIMEDOUT. call returns
// the count, or -1 with errno.
template <class Call>
long long CVQIODevice::callWithTimeout(int timeoutMs, Call call)
{
    const unsigned long long deadline =
        timeoutMs == -1 ? kNoDeadline : VQOperatingSystem::calculateKernelTimeout(timeoutMs);
    for (;;) {
        if (deadline != kNoDeadline && !VQOperatingSystem::setKernelTimeout(deadline, kSendAndReplyStates)) {
            mLastError = Failed;
            return -1;
        }
        const long long result = call();
        if (result != -1) {
            mLastError = NoError;
            return result;
        }
        if (errno == EINTR) {
            if (deadline == kNoDeadline || VQOperatingSystem::getMonotonicTime() < deadline) {
                continue;
            }
            errno = ETIMEDOUT;
        }
        if (errno == ETIMEDOUT) {
            mLastError = TimedOut;
            return 0;
        }
        mLastError = Failed;
        return -1;
    }
}

int CVQIODevice::read(void* buffer, int count, int timeoutMs)
{
    return static_cast<int>(
        callWithTimeout(timeoutMs, [&]() -> long long { return qnx::read(mFd, buffer, byteCount(count)); }));
}

int CVQIODevice::write(void const* buffer, int count, int timeoutMs)
{
    return static_cast<int>(
        callWithTimeout(timeoutMs, [&]() -> long long { return qnx::write(mFd, buffer, byteCount(count)); }));
}

bool CVQIODevice::devctl(int command, void* data, int size, int* info, int timeoutMs)
{
    int status = 0;
    const long long result = callWithTimeout(timeoutMs, [&]() -> long long {
        status = qnx::devctl(mFd, command, data, byteCount(size), info);
        if (status != 0) {
            errno = status;
            return -1;
        }
        return 1; // apart from 0, which a time-out gives
    });
    // The server's status stays visible to the caller.
    errno = status;
    return result == 1;
}
