// Frames on a resource-manager socket, and the reader that cuts a byte stream
// from the peer into checked frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qnx {
namespace rm {

constexpr uint32_t FRAME_MAGIC = 0x524d4631u; // "RMF1"
// Client to server.
constexpr uint32_t KIND_DEVCTL = 1; // command, payload = data
constexpr uint32_t KIND_WRITE = 2;  // payload = written bytes
// Server to client.
constexpr uint32_t KIND_DEVCTL_ANSWER = 3; // status, info, payload = reply data
constexpr uint32_t KIND_DATA = 4;          // payload = bytes for the client's reads

struct FrameHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t command;
    int32_t status;
    int32_t info;
    uint32_t size; // payload bytes that follow
};
static_assert(sizeof(FrameHeader) == 24, "fixed frame layout");

// Accumulates what the peer sent and hands out whole frames. The header is
// checked (magic, a kind the reader accepts, size within the limit) before any
// room is made for the payload, so a peer cannot make the reader allocate more
// than one frame's worth.
class FrameReader {
public:
    enum class Result { NeedMore, Frame, Bad };

    FrameReader(uint32_t firstKind, uint32_t lastKind, size_t maxPayload)
        : mFirstKind(firstKind), mLastKind(lastKind), mMaxPayload(maxPayload)
    {
    }

    void append(const uint8_t* data, size_t size);
    // The next whole frame, if there is one; Bad stays Bad.
    Result next(FrameHeader& header, std::vector<uint8_t>& payload);

private:
    uint32_t mFirstKind;
    uint32_t mLastKind;
    size_t mMaxPayload;
    std::vector<uint8_t> mBuffer;
    size_t mPos = 0;
    bool mBad = false;
};

} // namespace rm
} // namespace qnx
