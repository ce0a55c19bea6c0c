// The broker's request decoder over arbitrary bytes: a decoded request has
// a terminated name no longer than the name field allows.
#include "FuzzSetup.h"

#include "xrb/SBRequests.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const unsigned int commands[] = {SB::CMD_REGISTER,
                                            SB::CMD_UNREGISTER,
                                            SB::CMD_ATTACH,
                                            SB::CMD_DETACH,
                                            SB::CMD_SERVER_DISCONNECT_NOTIFY,
                                            SB::CMD_SERVER_AVAILABLE_NOTIFY,
                                            SB::CMD_CLIENT_DETACH_NOTIFY,
                                            SB::CMD_CLEAR_NOTIFY,
                                            0u,
                                            0xFFFFFFFFu};
    if (size < 1) {
        return 0;
    }
    const unsigned int command = commands[data[0] % (sizeof(commands) / sizeof(commands[0]))];
    // An exact-size copy so that any read past the request shows.
    std::vector<uint8_t> request(data + 1, data + size);
    SB::Request r;
    const bool ok = SB::decode(command, request.empty() ? nullptr : request.data(), request.size(), r);
    std::size_t need = 0;
    std::size_t reply = 0;
    if (ok) {
        if (!SB::sizes(command, need, reply) || request.size() < need || r.name.size() > SB::MAX_NAME_LENGTH ||
            std::memchr(r.name.data(), '\0', r.name.size()) != nullptr) {
            std::abort();
        }
    }
    return 0;
}
