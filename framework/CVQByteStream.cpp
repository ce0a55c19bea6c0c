/*
 * Keeps written bytes in one buffer, with mLength marking the end of the data and mReadPos the
 * next byte to read. Writers call makeRoom before touching the buffer, then advance mLength; reads
 * move only mReadPos, so consumed bytes keep their room. mReadPos never exceeds mLength, which the
 * subtractions in doRead and readSkip rely on.
 */
#include "framework/CVQByteStream.h"

#include "framework/CVQAsserter.h"

#include <cstring>

namespace {
constexpr unsigned int kInitialCapacity = 32;
constexpr unsigned int kReadPiece = 64 * 1024;
} // namespace

CVQByteStream::CVQByteStream(unsigned int capacity)
{
    mData.resize(capacity);
}

bool CVQByteStream::waitToRead(int)
{
    return mReadPos < mLength;
}

bool CVQByteStream::makeRoom(unsigned int needed)
{
    if (needed <= mData.getSize()) {
        // Enough room is not enough to write: a forced reserve at the same size gives the stream
        // its own copy.
        if (mData.isShared()) {
            mData.reserve(mData.getSize(), true);
        }
        return true;
    }
    unsigned int capacity = kInitialCapacity;
    while (capacity < needed) {
        // Doubles from 32, so 100 needed bytes get 128. Above 0x7FFFFFFF doubling would wrap, so
        // the exact need is taken.
        capacity = capacity > 0x7FFFFFFFU ? needed : capacity * 2;
    }
    mData.reserve(capacity, mData.isShared());
    return true;
}

unsigned int CVQByteStream::doWrite(const void* source, unsigned int n)
{
    if (n == 0) {
        return 0;
    }
    if (source == nullptr || n > 0xFFFFFFFFU - mLength) {
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    if (!makeRoom(mLength + n)) {
        return 0;
    }
    std::memmove(mData.getBuffer() + mLength, source, n);
    mLength += n;
    return n;
}

unsigned int CVQByteStream::doRead(void* target, unsigned int n) const
{
    // Once a read has come up short, later calls return 0 and leave the target untouched.
    if (mReadError || n == 0) {
        return 0;
    }
    if (target == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    unsigned int available = mLength - mReadPos;
    unsigned int copied = n <= available ? n : available;
    if (copied != 0) {
        std::memcpy(target, getData() + mReadPos, copied);
    }
    mReadPos += copied;
    // Asking for 10 with 6 left copies 6, zeroes 4 and returns 6.
    if (copied < n) {
        std::memset(static_cast<unsigned char*>(target) + copied, 0, n - copied);
        mReadError = true;
    }
    return copied;
}

void CVQByteStream::readSkip(unsigned int n) const
{
    if (n > mLength - mReadPos) {
        mReadPos = mLength;
        mReadError = true;
        return;
    }
    mReadPos += n;
}

void CVQByteStream::reserve(unsigned int capacity, bool force)
{
    mData.reserve(capacity, force);
}

unsigned int CVQByteStream::readFromIStream(const IVQIStream& source, unsigned int count)
{
    unsigned int delivered = 0;
    while (delivered < count) {
        // At most 64 KiB of room is requested per round, so a large count alone does not cause a
        // large allocation.
        unsigned int piece = count - delivered < kReadPiece ? count - delivered : kReadPiece;
        if (piece > 0xFFFFFFFFU - mLength) {
            doCheapAssert(__LINE__, __FILE__);
            break;
        }
        if (!makeRoom(mLength + piece)) {
            break;
        }
        unsigned int got = source.read(mData.getBuffer() + mLength, piece);
        // Keeps mLength within the room just made, whatever the source reports.
        if (got > piece) {
            got = piece;
        }
        mLength += got;
        delivered += got;
        // A short piece is taken as the end of the source.
        if (got < piece) {
            break;
        }
    }
    return delivered;
}
