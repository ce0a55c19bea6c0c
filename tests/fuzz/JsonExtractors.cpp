// Drives the JSON reader's tokenizer, checks and extractors over arbitrary texts: nothing may
// crash or read past the text, and a failure is always placed inside the text or at its end.
#include "FuzzSetup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/CVQBuffer.h"
#include "framework/CVQString.h"
#include "vivizu/classes/CJSONIStream.h"

namespace {
void checkStream(CJSONIStream const& is, char const* text, std::size_t length)
{
    if (is.mPos < text || is.mPos > text + length) {
        std::abort();
    }
    if (is.mErrorPos != nullptr && (is.mErrorPos < text || is.mErrorPos > text + length)) {
        std::abort();
    }
}

// One step of the reader, chosen by a selector byte.
void step(CJSONIStream& is, std::uint8_t op)
{
    JSONToken token;
    CVQString s;
    CVQBuffer b;
    unsigned int u = 0;
    int i = 0;
    bool flag = false;
    JSONToken::Type const type = static_cast<JSONToken::Type>((op >> 3) % 14);
    switch (op % 8) {
    case 0:
        if (is.read(token) && (token.begin > token.end)) {
            std::abort();
        }
        break;
    case 1:
        (void)is.read(type);
        break;
    case 2:
        (void)is.check(type, (op & 0x80) != 0);
        break;
    case 3:
        is >> s;
        if (std::strlen(s.c_str()) != s.getByteLength()) {
            std::abort();
        }
        break;
    case 4:
        is >> b;
        break;
    case 5:
        is >> u;
        break;
    case 6:
        is >> i;
        break;
    default:
        is >> flag;
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The first bytes choose the operations, the rest is the text (up to its first NUL).
    std::size_t const opCount = size < 16 ? size / 2 : 8;
    std::uint8_t const* const ops = data;
    char const* const raw = reinterpret_cast<char const*>(data + opCount);
    std::size_t const rawSize = size - opCount;
    std::size_t const length = strnlen(raw, rawSize);
    // An exact-size copy so that any read past the NUL is caught.
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memcpy(text.get(), raw, length);
    text[length] = '\0';

    // Each extractor alone over the whole text, then a mix chosen by the input.
    for (std::uint8_t op = 0; op < 8; ++op) {
        CJSONIStream is(text.get());
        for (std::size_t n = 0; n <= length && is.mErrorPos == nullptr; ++n) {
            step(is, op);
            checkStream(is, text.get(), length);
        }
    }
    CJSONIStream is(text.get());
    for (std::size_t n = 0; n <= length + 1 && is.mErrorPos == nullptr; ++n) {
        step(is, opCount == 0 ? 0 : ops[n % opCount]);
        checkStream(is, text.get(), length);
    }
    return 0;
}
