// Cuts the byte stream of a traced process into trace frames and reads their
// bodies; written apart from the framework's frame builder on purpose, so that
// tests compare two readings of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TraceFrame {
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint16_t lengthField = 0;
    std::vector<uint8_t> body;
};

class TraceFrameReader {
public:
    // Larger bodies are no frames of a trace client: the stream is given up.
    static constexpr uint32_t kMaxBody = 64 * 1024;

    void append(uint8_t const* data, size_t size);
    // Next whole frame; false when more bytes are needed or the stream is bad.
    bool next(TraceFrame& frame);
    bool bad() const { return mBad; }

private:
    std::vector<uint8_t> mBuffer;
    size_t mPos = 0;
    bool mBad = false;
};

// Little-endian fields of a frame body; every read is checked against the
// bytes left, a short body makes ok() false.
class TraceBodyReader {
public:
    explicit TraceBodyReader(std::vector<uint8_t> const& body) : mBody(body) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // A NUL-terminated text; without NUL the rest of the body.
    std::string text();
    // Skips pad bytes of a fixed-size field.
    void skip(size_t n);
    size_t left() const { return mBody.size() - mPos; }
    bool ok() const { return mOk; }

private:
    uint64_t le(size_t n);
    std::vector<uint8_t> const& mBody;
    size_t mPos = 0;
    bool mOk = true;
};

std::string toHex(uint8_t const* data, size_t size);
