// A reference-counted block of bytes; copies share it, only a sole holder
// writes it.
#pragma once

#include <atomic>

class CVQRCMemoryBuffer {
public:
    struct Block {
        std::atomic<unsigned int> refCount;
        unsigned int size;
        unsigned char* data;
    };

    // The empty buffer: never counted, never freed.
    static Block sNullBuffer;

    CVQRCMemoryBuffer() : mBlock(&sNullBuffer) {}
    explicit CVQRCMemoryBuffer(unsigned int size);
    CVQRCMemoryBuffer(const CVQRCMemoryBuffer& other);
    CVQRCMemoryBuffer& operator=(const CVQRCMemoryBuffer& other);
    ~CVQRCMemoryBuffer() { removeRef(); }

    void addRef();
    // Drops the reference, frees the block at 0 and falls back to the empty buffer.
    void removeRef();

    // The bytes for writing; a shared block raises a cheap assertion (the
    // pointer is still returned), so writers make the block their own first.
    unsigned char* getBuffer();
    const unsigned char* getData() const { return mBlock->data; }
    unsigned int getSize() const { return mBlock->size; }
    bool isShared() const { return mBlock != &sNullBuffer && mBlock->refCount.load() > 1; }

private:
    Block* mBlock;
};
