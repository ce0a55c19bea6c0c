/*
 * Turns base64 text into bytes, four characters to three bytes, with no state kept between calls.
 * A caller can size its buffer with the length function and then decode into it; the decoder
 * checks that size itself and stops at the first incomplete group.
 */
#include "framework/VQBase64.h"

#include "framework/CVQAsserter.h"

#include <cstring>

namespace VQBase64 {

namespace {

// -1 for characters outside the alphabet.
int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

} // namespace

unsigned int calcDecodeLength(const char* text)
{
    if (text == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '=') {
        --n;
    }
    // The product is formed in 64 bits so that it cannot wrap for long texts; "QUI=" leaves n = 3
    // and gives 9 / 4 = 2.
    unsigned long long decoded = static_cast<unsigned long long>(n) * 3 / 4;
    return decoded > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<unsigned int>(decoded);
}

unsigned int decode(const char* text, unsigned char* out, unsigned int size)
{
    if (text == nullptr || out == nullptr || size == 0) {
        doCheapAssert(__LINE__, __FILE__);
        return 0;
    }
    // Empty text thus returns 0 with a zero first byte; no terminator is added after decoded data.
    out[0] = 0;
    unsigned int written = 0;
    const char* p = text;
    while (*p != '\0') {
        // Read a group; a character at or behind the end is never read.
        int v[4] = {0, 0, 0, 0};
        bool valid[4] = {true, false, false, false};
        int a = valueOf(p[0]);
        v[0] = a < 0 ? 0 : a; // the first character of a group is not tested
        size_t taken = 1;
        bool ended = false;
        for (int i = 1; i < 4; ++i) {
            if (ended || p[i] == '\0') {
                ended = true;
                continue;
            }
            int value = valueOf(p[i]);
            valid[i] = value >= 0;
            v[i] = valid[i] ? value : 0;
            ++taken;
        }
        // The terminating NUL is not counted in taken, so p never moves past it.
        p += taken;
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
            static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2)),
            static_cast<unsigned char>((v[2] << 6) | v[3]),
        };
        unsigned int counted = 3;
        // "QUI=" has the values 16, 20, 8 and an invalid fourth, giving the two bytes 65 and 66.
        if (!valid[1] || !valid[2]) {
            counted = 1;
        } else if (!valid[3]) {
            counted = 2;
        }
        for (unsigned int i = 0; i < counted; ++i) {
            // A full buffer cuts the output without an assertion; the result then equals size.
            if (written == size) {
                return written;
            }
            out[written++] = bytes[i];
        }
        if (counted < 3) {
            break;
        }
        // Line breaks are skipped only between complete groups; inside one they count as invalid
        // and end decoding.
        while (*p == '\r' || *p == '\n') {
            ++p;
        }
    }
    return written;
}

} // namespace VQBase64
