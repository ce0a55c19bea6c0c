// The trace helper's view of its link to the trace server.
#pragma once

#include <atomic>

class CVQTraceMessageData;
class CVQVersion;

class IVQTraceChannel {
public:
    virtual ~IVQTraceChannel() = default;

    // No bound over a whole registration step: each of its waits has its own.
    static constexpr unsigned long long kNoDeadline = ~0ULL;

    virtual void writeMessage(CVQTraceMessageData const& message) = 0;
    // deadline (VQOperatingSystem::calculateKernelTimeout) bounds the whole
    // call on top of the bound of each of its waits.
    virtual bool connect(unsigned long long deadline) = 0;
    virtual void disconnect() = 0;
    virtual bool getTraceServerVersion(CVQVersion& version, unsigned long long deadline) = 0;
    virtual void setBufferSize(unsigned int /*frames*/) {}
    virtual void setCacheSize(unsigned int /*frames*/) {}
    virtual void setRingBufferingMode(bool /*ring*/) {}
    virtual unsigned int getCacheSize() const { return 0; }
    virtual void flushBuffer() {}

    bool connect() { return connect(kNoDeadline); }
    bool getTraceServerVersion(CVQVersion& version) { return getTraceServerVersion(version, kNoDeadline); }

    bool isConnected() const { return connected.load(std::memory_order_acquire); }

    // Read by every tracing thread without a lock.
    std::atomic<bool> connected{false};
};
