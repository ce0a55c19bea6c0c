/*
 * Resizes by building a new block and assigning it over the old one, so other holders of a shared
 * block keep their bytes. reserve only decides whether resize is needed, and copyTo goes through
 * reserve before it writes.
 */
#include "framework/CVQBuffer.h"

#include "framework/CVQAsserter.h"

#include <cstdint>
#include <cstring>

void CVQBuffer::resize(unsigned int size, bool force)
{
    if (size == getSize() && !force) {
        return;
    }
    // The old block stays in place until the assignment at the end, since its bytes are still to
    // be copied. Growing from 8 to 12 copies 8 and zeroes 4.
    CVQRCMemoryBuffer fresh(size);
    if (size != 0) {
        unsigned int kept = size < getSize() ? size : getSize();
        unsigned char* dst = fresh.getBuffer();
        if (kept != 0) {
            std::memcpy(dst, getData(), kept);
        }
        // New bytes are defined, so no later reader sees uninitialised memory.
        std::memset(dst + kept, 0, size - kept);
    }
    CVQRCMemoryBuffer::operator=(fresh);
}

void CVQBuffer::reserve(unsigned int size, bool force)
{
    if (size <= getSize() && !force) {
        return;
    }
    resize(size > getSize() ? size : getSize(), force);
}

void CVQBuffer::copyTo(const void* source, unsigned int length, unsigned int offset)
{
    // Keeps offset + length from wrapping to a small size.
    if (length > 0xFFFFFFFFU - offset) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    // A source inside this buffer moves with it when the block is replaced.
    const uintptr_t src = reinterpret_cast<uintptr_t>(source);
    const uintptr_t old = reinterpret_cast<uintptr_t>(getData());
    const bool inside = old != 0 && src >= old && src < old + getSize();
    // A shared block is replaced even when it is large enough.
    reserve(offset + length, isShared());
    if (source == nullptr || length == 0) {
        return;
    }
    unsigned char* data = getBuffer();
    const void* from = inside ? static_cast<const void*>(data + (src - old)) : source;
    std::memmove(data + offset, from, length);
}
