/*
 * Collects stream bytes in append() and cuts them into whole frames in next(), which can yield
 * several frames after one append.
 */
#include "platform/ResourceManagerFrame.h"

#include <cstring>

namespace qnx {
namespace rm {

void FrameReader::append(const uint8_t* data, size_t size)
{
    if (mBad || size == 0)
        return;
    // Frames already handed out are dropped here, not in next(), so draining many shifts the
    // remainder only once.
    if (mPos > 0) {
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + long(mPos));
        mPos = 0;
    }
    mBuffer.insert(mBuffer.end(), data, data + size);
}

FrameReader::Result FrameReader::next(FrameHeader& header, std::vector<uint8_t>& payload)
{
    if (mBad)
        return Result::Bad;
    const size_t available = mBuffer.size() - mPos;
    if (available < sizeof(FrameHeader))
        return Result::NeedMore;
    FrameHeader h;
    std::memcpy(&h, mBuffer.data() + mPos, sizeof(h));
    if (h.magic != FRAME_MAGIC || h.kind < mFirstKind || h.kind > mLastKind || h.size > mMaxPayload) {
        // With no valid size the next frame boundary is unknown, so the reader stays bad for good.
        mBad = true;
        mBuffer.clear();
        mPos = 0;
        return Result::Bad;
    }
    // With 30 bytes held and h.size 10, only 6 follow the header: mPos stays, and the header is
    // parsed again next time.
    if (available - sizeof(FrameHeader) < h.size)
        return Result::NeedMore;
    const uint8_t* start = mBuffer.data() + mPos + sizeof(FrameHeader);
    payload.assign(start, start + h.size);
    header = h;
    mPos += sizeof(FrameHeader) + h.size;
    if (mPos == mBuffer.size()) {
        mBuffer.clear();
        mPos = 0;
    }
    return Result::Frame;
}

} // namespace rm
} // namespace qnx
