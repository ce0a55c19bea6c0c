/*
 * Reads the TCP settings from environment variables and applies them to sockets. Client and server
 * each keep a separate static copy.
 */
#include "xrb/XRBSettings.h"

#include "xrb/CXRBTCPSocket.h"

#include <cstdlib>

namespace XRB {

namespace {

int decimal(const char* variable, int unset)
{
    // The fallback serves only a missing variable: "250ms" gives 250, while text without a leading
    // number gives 0.
    const char* text = std::getenv(variable);
    return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : unset;
}

} // namespace

TcpSettings TcpSettings::fromEnvironment()
{
    TcpSettings s;
    s.forceTcp = decimal("XRB_FORCE_TCP", 0);
    // Presence alone counts, so even a value of 0 turns this on.
    s.noDelay = std::getenv("XRB_NODELAY_TCP") != nullptr;
    s.sendTimeoutMs = decimal("XRB_SEND_TIMEOUT", kDefaultTimeoutMs);
    s.recvTimeoutMs = decimal("XRB_RECV_TIMEOUT", kDefaultTimeoutMs);
    return s;
}

void TcpSettings::applyTo(CXRBTCPSocket& socket) const
{
    if (noDelay) {
        socket.setNoDelay(true);
    }
    // At 0 or below the socket keeps its own time-out, while linkTimeoutMs() still answers 10000.
    if (sendTimeoutMs > 0) {
        socket.setSendTimeout(static_cast<unsigned int>(sendTimeoutMs));
    }
    if (recvTimeoutMs > 0) {
        socket.setRecvTimeout(static_cast<unsigned int>(recvTimeoutMs));
    }
}

const TcpSettings& clientSettings()
{
    static const TcpSettings settings = TcpSettings::fromEnvironment();
    return settings;
}

const TcpSettings& serverSettings()
{
    static const TcpSettings settings = TcpSettings::fromEnvironment();
    return settings;
}

} // namespace XRB
