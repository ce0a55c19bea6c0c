// One trace frame under construction: an 8-byte header (type, subtype, 16-bit
// length, 32-bit body length) and a little-endian body in one heap block that
// the trace channel can queue without copying.
#pragma once

#include <cstdint>

class CVQTraceChannel;

class CVQTraceMessageData {
public:
    // Heap block of one frame: the queue link, the wire header and the body.
    struct SBlock {
        SBlock* mpNext;
        uint32_t mCapacity; // body bytes the block can hold
        uint8_t mWire[8];   // header; the body follows in the same block
    };

    CVQTraceMessageData(unsigned char type, unsigned char subtype, unsigned short capacityHint);
    ~CVQTraceMessageData();
    CVQTraceMessageData(CVQTraceMessageData const&) = delete;
    CVQTraceMessageData& operator=(CVQTraceMessageData const&) = delete;

    // Reuses the block for a new frame: body emptied, type and subtype set.
    void reset(unsigned char type, unsigned char subtype, unsigned short capacityHint);

    void writeUInt8(uint8_t value);
    void writeUInt16(uint16_t value);
    void writeUInt32(uint32_t value);
    void writeBytes(void const* data, unsigned int size);
    // Null writes nothing; else at most limit-1 bytes (no limit for 0), then NUL
    // bytes up to pad bytes in all, or exactly one NUL.
    void writeString(char const* text, unsigned int limit, unsigned int pad);

    // The 16-bit length field, set by the frame's builder once the body is complete.
    void setLength(uint16_t length);

    uint8_t getType() const;
    uint8_t getSubtype() const;
    unsigned int getBodyLength() const;
    uint8_t const* getStreamPtr() const;
    unsigned int getStreamLength() const;

    // Hands the block over to the channel's queue; the frame is empty afterwards.
    SBlock* takeBlock() const;

    static void releaseBlock(SBlock* block);
    static unsigned int blockLength(SBlock const* block);

private:
    void grow(unsigned int bodySize);
    uint8_t* body() const;

    mutable SBlock* mpBlock;
};
