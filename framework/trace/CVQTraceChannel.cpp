#include "framework/trace/CVQTraceChannel.h"
#include "framework/TVQAutoLock.h"

#include "framework/CVQVersion.h"
#include "framework/VQOperatingSystem.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceCommand.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/TVQDeviceStream.h"
#include "platform/PlatformPaths.h"

#include <cstring>

namespace {

constexpr char kDeviceDir[] = "/dev/kt7trace/";
constexpr int kVersionCommand = 0x40060502;
constexpr unsigned int kBatchBytes = 0x40000;

// Passes every command to the trace helper.
class CDefaultCallback : public CVQTraceChannel::IVQCallback {
public:
    void operator()(CVQTraceCommand const& command) override { CVQTraceHelper::getInstance().execute(command); }
};

CDefaultCallback sDefaultCallback;

bool hasDotDotComponent(char const* name)
{
    char const* p = name;
    while (*p != '\0') {
        char const* end = std::strchr(p, '/');
        size_t const n = end == nullptr ? std::strlen(p) : size_t(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            return true;
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    return false;
}

uint32_t getLE32(uint8_t const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whole milliseconds left until a deadline of calculateKernelTimeout; 0 once
// it has passed, which still lets a write go that needs no wait.
int msLeft(unsigned long long deadline)
{
    unsigned long long const now = VQOperatingSystem::getMonotonicTime();
    return deadline > now ? int((deadline - now) / 1000000ULL) : 0;
}

// The bound of one wait of a registration step: its own, or what is left of
// the whole step's deadline when that is less.
int stepMs(unsigned long long deadline)
{
    int const own = CVQTraceChannel::kRegisterTimeoutMs;
    if (deadline == IVQTraceChannel::kNoDeadline) {
        return own;
    }
    int const left = msLeft(deadline);
    return left < own ? left : own;
}

} // namespace

std::atomic<bool> CVQTraceChannel::sSidInitialized{false};

CVQTraceChannel::CVQTraceChannel(char const* name)
    : mpName(name),
      mpCallback(&sDefaultCallback),
      mQueueCount(0),
      mpQueueHead(nullptr),
      mpQueueTail(nullptr),
      mBufferSize(0),
      mCacheSize(0),
      mDropNewest(true),
      mOverflowReported(false),
      mDropped(0)
{
}

CVQTraceChannel::~CVQTraceChannel()
{
    disconnect();
    while (mpQueueHead != nullptr) {
        CVQTraceMessageData::SBlock* next = mpQueueHead->mpNext;
        CVQTraceMessageData::releaseBlock(mpQueueHead);
        mpQueueHead = next;
    }
}

std::string CVQTraceChannel::deviceName(char const* name)
{
    if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxNameLength || hasDotDotComponent(name)) {
        return std::string();
    }
    return qnx::platformPath((std::string(kDeviceDir) + name).c_str());
}

std::string CVQTraceChannel::registerDeviceName()
{
    return qnx::platformPath("/dev/kt7trace/register");
}

void CVQTraceChannel::resetSidFlag()
{
    sSidInitialized.store(false);
}

bool CVQTraceChannel::connect(unsigned long long deadline)
{
    TVQAutoLock<CVQMutex> readLock(mReadLock);
    {
        TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
        if (mDevice.isOpened()) {
            if (isConnected()) {
                return true;
            }
            // A write failed on it and may have left part of a frame there:
            // nothing more goes to that connection.
            closeDevice();
        }
    }
    // Writers leave the device alone while not connected, so the waits on the
    // server below hold no tracing thread.
    std::string const device = deviceName(mpName);
    if (device.empty()) {
        return false;
    }
    bool ok = mDevice.open(device.c_str(), CVQIODevice::ReadWrite, stepMs(deadline));
    // A device that takes no connection in time has a server that does not
    // serve; its registration device would not either.
    if (!ok && mDevice.getLastError() != CVQIODevice::TimedOut) {
        CVQIODevice reg;
        if (reg.open(registerDeviceName().c_str(), CVQIODevice::Write, stepMs(deadline))) {
            std::string text = "mk:";
            text += mpName;
            int const size = int(text.size() + 1);
            bool const written = reg.write(text.c_str(), size, stepMs(deadline)) == size;
            if (written) {
                // Writes to a resource manager are not acknowledged here: a
                // query on the same connection returns only after the server
                // has handled the registration, so the device exists below.
                uint8_t reply[6];
                (void)reg.devctl(kVersionCommand, reply, sizeof reply, nullptr, stepMs(deadline));
            }
            (void)reg.close();
            if (written) {
                ok = mDevice.open(device.c_str(), CVQIODevice::ReadWrite, stepMs(deadline));
                if (!ok) {
                    VQSyslog::logMsg(0, VQSyslog::Critical, "Cannot open trace device: %d", mDevice.getLastError());
                }
            }
        }
    }
    ok = ok && serverAnswers(stepMs(deadline));
    TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
    if (!ok) {
        if (mDevice.isOpened()) {
            (void)mDevice.close();
        }
        return false;
    }
    connected.store(true);
    unsigned int const dropped = mDropped.exchange(0);
    if (dropped > 0) {
        VQSyslog::logMsg(0, VQSyslog::Notice, "Trace link restored: %u trace messages dropped while it was down",
                         dropped);
    }
    return true;
}

bool CVQTraceChannel::serverAnswers(int timeoutMs)
{
    // The kernel takes a connection for a server that reads nothing (a paused
    // trace tool) into its queue: such a link would only fill its socket and
    // then fail the next write. It counts as made once the server answers a
    // query in time; a device that is no server answers at once that it is not.
    uint8_t reply[6];
    (void)mDevice.devctl(kVersionCommand, reply, sizeof reply, nullptr, timeoutMs);
    return mDevice.getLastError() != CVQIODevice::TimedOut;
}

void CVQTraceChannel::closeDevice()
{
    if (mDevice.isOpened()) {
        (void)mDevice.close();
    }
    mPending.clear();
    connected.store(false);
    mOverflowReported.store(false);
}

void CVQTraceChannel::disconnect()
{
    TVQAutoLock<CVQMutex> readLock(mReadLock);
    TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
    closeDevice();
}

bool CVQTraceChannel::getTraceServerVersion(CVQVersion& version, unsigned long long deadline)
{
    version = CVQVersion(0, 0, 0);
    TVQAutoLock<CVQMutex> readLock(mReadLock);
    TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
    CVQIODevice reg;
    CVQIODevice* device = &mDevice;
    if (!mDevice.isOpened() || !isConnected()) {
        // A stopped server's full queue of pending connections would hold
        // this open for ever.
        if (!reg.open(registerDeviceName().c_str(), CVQIODevice::Read, stepMs(deadline))) {
            return false;
        }
        device = &reg;
    }
    uint8_t reply[6] = {};
    if (device->devctl(kVersionCommand, reply, sizeof reply, nullptr, stepMs(deadline))) {
        version = CVQVersion(uint16_t(reply[0] | reply[1] << 8), uint16_t(reply[2] | reply[3] << 8),
                             uint16_t(reply[4] | reply[5] << 8));
    }
    if (device == &reg) {
        (void)reg.close();
    }
    return true;
}

void CVQTraceChannel::noteSid()
{
    if (!sSidInitialized.exchange(true)) {
        char const* name = CVQTraceHelper::getInstance().getProcessName();
        VQSyslog::logMsg(0, VQSyslog::Warning, "[%s] sha-1 identification for SID has not been initialized",
                         name == nullptr ? "" : name);
    }
}

void CVQTraceChannel::writeFailed(int written, unsigned int frames)
{
    // The class of the failure from this write's own result: the device's last
    // error may already be a concurrent reader's.
    VQSyslog::logMsg(0, VQSyslog::Error, "Error during write(), closing trace device [%d]",
                     written == 0 ? int(CVQIODevice::TimedOut) : int(CVQIODevice::Failed));
    mDropped.fetch_add(frames);
    // From here no writer touches the device, and the ones waiting for this
    // lock give up their frames instead of waiting on the server again.
    connected.store(false);
}

void CVQTraceChannel::closeFailedDevice()
{
    // The reader may be waiting on the server (up to its read time-out): then
    // it closes the device itself, by connect(), once its read has ended.
    if (!mReadLock.tryLock()) {
        return;
    }
    TVQAutoUnLocker<CVQMutex> readLock(&mReadLock);
    TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
    if (!isConnected()) {
        closeDevice();
    }
}

void CVQTraceChannel::writeMessage(CVQTraceMessageData const& message)
{
    unsigned int const bufferSize = mBufferSize.load();
    unsigned int const cacheSize = mCacheSize.load();
    if (isConnected()) {
        noteSid();
        if (bufferSize == 0 && cacheSize == 0) {
            // The bound covers the wait for the lock too: behind a slow write
            // this one has only what is left of it.
            unsigned long long const deadline = VQOperatingSystem::calculateKernelTimeout(kWriteTimeoutMs);
            bool failed = false;
            {
                TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
                if (!isConnected()) {
                    mDropped.fetch_add(1);
                    return;
                }
                int const size = int(message.getStreamLength());
                int const written = mDevice.write(message.getStreamPtr(), size, msLeft(deadline));
                failed = written != size;
                if (failed) {
                    writeFailed(written, 1);
                }
            }
            if (failed) {
                closeFailedDevice();
            }
            return;
        }
        bool flush = false;
        {
            TVQAutoLock<CVQCriticalSection> queueLock(mQueueLock);
            appendLocked(message.takeBlock());
            flush = mQueueCount >= bufferSize;
        }
        if (flush) {
            flushQueue();
        }
        return;
    }
    if (cacheSize == 0) {
        mDropped.fetch_add(1);
        return;
    }
    noteSid();
    TVQAutoLock<CVQCriticalSection> queueLock(mQueueLock);
    if (mQueueCount < cacheSize) {
        appendLocked(message.takeBlock());
        return;
    }
    if (!mDropNewest.load()) {
        CVQTraceMessageData::SBlock* oldest = mpQueueHead;
        mpQueueHead = oldest->mpNext;
        if (mpQueueHead == nullptr) {
            mpQueueTail = nullptr;
        }
        --mQueueCount;
        CVQTraceMessageData::releaseBlock(oldest);
        appendLocked(message.takeBlock());
    }
    mDropped.fetch_add(1);
    if (!mOverflowReported.exchange(true)) {
        VQSyslog::logMsg(0, VQSyslog::Notice, "Cache overflow - skipping messages...");
    }
}

void CVQTraceChannel::appendLocked(CVQTraceMessageData::SBlock* block)
{
    block->mpNext = nullptr;
    if (mpQueueTail == nullptr) {
        mpQueueHead = block;
    } else {
        mpQueueTail->mpNext = block;
    }
    mpQueueTail = block;
    ++mQueueCount;
}

void CVQTraceChannel::flushBuffer()
{
    {
        TVQAutoLock<CVQCriticalSection> queueLock(mQueueLock);
        if (mQueueCount == 0) {
            return;
        }
    }
    flushQueue();
}

void CVQTraceChannel::flushQueue()
{
    // The write lock is taken before the queue lock, so batches leave in queue
    // order and other threads keep queueing while a batch is written.
    bool failed = false;
    {
        TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
        std::vector<uint8_t> batch;
        for (;;) {
            CVQTraceMessageData::SBlock* taken = nullptr;
            unsigned int frames = 0;
            {
                TVQAutoLock<CVQCriticalSection> queueLock(mQueueLock);
                if (!isConnected() || mpQueueHead == nullptr) {
                    break;
                }
                taken = mpQueueHead;
                CVQTraceMessageData::SBlock* last = taken;
                unsigned int bytes = CVQTraceMessageData::blockLength(last);
                --mQueueCount;
                while (bytes < kBatchBytes && last->mpNext != nullptr) {
                    last = last->mpNext;
                    bytes += CVQTraceMessageData::blockLength(last);
                    --mQueueCount;
                }
                mpQueueHead = last->mpNext;
                if (mpQueueHead == nullptr) {
                    mpQueueTail = nullptr;
                }
                last->mpNext = nullptr;
            }
            batch.clear();
            while (taken != nullptr) {
                CVQTraceMessageData::SBlock* next = taken->mpNext;
                uint8_t const* wire = taken->mWire;
                batch.insert(batch.end(), wire, wire + CVQTraceMessageData::blockLength(taken));
                CVQTraceMessageData::releaseBlock(taken);
                taken = next;
                ++frames;
            }
            // Each batch has the bound: a server that reads takes one batch after
            // another, however long the queue.
            int const size = int(batch.size());
            int const written = mDevice.write(batch.data(), size, kWriteTimeoutMs);
            if (written != size) {
                writeFailed(written, frames);
                failed = true;
                break;
            }
        }
    }
    if (failed) {
        closeFailedDevice();
    }
}

void CVQTraceChannel::readMessage(int timeoutMs)
{
    if (!isConnected()) {
        return;
    }
    mReadLock.lock();
    TVQAutoUnLocker<CVQMutex> readLock(&mReadLock);
    if (!isConnected() || !mDevice.isOpened()) {
        return;
    }
    TVQDeviceStream stream(mDevice, timeoutMs, -1);
    uint32_t const failures = TVQDeviceStream::eIOError | TVQDeviceStream::eReadEnded;
    bool complete = false;
    bool broken = false;
    while (!complete && (stream.getState() & failures) == 0) {
        size_t want = 5;
        if (mPending.size() >= 5 && mPending[0] == 9) {
            uint32_t const payload = getLE32(&mPending[1]);
            if (payload > kMaxPayload) {
                broken = true; // nothing after such a length can be trusted
                break;
            }
            want = 5 + payload;
        }
        if (mPending.size() >= want) {
            complete = true;
            break;
        }
        size_t const have = mPending.size();
        mPending.resize(want);
        unsigned int const got = stream.doRead(&mPending[have], unsigned(want - have));
        mPending.resize(have + got);
        if (got < want - have && (stream.getState() & TVQDeviceStream::eReadTimeout) != 0) {
            return; // the rest of the command comes with a later read
        }
    }
    if (!complete || broken) {
        VQSyslog::logMsg(0, VQSyslog::Error, "Error during read(), closing trace device");
        TVQAutoLock<CVQCriticalSection> writeLock(mWriteLock);
        closeDevice();
        return;
    }
    CVQTraceCommand command(mPending[0], getLE32(&mPending[1]));
    if (mPending.size() > 5) {
        command.mPayload.write(&mPending[5], unsigned(mPending.size() - 5));
    }
    mPending.clear();
    IVQCallback* callback = mpCallback;
    readLock.unlock();
    (*callback)(command);
}

void CVQTraceChannel::setBufferSize(unsigned int frames)
{
    mBufferSize.store(frames);
}

void CVQTraceChannel::setCacheSize(unsigned int frames)
{
    mCacheSize.store(frames);
}

void CVQTraceChannel::setRingBufferingMode(bool ring)
{
    mDropNewest.store(!ring);
}

unsigned int CVQTraceChannel::getCacheSize() const
{
    return mCacheSize.load();
}

unsigned int CVQTraceChannel::getQueuedCount() const
{
    TVQAutoLock<CVQCriticalSection> queueLock(mQueueLock);
    return mQueueCount;
}

unsigned int CVQTraceChannel::getDroppedCount() const
{
    return mDropped.load();
}
