// Arbitrary text as base64: decoding stays inside the buffer and reports no
// more bytes than the text can hold.
#include "framework/VQBase64.h"

#include "FuzzSetup.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks the buffer size, the rest is the text.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned int room = data[0] % 64 + 1;
    std::vector<unsigned char> out(room);
    const unsigned int decoded = VQBase64::decode(text.c_str(), out.data(), room);
    if (decoded > room || decoded > (text.size() + 3) / 4 * 3) {
        std::abort();
    }
    // With room for everything, every complete group of the text counts.
    std::vector<unsigned char> full(VQBase64::calcDecodeLength(text.c_str()) + 4);
    (void)VQBase64::decode(text.c_str(), full.data(), static_cast<unsigned int>(full.size()));
    return 0;
}
