/*
 * Builds trace frames piece by piece in a single malloc block, so that header and body form one
 * contiguous stream. Each write appends behind the body length held in the wire header itself,
 * which is the only record of how much is filled. reset starts a new frame and keeps a block that
 * is large enough. takeBlock passes the block on and leaves a fresh one behind; from then on the
 * receiver must free the old block with releaseBlock.
 */
#include "framework/trace/CVQTraceMessageData.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void putLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t getLE32(uint8_t const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr unsigned int kMinCapacity = 16;

CVQTraceMessageData::SBlock* allocBlock(unsigned int capacity)
{
    // malloc is required here because grow resizes the block with realloc and releaseBlock frees
    // it with free.
    void* mem = std::malloc(sizeof(CVQTraceMessageData::SBlock) + capacity);
    if (mem == nullptr) {
        std::abort(); // the trace path has no way to report an exhausted heap
    }
    auto* block = static_cast<CVQTraceMessageData::SBlock*>(mem);
    block->mpNext = nullptr;
    block->mCapacity = capacity;
    // A zeroed header makes the body length read as 0, so the first write lands at the start of
    // the body.
    std::memset(block->mWire, 0, sizeof block->mWire);
    return block;
}

} // namespace

CVQTraceMessageData::CVQTraceMessageData(unsigned char type, unsigned char subtype, unsigned short capacityHint)
    : mpBlock(nullptr)
{
    reset(type, subtype, capacityHint);
}

CVQTraceMessageData::~CVQTraceMessageData()
{
    releaseBlock(mpBlock);
}

void CVQTraceMessageData::reset(unsigned char type, unsigned char subtype, unsigned short capacityHint)
{
    unsigned int const capacity = capacityHint < kMinCapacity ? kMinCapacity : capacityHint;
    if (mpBlock == nullptr) {
        mpBlock = allocBlock(capacity);
    } else if (mpBlock->mCapacity < capacity) {
        releaseBlock(mpBlock);
        mpBlock = allocBlock(capacity);
    }
    mpBlock->mpNext = nullptr;
    // Clearing the header empties the body: old bytes stay in the block but no longer count.
    std::memset(mpBlock->mWire, 0, sizeof mpBlock->mWire);
    mpBlock->mWire[0] = type;
    mpBlock->mWire[1] = subtype;
}

uint8_t* CVQTraceMessageData::body() const
{
    return mpBlock->mWire + sizeof mpBlock->mWire;
}

void CVQTraceMessageData::grow(unsigned int bodySize)
{
    if (mpBlock == nullptr) {
        mpBlock = allocBlock(bodySize < kMinCapacity ? kMinCapacity : bodySize);
        return;
    }
    if (bodySize <= mpBlock->mCapacity) {
        return;
    }
    // realloc may move the block, so a pointer taken from body or getStreamPtr before a write must
    // not be used after it.
    void* mem = std::realloc(mpBlock, sizeof(SBlock) + bodySize);
    if (mem == nullptr) {
        std::abort();
    }
    mpBlock = static_cast<SBlock*>(mem);
    mpBlock->mCapacity = bodySize;
}

void CVQTraceMessageData::writeBytes(void const* data, unsigned int size)
{
    if (size == 0 || data == nullptr) {
        return;
    }
    unsigned int const length = getBodyLength();
    grow(length + size);
    std::memcpy(body() + length, data, size);
    putLE32(mpBlock->mWire + 4, length + size);
}

void CVQTraceMessageData::writeUInt8(uint8_t value)
{
    writeBytes(&value, 1);
}

void CVQTraceMessageData::writeUInt16(uint16_t value)
{
    uint8_t b[2];
    putLE16(b, value);
    writeBytes(b, sizeof b);
}

void CVQTraceMessageData::writeUInt32(uint32_t value)
{
    uint8_t b[4];
    putLE32(b, value);
    writeBytes(b, sizeof b);
}

void CVQTraceMessageData::writeString(char const* text, unsigned int limit, unsigned int pad)
{
    if (text == nullptr) {
        return;
    }
    size_t n = std::strlen(text);
    // With limit 4, "abcdef" is cut to the 3 bytes "abc", which leaves room for the NUL.
    if (limit != 0 && n > limit - 1) {
        n = limit - 1;
    }
    writeBytes(text, static_cast<unsigned int>(n));
    // With 3 text bytes, pad 8 gives 5 zeros and pad 0 gives 1. Text that already fills pad still
    // gets one NUL, so 8 bytes with pad 8 take 9.
    unsigned int const zeros = pad > n ? static_cast<unsigned int>(pad - n) : 1U;
    unsigned int const length = getBodyLength();
    grow(length + zeros);
    std::memset(body() + length, 0, zeros);
    putLE32(mpBlock->mWire + 4, length + zeros);
}

// Independent of the 32-bit body length: the write methods do not touch this field, and it stays 0
// after reset until set here.
void CVQTraceMessageData::setLength(uint16_t length)
{
    putLE16(mpBlock->mWire + 2, length);
}

uint8_t CVQTraceMessageData::getType() const
{
    return mpBlock->mWire[0];
}

uint8_t CVQTraceMessageData::getSubtype() const
{
    return mpBlock->mWire[1];
}

unsigned int CVQTraceMessageData::getBodyLength() const
{
    return mpBlock == nullptr ? 0 : getLE32(mpBlock->mWire + 4);
}

uint8_t const* CVQTraceMessageData::getStreamPtr() const
{
    return mpBlock->mWire;
}

unsigned int CVQTraceMessageData::getStreamLength() const
{
    return blockLength(mpBlock);
}

CVQTraceMessageData::SBlock* CVQTraceMessageData::takeBlock() const
{
    SBlock* block = mpBlock;
    uint8_t const type = block->mWire[0];
    uint8_t const subtype = block->mWire[1];
    mpBlock = nullptr;
    // Keep the frame usable: an empty body of the same type.
    mpBlock = allocBlock(kMinCapacity);
    mpBlock->mWire[0] = type;
    mpBlock->mWire[1] = subtype;
    return block;
}

void CVQTraceMessageData::releaseBlock(SBlock* block)
{
    std::free(block);
}

unsigned int CVQTraceMessageData::blockLength(SBlock const* block)
{
    // The 8 is the wire header, so a 5-byte body gives a stream of 13 bytes.
    return block == nullptr ? 0 : 8 + getLE32(block->mWire + 4);
}
