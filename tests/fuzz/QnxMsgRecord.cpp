// A record that a peer process sends to a message-passing channel.
#include "FuzzSetup.h"

#include "platform/QnxMsgWire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Traps if the validity check accepts a pulse code outside -128 to 127 or a record shorter than
// its header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qnx::wire::SendHeader header{};
    // A short input fills only the front; the rest stays zero.
    std::memcpy(&header, data, size < sizeof(header) ? size : sizeof(header));
    if (qnx::wire::validSendRecord(header, size)) {
        if (header.kind == qnx::wire::KIND_PULSE && (header.code < -128 || header.code > 127))
            __builtin_trap();
        if (size < sizeof(header))
            __builtin_trap();
    }
    return 0;
}
