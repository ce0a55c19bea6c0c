#include "vivizu/classes/CJSONOStream.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "framework/CVQString.h"

namespace {
// The second byte of the escape for each byte that needs one, else 0.
struct EscapeTable {
    char second[256];
    constexpr EscapeTable() : second()
    {
        second[0x09] = 't';
        second[0x0A] = 'n';
        second[0x0C] = 'f';
        second[0x0D] = 'r';
        second[0x22] = '"';
        second[0x2F] = '/';
        second[0x5C] = '\\';
    }
};
constexpr EscapeTable sEscapes;

template <typename T>
void writeInteger(char*& cursor, T value)
{
    // The caller reserved room for any 32-bit value; to_chars ignores the locale.
    std::to_chars_result r = std::to_chars(cursor, cursor + 15, value);
    cursor = r.ptr;
    *cursor = '\0';
}
} // namespace

CJSONOStream::~CJSONOStream()
{
    if (mBegin != nullptr && mBegin != mInlineBuffer) {
        std::free(mBegin);
    }
}

void CJSONOStream::alloc(int n)
{
    if (n >= 0) {
        grow(static_cast<std::size_t>(n));
    }
}

void CJSONOStream::grow(std::size_t n)
{
    if (n <= 255 && mBegin == nullptr) {
        mBegin = mInlineBuffer;
        mCursor = mInlineBuffer;
        mLimit = mInlineBuffer + sizeof(mInlineBuffer);
        return;
    }
    std::size_t const used = static_cast<std::size_t>(mCursor - mBegin);
    std::size_t const size = ((used + n) / 1024 + 1) * 1024;
    char* block;
    if (mBegin == mInlineBuffer) {
        block = static_cast<char*>(std::malloc(size));
        if (block != nullptr) {
            std::memcpy(block, mInlineBuffer, used + 1);
        }
    } else {
        block = static_cast<char*>(std::realloc(mBegin, size));
    }
    if (block == nullptr) {
        // A text that cannot be held cannot be sent either; like every framework
        // allocation, running out of memory ends the process.
        std::abort();
    }
    mBegin = block;
    mLimit = block + size;
    mCursor = block + used;
    if (used == 0) {
        *mCursor = '\0';
    }
}

CJSONOStream& CJSONOStream::operator<<(unsigned int value)
{
    makeRoom(NUMBER_ROOM);
    writeInteger(mCursor, value);
    return *this;
}

CJSONOStream& CJSONOStream::operator<<(int value)
{
    makeRoom(NUMBER_ROOM);
    writeInteger(mCursor, value);
    return *this;
}

CJSONOStream& CJSONOStream::operator<<(double value)
{
    // JSON has no text for infinities and NaN: write 0 so the text stays valid.
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    // Fixed notation with six decimals, as "%f" gives in the C locale, whatever the
    // process locale; the largest double takes 317 bytes.
    char text[400];
    std::to_chars_result r = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    std::size_t const length = static_cast<std::size_t>(r.ptr - text);
    makeRoom(length + 1 > NUMBER_ROOM ? length + 1 : NUMBER_ROOM);
    std::memcpy(mCursor, text, length);
    mCursor += length;
    *mCursor = '\0';
    return *this;
}

CJSONOStream& CJSONOStream::operator<<(CVQString const& text)
{
    *this << JSONToken::STRING;
    unsigned char const* const src = reinterpret_cast<unsigned char const*>(text.c_str());
    std::size_t const n = text.getByteLength();
    std::size_t escaped = n;
    for (std::size_t i = 0; i < n; ++i) {
        escaped += (sEscapes.second[src[i]] != 0);
    }
    makeRoom(escaped + 1);
    char* out = mCursor;
    if (escaped == n) {
        std::memcpy(out, src, n);
        out += n;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            char const second = sEscapes.second[src[i]];
            if (second != 0) {
                *out++ = '\\';
                *out++ = second;
            } else {
                *out++ = static_cast<char>(src[i]);
            }
        }
    }
    mCursor = out;
    *mCursor = '\0';
    return *this << JSONToken::STRING;
}
