// Arbitrary bytes as a stream of counted strings: every read either gives a
// valid string or fails the stream, without ever trusting the count.
#include "FuzzSetup.h"

#include "framework/CVQByteStream.h"
#include "framework/CVQString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CVQByteStream stream;
    stream.write(data, static_cast<unsigned int>(size));
    for (int i = 0; i < 16 && !stream.hasReadError(); ++i) {
        CVQString s;
        stream >> s;
        if (std::strlen(s.c_str()) != s.getByteLength() || s.getByteLength() > size) {
            std::abort();
        }
    }
    if (CVQString::nullData.byteLength != 0 || CVQString::nullData.text[0] != '\0') {
        std::abort();
    }
    return 0;
}
