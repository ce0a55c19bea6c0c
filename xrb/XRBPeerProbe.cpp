/*
 * Tests a link's peer by a trial attach to its channel or by polling its socket.
 */
#include "xrb/XRBPeerProbe.h"

#include "platform/QnxMsg.h"
#include "xrb/CXRBTCPSocket.h"

#include <cerrno>
#include <poll.h>

namespace XRB {

bool channelReachable(int nd, int pid, int chid)
{
    // On QNX pid 0 means the calling process, so an unset pid could otherwise reach one of our own
    // channels.
    if (pid <= 0 || chid <= 0) {
        return false;
    }
    const int coid = qnx::ConnectAttach(static_cast<unsigned int>(nd), pid, chid, qnx::SIDE_CHANNEL, qnx::COF_CLOEXEC);
    if (coid == -1) {
        return false;
    }
    (void)qnx::ConnectDetach(coid);
    return true;
}

bool socketOpen(const CXRBTCPSocket& socket)
{
    if (!socket.isValid()) {
        return false;
    }
    pollfd p{socket.getDescriptor(), POLLRDHUP, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // No pending event (rc 0) counts as open, and so does unread data alone; a failed poll counts
    // as closed.
    return rc == 0 || (rc > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0);
}

} // namespace XRB
