/*
 * Turns a stream of bytes into whole frames and reads the little-endian fields of their bodies.
 * Callers append() what arrived and call next() until it returns false; mPos marks how much of
 * mBuffer is used up. Body reads share one sticky failure flag, so a run of reads can be checked
 * once at its end.
 */
#include "tools/traceserver/TraceFrameReader.h"

#include <cstring>

void TraceFrameReader::append(uint8_t const* data, size_t size)
{
    if (mPos > 0 && mPos == mBuffer.size()) {
        mBuffer.clear();
        mPos = 0;
    }
    mBuffer.insert(mBuffer.end(), data, data + size);
}

bool TraceFrameReader::next(TraceFrame& frame)
{
    if (mBad || mBuffer.size() - mPos < 8) {
        return false;
    }
    uint8_t const* h = mBuffer.data() + mPos;
    uint32_t const bodyLength = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    // Judged before the body has arrived, so a broken length cannot make the reader wait and
    // buffer on. Nothing resets mBad, so later calls fail too.
    if (bodyLength > kMaxBody) {
        mBad = true;
        return false;
    }
    if (mBuffer.size() - mPos < 8 + size_t(bodyLength)) {
        return false;
    }
    frame.type = h[0];
    frame.subtype = h[1];
    frame.lengthField = uint16_t(h[2] | h[3] << 8);
    frame.body.assign(h + 8, h + 8 + bodyLength);
    mPos += 8 + bodyLength;
    if (mPos == mBuffer.size()) {
        mBuffer.clear();
        mPos = 0;
    }
    return true;
}

uint64_t TraceBodyReader::le(size_t n)
{
    if (!mOk || left() < n) {
        // Using up the rest makes left() 0, which ends loops over the body.
        mOk = false;
        mPos = mBody.size();
        return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        // Bytes 05 01 give 5 | 1 << 8 = 261.
        v |= uint64_t(mBody[mPos + i]) << (8 * i);
    }
    mPos += n;
    return v;
}

uint8_t TraceBodyReader::u8()
{
    return uint8_t(le(1));
}

uint16_t TraceBodyReader::u16()
{
    return uint16_t(le(2));
}

uint32_t TraceBodyReader::u32()
{
    return uint32_t(le(4));
}

void TraceBodyReader::skip(size_t n)
{
    mPos = n > left() ? mBody.size() : mPos + n;
}

std::string TraceBodyReader::text()
{
    if (!mOk) {
        return std::string();
    }
    auto const* start = mBody.data() + mPos;
    auto const* nul = static_cast<uint8_t const*>(std::memchr(start, 0, left()));
    size_t const n = nul == nullptr ? left() : size_t(nul - start);
    std::string result(reinterpret_cast<char const*>(start), n);
    mPos += nul == nullptr ? n : n + 1;
    return result;
}

std::string toHex(uint8_t const* data, size_t size)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
