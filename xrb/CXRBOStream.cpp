#include "xrb/CXRBOStream.h"

#include "framework/CVQBuffer.h"
#include "framework/CVQMutex.h"
#include "framework/CVQString.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQOperatingSystem.h"
#include "platform/QnxMsg.h"

#include <cerrno>
#include <cstring>

namespace {

// Fragments of one message must reach a shared TCP socket without fragments of
// another message between them; one lock per group of descriptors does it.
const int kSocketLocks = 16;
CVQMutex& socketLock(int descriptor)
{
    static CVQMutex locks[kSocketLocks];
    return locks[static_cast<unsigned int>(descriptor) % kSocketLocks];
}

} // namespace

CXRBOStream::CXRBOStream(const CXRBChannel& channel, const CXRBTCPSocket& socket, XRB::RequestType type,
                         XRB::Command command, unsigned int updateId, const SPartyID& client, const SPartyID& server,
                         int seq)
{
    init(channel, socket, type, command, updateId, client, server, seq == 0 ? XRB::createId() : seq);
}

CXRBOStream::CXRBOStream(const CXRBChannel& channel, const CXRBTCPSocket& socket, XRB::ResultType type,
                         XRB::Command command, unsigned int updateId, int seq, const SPartyID& client,
                         const SPartyID& server)
{
    init(channel, socket, type, command, updateId, client, server, seq);
}

void CXRBOStream::init(const CXRBChannel& channel, const CXRBTCPSocket& socket, unsigned int type, XRB::Command command,
                       unsigned int updateId, const SPartyID& client, const SPartyID& server, int seq)
{
    mChannel = channel;
    mSocket = socket;
    mHeader = XRB::makeHeader(command, server, client);
    mEventInfo.type = type;
    mEventInfo.updateId = updateId;
    mEventInfo.sequence = static_cast<unsigned int>(seq);
    mRecord.openFor(mHeader, updateId, false);
}

bool CXRBOStream::makeRoom(unsigned int bytes)
{
    if (mError != 0) {
        return false;
    }
    unsigned int needed = 0;
    if (!XRB::addLength(mSize, bytes, needed)) {
        mError = ENOMEM;
        return false;
    }
    return needed < mCapacity || setCapacity(needed);
}

void CXRBOStream::writeValue(const void* value, unsigned int width)
{
    // Room for the value and its worst alignment gap.
    if (!makeRoom(width * 2)) {
        return;
    }
    const unsigned int aligned = (mSize + width - 1) & ~(width - 1);
    std::memset(mpBuffer + mSize, 0, aligned - mSize);
    std::memcpy(mpBuffer + aligned, value, width);
    mSize = aligned + width;
}

void CXRBOStream::write(bool value)
{
    write<int>(value ? 1 : 0);
}

void CXRBOStream::write(const void* data, unsigned int length)
{
    if (length == 0 || data == nullptr || !makeRoom(length)) {
        return;
    }
    std::memcpy(mpBuffer + mSize, data, length);
    mSize += length;
}

void CXRBOStream::write(const CVQString& text)
{
    if (text.getByteLength() == 0) {
        write<unsigned int>(0);
        return;
    }
    // The count holds the NUL, which goes out with the text.
    const unsigned int count = text.getByteLength() + 1;
    write<unsigned int>(count);
    write(text.c_str(), count);
}

void CXRBOStream::write(const CVQBuffer& buffer)
{
    write<unsigned int>(buffer.getSize());
    write(buffer.getData(), buffer.getSize());
}

bool CXRBOStream::armTimeout(unsigned long long deadline)
{
    return deadline == ~0ULL ||
           VQOperatingSystem::setKernelTimeout(deadline, static_cast<int>(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY));
}

namespace {

// Walks the fragments of one message: fills the parts of each and its header.
struct FragmentWalk {
    XRB::MessageHeader& header;
    XRB::EventInfo& eventInfo;
    const unsigned char* payload;
    unsigned int size;

    // Parts of fragment index: header, [event info,] payload part. Returns the count.
    int parts(unsigned int index, iovec (&iov)[3], bool& more) const
    {
        const XRB::Fragment f = XRB::fragmentAt(size, index);
        header.bodyLength = f.bodyLength;
        header.flags = f.more ? (header.flags | XRB::FLAG_MORE_FRAGMENTS) : (header.flags & ~XRB::FLAG_MORE_FRAGMENTS);
        more = f.more;
        int n = 0;
        iov[n++] = {&header, sizeof(header)};
        if (index == 0) {
            iov[n++] = {&eventInfo, sizeof(eventInfo)};
        }
        if (f.payloadLength > 0) {
            iov[n++] = {const_cast<unsigned char*>(payload) + f.payloadOffset, f.payloadLength};
        }
        return n;
    }
};

} // namespace

template <typename SendFragment>
int CXRBOStream::sendFragments(SendFragment sendFragment)
{
    // A message whose payload could not be written whole is not sent at all.
    if (mError != 0) {
        errno = mError;
        return -1;
    }
    const FragmentWalk walk{mHeader, mEventInfo, mpBuffer, mSize};
    const unsigned int count = XRB::fragmentCount(mSize);
    const bool output = mRecord.has(XRBMessageRecord::MODE_OUTPUT);
    const bool payload = mRecord.has(XRBMessageRecord::MODE_PAYLOAD);
    for (unsigned int i = 0; i < count; ++i) {
        iovec iov[3];
        bool more = false;
        const int n = walk.parts(i, iov, more);
        if (output && i == 0) {
            mRecord.writev(iov, payload ? n : 2, !(payload && more));
        } else if (output && payload) {
            mRecord.writev(iov, n, !more);
        }
        if (!sendFragment(i, iov, n)) {
            return -1;
        }
    }
    return 0;
}

int CXRBOStream::send(int timeoutMs)
{
    if (mSocket.isValid()) {
        return sendTCP(timeoutMs);
    }
    // One deadline for the whole message: a receiver that stops replying
    // half-way holds the sender no longer than one that never answers.
    const unsigned long long deadline = VQOperatingSystem::calculateKernelTimeout(timeoutMs);
    return sendFragments([this, deadline](unsigned int index, const iovec* iov, int n) {
        if (!armTimeout(deadline)) {
            return false;
        }
        // First fragments go to the first channel, continuations to the second.
        const int coid = index == 0 ? mChannel.getFirst() : mChannel.getSecond();
        return qnx::MsgSendv(coid, iov, n, nullptr, 0) != -1;
    });
}

int CXRBOStream::sendTCP(int timeoutMs)
{
    const unsigned long long deadline = VQOperatingSystem::calculateKernelTimeout(timeoutMs);
    TVQAutoLock<CVQMutex> lock(socketLock(mSocket.getDescriptor()));
    return sendFragments([this, deadline](unsigned int /*index*/, const iovec* iov, int n) {
        int total = 0;
        for (int p = 0; p < n; ++p) {
            total += static_cast<int>(iov[p].iov_len);
        }
        const int written = mSocket.sendUntil(iov, n, deadline);
        if (written == total) {
            return true;
        }
        if (written > 0) {
            // Part of a fragment is on the wire: the peer can no longer find
            // the next header, so the link is ended rather than left out of step.
            mSocket.shutdown();
        }
        return false;
    });
}
