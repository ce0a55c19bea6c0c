// Arbitrary bytes as text: the string keeps a valid UTF-8 prefix whose
// counts agree with its bytes, and stepping never leaves the text.
#include "FuzzSetup.h"

#include "framework/CVQString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned int n = static_cast<unsigned int>(size);
    CVQString s(reinterpret_cast<const char*>(data), n);
    if (s.getByteLength() > n || std::strlen(s.c_str()) != s.getByteLength() ||
        std::memcmp(s.c_str(), data, s.getByteLength()) != 0) {
        std::abort();
    }
    unsigned int chars = 0;
    for (CVQString::const_iterator it = s.begin(); it != s.end(); ++it) {
        ++chars;
        (void)*it;
    }
    if (chars != s.getLength()) {
        std::abort();
    }
    CVQString::const_iterator back = s.end();
    for (unsigned int i = 0; i <= chars; ++i) {
        --back;
    }
    ++back;
    if (back != s.begin()) {
        std::abort();
    }
    // Appending the same bytes and searching the result exercise the other entries.
    CVQString twice(s);
    twice.append(reinterpret_cast<const char*>(data), n);
    if (!s.isEmpty() && twice.find(s) != twice.begin()) {
        std::abort();
    }
    twice.trim();
    twice.truncate(chars / 2);
    (void)twice.findRev(CVQString("a"));
    return 0;
}
