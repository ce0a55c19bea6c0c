// Whether the peer behind a link is still there, asked without sending it
// anything: after the broker was lost, the links it watched are checked this way.
#pragma once

class CXRBTCPSocket;

namespace XRB {

// The channel of a process accepts a connection (the connection is let go at once).
bool channelReachable(int nd, int pid, int chid);
// The peer has not closed the socket (asked without waiting).
bool socketOpen(const CXRBTCPSocket& socket);

} // namespace XRB
