// Process-wide TCP settings of the middleware, read from the environment once
// by the first client ("XRB_FORCE_TCP" too) and by the first server.
#pragma once

class CXRBTCPSocket;

namespace XRB {

struct TcpSettings {
    int forceTcp = 0;          // "XRB_FORCE_TCP": 1 or more tries TCP first (clients only)
    bool noDelay = false;      // "XRB_NODELAY_TCP" set
    int sendTimeoutMs = 10000; // "XRB_SEND_TIMEOUT", applied to sockets when above 0
    int recvTimeoutMs = 10000; // "XRB_RECV_TIMEOUT", applied to sockets when above 0

    // The bound of every send made on a link, over message passing and TCP
    // alike: the send time-out when above 0, else its default. A peer that
    // stops reading or replying fails the send after it rather than holding
    // the sender (and the lock it sends under) for ever.
    int linkTimeoutMs() const { return sendTimeoutMs > 0 ? sendTimeoutMs : kDefaultTimeoutMs; }

    static const int kDefaultTimeoutMs = 10000;
    static TcpSettings fromEnvironment();
    void applyTo(CXRBTCPSocket& socket) const;
};

// Each fixed by its first call.
const TcpSettings& clientSettings();
const TcpSettings& serverSettings();

} // namespace XRB
