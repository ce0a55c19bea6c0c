// A resizable byte array over a shared, reference-counted block: copies are
// cheap, the first write to a shared block makes it the writer's own.
#pragma once

#include "framework/CVQRCMemoryBuffer.h"

class CVQBuffer : public CVQRCMemoryBuffer {
public:
    CVQBuffer() = default;

    // Nothing when the size is unchanged and force is false; otherwise a new
    // block of exactly size bytes takes the first min(size, old size) bytes
    // (bytes beyond them read as zero).
    void resize(unsigned int size) { resize(size, false); }
    void resize(unsigned int size, bool force);
    // resize(max(size, getSize()), force) unless the size suffices and force is false.
    void reserve(unsigned int size, bool force);
    // Copies length bytes to the offset, growing the buffer (and making a
    // shared block its own) as needed; a null source copies nothing.
    void copyTo(const void* source, unsigned int length, unsigned int offset);
};
