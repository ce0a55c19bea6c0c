// The session-bus address file is outside input: any bytes must parse or be refused cleanly.
#include "FuzzSetup.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "vivizu/NSysDep.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::string address;
    if (NSysDep::VIVIZU_parseAddressFile(text.c_str(), address) && (address.size() < 1 || address.size() > 1024)) {
        __builtin_trap();
    }
    return 0;
}
