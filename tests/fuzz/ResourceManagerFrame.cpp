// Bytes from a peer of a resource-manager socket, cut into reads of any size.
#include "FuzzSetup.h"

#include "platform/ResourceManagerFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses how the stream is cut, the rest is the stream.
    const size_t step = size_t(data[0] % 32) + 1;
    qnx::rm::FrameReader reader(qnx::rm::KIND_DEVCTL, qnx::rm::KIND_WRITE, 4096);
    qnx::rm::FrameHeader header{};
    std::vector<uint8_t> payload;
    for (size_t at = 1; at < size; at += step) {
        reader.append(data + at, std::min(step, size - at));
        for (;;) {
            const auto result = reader.next(header, payload);
            if (result != qnx::rm::FrameReader::Result::Frame)
                break;
            if (payload.size() != header.size || payload.size() > 4096)
                __builtin_trap();
        }
    }
    return 0;
}
