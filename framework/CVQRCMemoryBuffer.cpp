/*
 * Keeps a byte block and its reference count in one allocation, which copies share until the last
 * holder frees it. Size 0 and refused sizes use the static sNullBuffer, which the counting methods
 * recognise by its address and skip.
 */
#include "framework/CVQRCMemoryBuffer.h"

#include "framework/CVQAsserter.h"
#include "framework/VQMemory.h"

#include <cstddef>
#include <new>

CVQRCMemoryBuffer::Block CVQRCMemoryBuffer::sNullBuffer{{1}, 0, nullptr};

namespace {
constexpr unsigned int kHeader = (sizeof(CVQRCMemoryBuffer::Block) + 7U) & ~7U;
// The largest size for which rounding up to 8 and adding kHeader still fit in 32 bits.
constexpr unsigned int kMaxSize = 0xFFFFFFFFU - kHeader - 7U;
} // namespace

CVQRCMemoryBuffer::CVQRCMemoryBuffer(unsigned int size) : mBlock(&sNullBuffer)
{
    if (size == 0) {
        return;
    }
    if (size > kMaxSize) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    // Size 13 gives 20 & ~7 = 16 bytes of room, while the block still records 13.
    unsigned int rounded = (size + 7U) & ~7U;
    void* raw = VQMemory::allocChecked(kHeader + rounded);
    mBlock = new (raw) Block{{1}, size, static_cast<unsigned char*>(raw) + kHeader};
}

CVQRCMemoryBuffer::CVQRCMemoryBuffer(const CVQRCMemoryBuffer& other) : mBlock(other.mBlock)
{
    addRef();
}

CVQRCMemoryBuffer& CVQRCMemoryBuffer::operator=(const CVQRCMemoryBuffer& other)
{
    if (mBlock != other.mBlock) {
        Block* previous = mBlock;
        mBlock = other.mBlock;
        addRef();
        // Takes over the old block without counting it, so its destructor gives back the reference
        // this object held.
        CVQRCMemoryBuffer dropped;
        dropped.mBlock = previous;
    }
    return *this;
}

void CVQRCMemoryBuffer::addRef()
{
    if (mBlock != &sNullBuffer) {
        mBlock->refCount.fetch_add(1, std::memory_order_relaxed);
    }
}

void CVQRCMemoryBuffer::removeRef()
{
    if (mBlock != &sNullBuffer && mBlock->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        mBlock->~Block();
        VQMemory::release(mBlock);
    }
    mBlock = &sNullBuffer;
}

unsigned char* CVQRCMemoryBuffer::getBuffer()
{
    if (isShared()) {
        doCheapAssert(__LINE__, __FILE__);
    }
    return mBlock->data;
}
