// The rest of a TCP message after its header, read by the stream and decoded
// with every reader: whatever the peer sent, the read ends with a whole
// message or a marked error, and decoding stays within what was received.
#include "FuzzSetup.h"

#include "framework/CVQString.h"
#include "xrb/CXRBIStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XRB::MessageHeader header;
    if (size < sizeof(header) || size > 100000) {
        return 0;
    }
    std::memcpy(&header, data, sizeof(header));
    if (XRB::checkStreamHeader(header, true) != XRB::HeaderFault::None || header.command == XRB::ConnectRequest) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    const int buffer = 1 << 20;
    (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    const size_t rest = size - sizeof(header);
    if (rest > 0 && ::write(pair[0], data + sizeof(header), rest) != static_cast<ssize_t>(rest)) {
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    ::close(pair[0]);
    CXRBTCPSocket socket = CXRBTCPSocket::fromDescriptor(pair[1]);
    CXRBTCPIStream stream(header, socket);
    stream.receive();
    if (stream.getError() == 0) {
        if (stream.getSize() > stream.getCapacity()) {
            std::abort();
        }
        // Every reader in turn until the payload is used up.
        for (int round = 0; round < 1000 && stream.getError() == 0; ++round) {
            unsigned char c = 0;
            short s = 0;
            int i = 0;
            float f = 0;
            bool b = false;
            CVQString text;
            unsigned char raw[7];
            stream.read(c);
            stream.read(s);
            stream.read(text);
            stream.read(i);
            stream.read(f);
            stream.read(b);
            stream.read(raw, sizeof(raw));
        }
        if (stream.getReadPosition() > stream.getSize()) {
            std::abort();
        }
    }
    socket.close();
    return 0;
}
