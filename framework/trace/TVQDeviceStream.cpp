/*
 * Moves a requested number of bytes to or from a device in as many calls as it takes, charging the
 * time to one budget per direction. A failure sets a bit in mState, which stays set, so later
 * calls in the direction it blocks return 0 at once.
 */
#include "framework/trace/TVQDeviceStream.h"

#include <cerrno>
#include <ctime>

namespace {

uint64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

} // namespace

namespace VQPrivate {

// The clock starts here, and time between device calls counts too: of 100 ms, a first call after
// 30 ms gets 70.
CVQTimeoutAdjuster::CVQTimeoutAdjuster(int timeoutMs) : mBudgetNs(int64_t(timeoutMs) * 1000000), mLastNs(monotonicNs())
{
}

int CVQTimeoutAdjuster::next()
{
    if (mBudgetNs < 0) {
        return -1;
    }
    uint64_t const now = monotonicNs();
    int64_t const spent = int64_t(now - mLastNs);
    mLastNs = now;
    mBudgetNs = spent >= mBudgetNs ? 0 : mBudgetNs - spent;
    // Rounds down, so less than 1 ms left already gives 0.
    return int(mBudgetNs / 1000000);
}

} // namespace VQPrivate

TVQDeviceStream::TVQDeviceStream(CVQIODevice& device, int readTimeoutMs, int writeTimeoutMs)
    : mDevice(device), mReadBudget(readTimeoutMs), mWriteBudget(writeTimeoutMs), mState(0)
{
}

unsigned int TVQDeviceStream::doRead(void* data, unsigned int size)
{
    unsigned int done = 0;
    auto* p = static_cast<uint8_t*>(data);
    // The mask leaves out the write bits 0x100 and 0x200: a write time-out does not stop reading,
    // while eIOError stops both directions.
    while (done < size && (mState & 0x00FF00FFU) == 0) {
        // The device's last error is shared with the writing threads, so the
        // time-out is told apart from the end of the stream by this thread's errno.
        errno = 0;
        int const n = mDevice.read(p + done, int(size - done), mReadBudget.next());
        if (n > 0) {
            done += unsigned(n);
        } else if (n < 0) {
            mState |= eIOError;
        } else if (errno == ETIMEDOUT) {
            mState |= eReadTimeout;
        } else {
            mState |= eReadEnded;
        }
    }
    return done;
}

unsigned int TVQDeviceStream::doWrite(void const* data, unsigned int size)
{
    unsigned int done = 0;
    auto const* p = static_cast<uint8_t const*>(data);
    while (done < size && (mState & 0x0000FFFFU) == 0) {
        int const n = mDevice.write(p + done, int(size - done), mWriteBudget.next());
        if (n > 0) {
            done += unsigned(n);
        } else if (n == 0) {
            mState |= eWriteTimeout;
        } else {
            mState |= errno == ENOSPC ? eDeviceFull : eIOError;
        }
    }
    return done;
}
