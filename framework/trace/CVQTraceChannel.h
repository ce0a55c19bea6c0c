// The process's link to the trace server: writes frames at once, in buffered
// batches or into a cache while the server is away, and reads the commands of
// the trace tool from the same device.
#pragma once

#include "framework/CVQCriticalSection.h"
#include "framework/CVQIODevice.h"
#include "framework/CVQMutex.h"
#include "framework/trace/CVQTraceMessageData.h"
#include "framework/trace/IVQTraceChannel.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CVQTraceCommand;

class CVQTraceChannel : public IVQTraceChannel {
public:
    // Receives each complete command read from the device.
    class IVQCallback {
    public:
        virtual ~IVQCallback() = default;
        virtual void operator()(CVQTraceCommand const& command) = 0;
    };

    // Largest command-9 payload accepted; a larger announcement is a broken peer.
    static constexpr uint32_t kMaxPayload = 64 * 1024;
    // Longest channel name that still forms a device name and registration text.
    static constexpr size_t kMaxNameLength = 124;
    // Bound for each open, the registration write and the version query, so
    // that a hung server cannot hang start-up.
    static constexpr int kRegisterTimeoutMs = 2000;
    // Bound of one write toward the server. Every tracing thread writes, the
    // D-Bus dispatcher among them, so this is how long a server that stopped
    // reading may hold a caller. A server that reads, even a busy one, makes
    // room in its socket long before; a write not done by then counts as failed.
    static constexpr int kWriteTimeoutMs = 250;

    explicit CVQTraceChannel(char const* name);
    ~CVQTraceChannel() override;

    using IVQTraceChannel::connect;
    using IVQTraceChannel::getTraceServerVersion;

    void writeMessage(CVQTraceMessageData const& message) override;
    bool connect(unsigned long long deadline) override;
    void disconnect() override;
    bool getTraceServerVersion(CVQVersion& version, unsigned long long deadline) override;
    void setBufferSize(unsigned int frames) override;
    void setCacheSize(unsigned int frames) override;
    void setRingBufferingMode(bool ring) override;
    unsigned int getCacheSize() const override;
    void flushBuffer() override;

    // Reads and executes one command, waiting at most timeoutMs.
    void readMessage(int timeoutMs);

    // Device path of a channel name, or empty when the name cannot form one
    // (null, too long, or with ".." components).
    static std::string deviceName(char const* name);
    static std::string registerDeviceName();

    // The process-wide flag of the SID notice; cleared again by command 18.
    static void resetSidFlag();

    unsigned int getQueuedCount() const;
    // Frames dropped since the link was last made (written while it was down
    // or failing, or pushed out of a full cache); the count is said in the
    // system log and starts again from 0 when the link is made again.
    unsigned int getDroppedCount() const;

private:
    void appendLocked(CVQTraceMessageData::SBlock* block);
    void flushQueue();
    void writeFailed(int written, unsigned int frames); // with the write lock held
    void closeFailedDevice();
    bool serverAnswers(int timeoutMs);
    void closeDevice(); // with the read and write locks held
    void noteSid();

    CVQIODevice mDevice;
    char const* mpName;
    // Held by the reader (the trace thread) and by whoever opens or closes the
    // device, so that no read meets a closed or reused descriptor.
    CVQMutex mReadLock;
    // Serialises device writes with the close of the device, so that no write
    // reaches a closed or reused descriptor and frames stay whole and in order.
    // A writer touches the device only while connected: a failed write leaves
    // the link down with the device still open until its reader lets it close,
    // and connect() opens the device without this lock, so no tracing thread
    // waits here on a server that does not answer.
    CVQCriticalSection mWriteLock;
    IVQCallback* mpCallback;

    mutable CVQCriticalSection mQueueLock;
    unsigned int mQueueCount;
    CVQTraceMessageData::SBlock* mpQueueHead;
    CVQTraceMessageData::SBlock* mpQueueTail;

    std::atomic<unsigned int> mBufferSize;
    std::atomic<unsigned int> mCacheSize;
    std::atomic<bool> mDropNewest;
    std::atomic<bool> mOverflowReported;
    std::atomic<unsigned int> mDropped;

    // A command cut short by a time-out keeps its bytes for the next read.
    std::vector<uint8_t> mPending;

    static std::atomic<bool> sSidInitialized;
};
