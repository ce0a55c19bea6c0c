/*
 * Takes in one message, which may come in several fragments, and gives typed reads over its joined
 * payload. Over QNX messaging the first fragment arrives on the first channel of the pair, the
 * rest on the second, and the stream replies to each fragment to release the next. Over TCP the
 * same headers and bodies are read one after another from the socket. Both ways append payload to
 * one buffer through growBy and commitChunk, and the read methods then move a position through it.
 * The first failure stays in mError, and later reads then do nothing.
 */
#include "xrb/CXRBIStream.h"

#include "framework/CVQString.h"
#include "framework/VQChannelAccess.h"
#include "xrb/XRBTrace.h"

#include <cerrno>
#include <cstring>

XRB_TRACE_SCOPE_DEF(CXRBIStream, receive);
XRB_TRACE_SCOPE_DEF(CXRBTCPIStream, receive);

namespace {

const char kBadVersion[] = "CXRBIStream::receive: bad protocol version (expected: %d.%d, received: %d.%d)";

} // namespace

CXRBIStream::CXRBIStream(const CXRBChannel& receivePair) : mReceivePair(receivePair) {}

// When receive() returns 0 the kernel has delivered a pulse instead of a message, and its bytes
// lie where the header would have been. They are copied out, so mHeader must not have been
// refilled since.
qnx::_pulse CXRBIStream::getPulse() const
{
    qnx::_pulse pulse;
    static_assert(sizeof(pulse) <= sizeof(mHeader), "a pulse lies in the header");
    std::memcpy(&pulse, &mHeader, sizeof(pulse));
    return pulse;
}

// A QNX sender stays blocked until it gets a reply, so every message that is dropped while its
// rcvid is open is answered with an error here.
void CXRBIStream::refuse(int rcvid, int error)
{
    if (!VQChannelAccess::errorReply(rcvid, error)) {
        CVQTraceScope trace(gsTraceServerScopeDef_sys_brovane_xrb_CXRBIStream_receive);
        trace.sendFormattedError("MsgError failed");
    }
}

// On overflow needed is set to the largest value, so that the caller's trace still has a number to
// show. mSize stays as it was; only commitChunk moves it, once the bytes are there.
bool CXRBIStream::growBy(unsigned int add, unsigned int& needed)
{
    if (!XRB::addLength(mSize, add, needed)) {
        needed = 0xFFFFFFFFu;
        mError = ENOMEM;
        return false;
    }
    return setCapacity(needed);
}

// Returns the rcvid of the message, 0 for a pulse, or -1 on an error or when the buffer cannot
// grow. A refused message is not reported: the loop waits for the next one, with the full timeout
// again. The caller owes the reply for a returned rcvid above 0.
int CXRBIStream::receive(int timeoutMs)
{
    XRB_TRACE_SCOPE(CXRBIStream, receive);
    for (;;) {
        close();
        mHeader = XRB::MessageHeader();
        mEventInfo = XRB::EventInfo();
        // Only the header is taken here; the rest stays with the blocked sender and is fetched by
        // offset with read(), once the lengths have been checked.
        int rcvid = VQChannelAccess::receiveMessageOrPulse(mReceivePair.getFirst(), &mHeader, XRB::HEADER_SIZE,
                                                           timeoutMs, &mInfo);
        if (rcvid <= 0) {
            return rcvid;
        }
        const XRB::HeaderFault fault = XRB::checkFirstFragment(mHeader, static_cast<std::size_t>(mInfo.srcmsglen));
        if (fault == XRB::HeaderFault::Version) {
            traceScope.sendFormattedError(kBadVersion, XRB::PROTOCOL_MAJOR, XRB::PROTOCOL_MINOR, mHeader.majorVersion,
                                          mHeader.minorVersion);
            refuse(rcvid, EINVAL);
            continue;
        }
        if (fault != XRB::HeaderFault::None) {
            traceScope.sendFormattedError("CXRBIStream::receive: MsgReceive() srcmsglen = %d", mInfo.srcmsglen);
            refuse(rcvid, EINVAL);
            continue;
        }
        // A disconnect request is handed on before the event info is read, so mEventInfo stays in
        // its initial state for it.
        if (mHeader.command == XRB::DisconnectRequest) {
            return rcvid;
        }
        if (VQChannelAccess::read(rcvid, &mEventInfo, XRB::EVENT_INFO_SIZE, XRB::HEADER_SIZE) !=
            static_cast<int>(XRB::EVENT_INFO_SIZE)) {
            traceScope.sendFormattedError("MsgRead EventInfo failed");
            refuse(rcvid, EINVAL);
            continue;
        }
        // Opened only now because the record needs the update id, which comes with the event info.
        mRecord.openFor(mHeader, mEventInfo.updateId, true);
        if (mRecord.has(XRBMessageRecord::MODE_INPUT)) {
            const iovec parts[2] = {{&mHeader, sizeof(mHeader)}, {&mEventInfo, sizeof(mEventInfo)}};
            // The last argument marks the end of the record: true when no payload follows or when
            // payload is not recorded.
            mRecord.writev(parts, 2,
                           mHeader.bodyLength == XRB::EVENT_INFO_SIZE || !mRecord.has(XRBMessageRecord::MODE_PAYLOAD));
        }
        Step step = receiveFirstPayload(rcvid);
        if (step == Step::Done) {
            step = receiveContinuations(rcvid, timeoutMs);
        }
        if (step == Step::Failed) {
            return -1;
        }
        if (step == Step::Done) {
            return rcvid;
        }
    }
}

CXRBIStream::Step CXRBIStream::receiveFirstPayload(int rcvid)
{
    // The body length counts the event info too: a body of 40 bytes with 16 of event info leaves n
    // = 24.
    const unsigned int n = mHeader.bodyLength - XRB::EVENT_INFO_SIZE; // checked: at least 16
    if (n < 1) {
        return Step::Done;
    }
    reset(n);
    if (mError != 0 || VQChannelAccess::read(rcvid, mpBuffer, static_cast<int>(n),
                                             XRB::HEADER_SIZE + XRB::EVENT_INFO_SIZE) != static_cast<int>(n)) {
        // Only a sender that went away leaves fewer bytes than it announced.
        CVQTraceScope trace(gsTraceServerScopeDef_sys_brovane_xrb_CXRBIStream_receive);
        trace.sendFormattedError("MsgRead failed");
        refuse(rcvid, EINVAL);
        return Step::Refused;
    }
    mSize = n;
    if (mRecord.has(XRBMessageRecord::MODE_INPUT | XRBMessageRecord::MODE_PAYLOAD)) {
        const iovec part = {mpBuffer, n};
        mRecord.writev(&part, 1, !mHeader.moreFragments());
    }
    return Step::Done;
}

// rcvid is replaced with each fragment, so on Done it names the last one received, the only one
// still waiting for a reply. A timeout or a bad fragment drops the whole message, including the
// parts already joined.
CXRBIStream::Step CXRBIStream::receiveContinuations(int& rcvid, int timeoutMs)
{
    CVQTraceScope trace(gsTraceServerScopeDef_sys_brovane_xrb_CXRBIStream_receive);
    // An endless wait applies only to the first fragment. Without this limit a sender that stops
    // halfway would block the receiver for good.
    const int waitMs = timeoutMs == -1 ? kContinuationTimeoutMs : timeoutMs;
    bool more = mHeader.moreFragments();
    while (more) {
        // The empty reply unblocks the sender so that it can send its next fragment; waiting on
        // the second channel before it would stall both sides.
        if (qnx::MsgReply(rcvid, 0, nullptr, 0) == -1) {
            // The sender is gone: the rest of its message never comes.
            trace.sendFormattedError("MsgReply failed");
            return Step::Refused;
        }
        XRB::MessageHeader next;
        qnx::_msg_info info = {};
        for (;;) {
            rcvid = VQChannelAccess::receive(mReceivePair.getSecond(), &next, XRB::HEADER_SIZE, waitMs, &info);
            if (rcvid <= 0) {
                return Step::Refused;
            }
            const XRB::HeaderFault fault = XRB::checkContinuation(next, static_cast<std::size_t>(info.srcmsglen));
            if (fault == XRB::HeaderFault::None) {
                break;
            }
            refuse(rcvid, EINVAL);
            // A message too short to be a fragment is refused and the wait goes on, without giving
            // up the message being joined.
            if (fault != XRB::HeaderFault::Short) {
                return Step::Refused; // a continuation of this message that cannot be read
            }
        }
        more = next.moreFragments();
        const unsigned int length = next.bodyLength;
        if (length == 0) {
            continue;
        }
        unsigned int needed = 0;
        if (!growBy(length, needed)) {
            trace.sendFormattedError("CXRBIStream::receive Out of Memory (capacity :%u)", needed);
            refuse(rcvid, ENOMEM);
            // Set after refuse(), whose calls may change errno, so that the caller sees ENOMEM
            // along with the -1.
            errno = ENOMEM;
            return Step::Failed;
        }
        if (VQChannelAccess::read(rcvid, mpBuffer + mSize, static_cast<int>(length), XRB::HEADER_SIZE) !=
            static_cast<int>(length)) {
            trace.sendFormattedError("MsgRead failed");
            refuse(rcvid, EINVAL);
            return Step::Refused;
        }
        commitChunk(next, length, !more);
    }
    return Step::Done;
}

// The chunk must already lie at mpBuffer + mSize. It is recorded before mSize moves, since that
// same address is what the record takes.
void CXRBIStream::commitChunk(XRB::MessageHeader& header, unsigned int length, bool last)
{
    if (mRecord.has(XRBMessageRecord::MODE_INPUT | XRBMessageRecord::MODE_PAYLOAD)) {
        const iovec parts[2] = {{&header, sizeof(header)}, {mpBuffer + mSize, length}};
        mRecord.writev(parts, 2, last);
    }
    mSize += length;
}

// Values are aligned to their own width, counted from the start of the payload; width must be a
// power of two. At position 5 a 4-byte value is read from 8 to 11 and the position becomes 12,
// which needs mSize of at least 12. The sum is done in 64 bits so that it cannot wrap. On failure
// value and position are left alone.
bool CXRBIStream::readValue(void* value, unsigned int width) const
{
    if (mError != 0) {
        return false;
    }
    const unsigned long long aligned = (static_cast<unsigned long long>(mReadPosition) + width - 1) & ~(width - 1ull);
    if (aligned + width > mSize) {
        mError = ERANGE;
        return false;
    }
    std::memcpy(value, mpBuffer + aligned, width);
    mReadPosition = static_cast<unsigned int>(aligned + width);
    return true;
}

// A bool travels as a whole int, and anything but 0 is true. On failure value keeps what it had.
void CXRBIStream::readBool(bool& value) const
{
    int word = 0;
    if (readValue(&word, sizeof(word))) {
        value = word != 0;
    }
}

// Raw bytes are taken without alignment; a following readValue skips any padding itself.
void CXRBIStream::read(void* data, unsigned int length) const
{
    if (mError != 0 || length == 0) {
        return;
    }
    if (data == nullptr || static_cast<unsigned long long>(mReadPosition) + length > mSize) {
        mError = ERANGE;
        return;
    }
    std::memcpy(data, mpBuffer + mReadPosition, length);
    mReadPosition += length;
}

// The text is a count followed by that many bytes: "abc" has count 4 and yields 3 characters. A
// count of 0 gives an empty string, as does a count that cannot be read, but an earlier error or a
// count beyond the payload leaves text unchanged.
void CXRBIStream::read(CVQString& text) const
{
    if (mError != 0) {
        return;
    }
    unsigned int count = 0;
    if (!readValue(&count, sizeof(count)) || count == 0) {
        text = CVQString();
        return;
    }
    if (static_cast<unsigned long long>(mReadPosition) + count > mSize) {
        mError = ERANGE;
        return;
    }
    // The last counted byte is the NUL.
    text = CVQString(reinterpret_cast<const char*>(mpBuffer + mReadPosition), count - 1);
    mReadPosition += count;
}

// The caller has already read the first header from the socket, so receive() starts with the event
// info.
CXRBTCPIStream::CXRBTCPIStream(const XRB::MessageHeader& header, const CXRBTCPSocket& socket) : mSocket(socket)
{
    mHeader = header;
}

// Nothing is returned: the caller has to look at the error state. After a failure the socket may
// stand in the middle of a message, so the next bytes need not be a header.
void CXRBTCPIStream::receive()
{
    XRB_TRACE_SCOPE(CXRBTCPIStream, receive);
    // The length is checked first, as the subtraction below would wrap for a body smaller than the
    // event info.
    if (mHeader.bodyLength < XRB::EVENT_INFO_SIZE || mHeader.bodyLength > XRB::MAX_BODY_SIZE ||
        mSocket.recv(&mEventInfo, XRB::EVENT_INFO_SIZE) != static_cast<int>(XRB::EVENT_INFO_SIZE)) {
        mError = EIO;
        return;
    }
    mRecord.openFor(mHeader, mEventInfo.updateId, true);
    if (mRecord.has(XRBMessageRecord::MODE_INPUT)) {
        const iovec parts[2] = {{&mHeader, sizeof(mHeader)}, {&mEventInfo, sizeof(mEventInfo)}};
        mRecord.writev(parts, 2,
                       mHeader.bodyLength == XRB::EVENT_INFO_SIZE || !mRecord.has(XRBMessageRecord::MODE_PAYLOAD));
    }
    const bool payload = mRecord.has(XRBMessageRecord::MODE_INPUT | XRBMessageRecord::MODE_PAYLOAD);
    const unsigned int n = mHeader.bodyLength - XRB::EVENT_INFO_SIZE;
    if (n >= 1) {
        reset(n);
        // A buffer that could not be made is reported as EIO as well, unlike the ENOMEM of a later
        // fragment.
        if (mError != 0 || mSocket.recv(mpBuffer, static_cast<int>(n)) != static_cast<int>(n)) {
            mError = EIO;
            return;
        }
        mSize = n;
        if (payload) {
            const iovec part = {mpBuffer, n};
            mRecord.writev(&part, 1, !mHeader.moreFragments());
        }
    }
    bool more = mHeader.moreFragments();
    while (more) {
        XRB::MessageHeader next;
        // Fragments follow each other directly in the stream, so no reply is sent between them as
        // there is over QNX messages.
        if (mSocket.recv(&next, XRB::HEADER_SIZE) != static_cast<int>(XRB::HEADER_SIZE) ||
            XRB::checkStreamHeader(next, false) != XRB::HeaderFault::None) {
            mError = EIO;
            return;
        }
        more = next.moreFragments();
        const unsigned int length = next.bodyLength;
        if (length == 0) {
            continue;
        }
        unsigned int needed = 0;
        if (!growBy(length, needed)) {
            traceScope.sendFormattedError("CXRBTCPIStream::receive Out of Memory (capacity :%u)", needed);
            return; // error ENOMEM
        }
        if (mSocket.recv(mpBuffer + mSize, static_cast<int>(length)) != static_cast<int>(length)) {
            mError = EIO;
            return;
        }
        commitChunk(next, length, !more);
    }
}
