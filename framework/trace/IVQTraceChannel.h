// The trace helper's view of its link to the trace server.
#pragma once

#include <atomic>

class CVQTraceMessageData;
class CVQVersion;

class IVQTraceChannel {
public:
    virtual ~IVQTraceChannel() = default;

    virtual void writeMessage(CVQTraceMessageData const& message) = 0;
    virtual bool connect() = 0;
    virtual void disconnect() = 0;
    virtual bool getTraceServerVersion(CVQVersion& version) = 0;
    virtual void setBufferSize(unsigned int /*frames*/) {}
    virtual void setCacheSize(unsigned int /*frames*/) {}
    virtual void setRingBufferingMode(bool /*ring*/) {}
    virtual unsigned int getCacheSize() const { return 0; }
    virtual void flushBuffer() {}

    bool isConnected() const { return connected.load(std::memory_order_acquire); }

    // Read by every tracing thread without a lock.
    std::atomic<bool> connected{false};
};
