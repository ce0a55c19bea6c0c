#include "framework/VQChannelAccess.h"

#include "framework/VQOperatingSystem.h"

#include <cerrno>

namespace {

constexpr unsigned long long kNoDeadline = ~0ULL;

size_t byteCount(int length)
{
    return length > 0 ? static_cast<size_t>(length) : 0;
}

// Both receive functions: one absolute deadline for the whole call, kept across
// interrupted attempts and discarded pulses, so the call never waits longer
// than the time-out in total.
int receiveUntil(int chid, void* buffer, int size, int timeoutMs, qnx::_msg_info* info, bool takePulses)
{
    const unsigned long long deadline =
        timeoutMs == -1 ? kNoDeadline : VQOperatingSystem::calculateKernelTimeout(timeoutMs);
    for (;;) {
        if (deadline != kNoDeadline &&
            !VQOperatingSystem::setKernelTimeout(deadline, static_cast<int>(qnx::TIMEOUT_RECEIVE))) {
            return -1;
        }
        const int rcvid = qnx::MsgReceive(chid, buffer, byteCount(size), info);
        if (rcvid == -1) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (rcvid == 0 && !takePulses) {
            continue;
        }
        return rcvid;
    }
}

} // namespace

bool VQChannelAccess::attach(int& coid, int const& chid, int pid, unsigned int nd)
{
    coid = qnx::ConnectAttach(nd, pid, chid, qnx::SIDE_CHANNEL, qnx::COF_CLOEXEC);
    return coid != -1;
}

bool VQChannelAccess::attachEx(int& coid, int const& chid, int pid, unsigned int nd, char const* /*name*/)
{
    return attach(coid, chid, pid, nd);
}

// A send is made exactly once. An interrupted send cannot tell whether the
// receiver already has the message, so repeating it could deliver it twice;
// the message layer therefore never fails a send with EINTR, and should it
// ever do, the caller sees the failure instead of a duplicate.
int VQChannelAccess::send(int const& coid, void const* msg, int length, void* reply, int replyLength)
{
    return qnx::MsgSend(coid, msg, byteCount(length), reply, byteCount(replyLength));
}

int VQChannelAccess::sendv(int const& coid, iovec const* parts, int partCount, iovec const* replyParts,
                           int replyPartCount)
{
    return qnx::MsgSendv(coid, parts, partCount, replyParts, replyPartCount);
}

int VQChannelAccess::receive(int const& chid, void* buffer, int size, int timeoutMs, qnx::_msg_info* info)
{
    return receiveUntil(chid, buffer, size, timeoutMs, info, false);
}

int VQChannelAccess::receiveMessageOrPulse(int const& chid, void* buffer, int size, int timeoutMs, qnx::_msg_info* info)
{
    return receiveUntil(chid, buffer, size, timeoutMs, info, true);
}

bool VQChannelAccess::sendPulse(int const& coid, signed char code, int value)
{
    // Priority -1: the calling thread's own.
    return qnx::MsgSendPulse(coid, -1, code, value) != -1;
}

bool VQChannelAccess::errorReply(int rcvid, int error)
{
    return qnx::MsgError(rcvid, error) != -1;
}

int VQChannelAccess::read(int rcvid, void* buffer, int size, int offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return qnx::MsgRead(rcvid, buffer, byteCount(size), static_cast<size_t>(offset));
}
