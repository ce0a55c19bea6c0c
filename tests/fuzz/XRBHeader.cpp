// Received XRB headers: whatever the bytes, an accepted header never promises
// more body than one fragment holds or than the sender sent.
#include "FuzzSetup.h"

#include "xrb/XRB.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XRB::MessageHeader h;
    std::memcpy(&h, data, size < sizeof(h) ? size : sizeof(h));
    // The sender's claimed length is part of the input too.
    const size_t srcmsglen = size;

    if (XRB::checkFirstFragment(h, srcmsglen) == XRB::HeaderFault::None) {
        if (srcmsglen < XRB::HEADER_SIZE || !h.hasProtocolVersion()) {
            std::abort();
        }
        if (h.command != XRB::DisconnectRequest &&
            (h.bodyLength < XRB::EVENT_INFO_SIZE || h.bodyLength > XRB::MAX_BODY_SIZE ||
             srcmsglen < XRB::HEADER_SIZE + h.bodyLength)) {
            std::abort();
        }
    }
    if (XRB::checkContinuation(h, srcmsglen) == XRB::HeaderFault::None &&
        (h.bodyLength > XRB::MAX_BODY_SIZE || srcmsglen < XRB::HEADER_SIZE + h.bodyLength)) {
        std::abort();
    }
    for (bool first : {true, false}) {
        if (XRB::checkStreamHeader(h, first) == XRB::HeaderFault::None && h.bodyLength > XRB::MAX_BODY_SIZE) {
            std::abort();
        }
    }
    // Reassembly arithmetic over the claimed lengths never wraps.
    unsigned int total = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        unsigned int add;
        std::memcpy(&add, data + i, 4);
        unsigned int sum = 0;
        if (XRB::addLength(total, add, sum)) {
            if (sum < total) {
                std::abort();
            }
            total = sum;
        }
    }
    const unsigned int n = XRB::fragmentCount(h.bodyLength);
    const XRB::Fragment last = XRB::fragmentAt(h.bodyLength, n - 1);
    if (last.payloadOffset + static_cast<unsigned long long>(last.payloadLength) != h.bodyLength || last.more) {
        std::abort();
    }
    return 0;
}
