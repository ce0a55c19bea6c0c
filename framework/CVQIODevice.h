// A handle on a device file (a resource-manager path, or any file) with reads,
// writes and device controls that take a time-out in ms and report a coarse
// last error.
#pragma once

#include <atomic>

class CVQIODevice {
public:
    enum AccessMode {
        Read = 1,
        Write = 2,
        ReadWrite = 3,
    };

    // The coarse result of the last operation.
    enum LastError {
        NoError = 0,
        TimedOut = 1,
        Failed = 3,
    };

    CVQIODevice();
    ~CVQIODevice();
    CVQIODevice(const CVQIODevice&) = delete;
    CVQIODevice& operator=(const CVQIODevice&) = delete;

    // Fails (last error 3) when the device is already open; it stays open.
    // A server that takes no connection within timeoutMs (-1: no bound) fails
    // it with last error 1.
    bool open(char const* name, AccessMode mode, int timeoutMs = -1);
    bool close();
    bool isOpened() const { return mFd != -1; }

    // Time-out -1 waits for ever. The bytes moved, 0 on a time-out (last error
    // 1), -1 on an error (last error 3). One call each: a partial transfer
    // returns the smaller count.
    int read(void* buffer, int count, int timeoutMs);
    int write(void const* buffer, int count, int timeoutMs);
    // True on success. The status the server answered is also left in errno;
    // info, when not null, receives the server's extra result.
    bool devctl(int command, void* data, int size, int* info, int timeoutMs);

    // One thread may read commands while others write on the same device,
    // so the last error is kept atomically.
    int getLastError() const { return mLastError.load(std::memory_order_relaxed); }

private:
    template <class Call>
    long long callWithTimeout(int timeoutMs, Call call);

    std::atomic<int> mLastError;
    int mFd;
};
