// A growable in-memory byte stream: writes append, reads consume from the
// front; a read past the end zero-fills and sets a sticky read error.
#pragma once

#include "framework/CVQBuffer.h"
#include "framework/IVQStream.h"

class CVQByteStream : public IVQIOStream {
public:
    CVQByteStream() = default;
    explicit CVQByteStream(unsigned int capacity);

    const unsigned char* getData() const { return mData.getData(); }
    unsigned int getLength() const { return mLength; }
    unsigned int getCapacity() const { return mData.getSize(); }

    bool waitToRead(int timeoutMs) override;
    void ready() override {}
    bool waitToWrite(int) override { return true; }
    bool flush() override { return true; }
    unsigned int doWrite(const void* source, unsigned int n) override;
    unsigned int doRead(void* target, unsigned int n) const override;
    void readSkip(unsigned int n) const override;
    bool hasReadError() const override { return mReadError; }

    // Capacity and force flag as for CVQBuffer::reserve; the bytes are kept.
    void reserve(unsigned int capacity, bool force);
    // Appends up to count bytes read from the source; returns what it
    // delivered. Room grows with what really arrives, so a count larger than
    // the source holds costs no more than the bytes it had.
    unsigned int readFromIStream(const IVQIStream& source, unsigned int count);

private:
    // Room for needed bytes in a block of our own; false when needed cannot be held.
    [[nodiscard]] bool makeRoom(unsigned int needed);

    CVQBuffer mData;
    unsigned int mLength = 0;
    mutable unsigned int mReadPos = 0;
    mutable bool mReadError = false;
};
