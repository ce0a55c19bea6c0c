// A TCP/IPv4 socket descriptor as a plain value: the listening, connecting,
// readiness and complete-transfer operations the XRB links need.
#pragma once

#include "framework/TVQVector.h"

#include <cstddef>
#include <sys/uio.h>

class CXRBTCPSocket {
public:
    CXRBTCPSocket() = default;
    ~CXRBTCPSocket() = default;

    // Wraps a descriptor the caller made (for example one end of a socket pair).
    static CXRBTCPSocket fromDescriptor(int descriptor)
    {
        CXRBTCPSocket socket;
        socket.mSocket = descriptor;
        return socket;
    }

    bool isValid() const { return mSocket != -1; }
    int getDescriptor() const { return mSocket; }

    // Listening socket on port (0: chosen by the system) and address (0: any), host order.
    [[nodiscard]] bool create(int port, unsigned int address);
    [[nodiscard]] bool connect(unsigned int address, int port);
    [[nodiscard]] bool accept(CXRBTCPSocket& out);

    // Index of the first readable socket in list order; -2 on time-out or
    // interruption; -1 on error, more than 256 sockets, or nothing readable.
    [[nodiscard]] static int select(const CXRBTCPSocket* list, unsigned int count, int timeoutMs);
    static int select(const TVQVector<CXRBTCPSocket>& list, int timeoutMs)
    {
        return select(list.getSize() > 0 ? list.get(0) : nullptr, static_cast<unsigned int>(list.getSize()), timeoutMs);
    }

    // Exactly n bytes: n; 0 for no buffer or n < 1; -3 when the peer closed first; -1 on error.
    [[nodiscard]] int recv(void* buffer, int n);
    // Exactly n bytes: n; 0 for no buffer or n < 1; -1 on error.
    [[nodiscard]] int send(const void* buffer, int n);
    // All parts: the total; 0 when the first write fails; the bytes written so
    // far when a later write fails.
    [[nodiscard]] int send(const iovec* parts, int count);
    // As send(parts, count), given up once the absolute monotonic deadline
    // (ns, as VQOperatingSystem::calculateKernelTimeout gives it; all ones
    // for none) has passed while the peer takes nothing.
    [[nodiscard]] int sendUntil(const iovec* parts, int count, unsigned long long deadlineNs);

    bool getPeerName(char* text, int size, unsigned short* port);
    [[nodiscard]] bool getLocalName(unsigned int& address) const;
    // The peer's IPv4 address, host order.
    [[nodiscard]] bool getPeerAddress(unsigned int& address) const;
    int getLocalPort();

    void setSendTimeout(unsigned int ms);
    void setRecvTimeout(unsigned int ms);
    void setNoDelay(bool on);

    void close();
    // Ends both directions without giving up the descriptor: the peer sees the
    // end, a blocked wait on it wakes, and the owner still closes it once.
    void shutdown();
    int getLastError();

    static const unsigned int MAX_SELECT_SOCKETS = 256;

private:
    int mSocket = -1;
};

// Drops the first `written` bytes from a list of parts: whole parts go, the
// part that was cut is shortened from its front. Returns the parts left.
int xrbAdvanceParts(iovec*& parts, int count, std::size_t written);
