// Byte stream over an I/O device with one overall time-out budget per stream,
// so that a command read in several device reads never waits longer in total.
#pragma once

#include "framework/CVQIODevice.h"

#include <cstdint>

namespace VQPrivate {

// Spreads one time-out over several device calls: each call gets what is left.
class CVQTimeoutAdjuster {
public:
    explicit CVQTimeoutAdjuster(int timeoutMs);
    // The time-out in ms for the next device call; -1 means no time-out.
    int next();

private:
    int64_t mBudgetNs;
    uint64_t mLastNs;
};

} // namespace VQPrivate

class TVQDeviceStream {
public:
    enum : uint32_t {
        eIOError = 0x1,
        eWriteTimeout = 0x100,
        eDeviceFull = 0x200,
        eReadTimeout = 0x10000,
        eReadEnded = 0x20000, // a read brought no bytes: the peer closed its end
    };

    TVQDeviceStream(CVQIODevice& device, int readTimeoutMs, int writeTimeoutMs);

    // Reads until size bytes came, the budget is spent or the device fails.
    unsigned int doRead(void* data, unsigned int size);
    unsigned int doWrite(void const* data, unsigned int size);

    uint32_t getState() const { return mState; }

private:
    CVQIODevice& mDevice;
    VQPrivate::CVQTimeoutAdjuster mReadBudget;
    VQPrivate::CVQTimeoutAdjuster mWriteBudget;
    uint32_t mState;
};
