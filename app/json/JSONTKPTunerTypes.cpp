#include "app/json/JSONTKPTunerTypes.h"

#include "app/json/JSONCodec.h"

#include <cstring>
#include <limits>

namespace TKPTunerTypes {

void toJSON(CJSONOStream& s, const CVQString& text)
{
    const char* const src = text.c_str();
    const unsigned int n = text.getByteLength();
    s << JSONToken::STRING;
    // Every byte takes at most two; the closing quote is written after. A text
    // whose escaped form no buffer can be asked for is written as "".
    const std::size_t room = 2u * static_cast<std::size_t>(n) + 1u;
    if (room > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        s << JSONToken::STRING;
        return;
    }
    if (static_cast<std::size_t>(s.mLimit - s.mCursor) <= room) {
        s.alloc(static_cast<int>(room));
    }
    char* out = s.mCursor;
    for (unsigned int i = 0; i < n; ++i) {
        const char c = src[i];
        if (c == '\\') {
            const char next = i + 1 < n ? src[i + 1] : '\0';
            if (next != '\0' && std::strchr("btnfr\"/\\", next) != nullptr) {
                *out++ = c;
                *out++ = next;
                ++i;
            } else {
                *out++ = '\\';
                *out++ = '\\';
            }
            continue;
        }
        switch (c) {
        case '\b':
            *out++ = '\\';
            *out++ = 'b';
            break;
        case '\t':
            *out++ = '\\';
            *out++ = 't';
            break;
        case '\n':
            *out++ = '\\';
            *out++ = 'n';
            break;
        case '\f':
            *out++ = '\\';
            *out++ = 'f';
            break;
        case '\r':
            *out++ = '\\';
            *out++ = 'r';
            break;
        case '"':
        case '/':
            *out++ = '\\';
            *out++ = c;
            break;
        default:
            *out++ = (c >= 1 && c <= 31) ? ' ' : c;
            break;
        }
    }
    *out = '\0';
    s.mCursor = out;
    s << JSONToken::STRING;
}

void toJSON(CJSONOStream& s, const TVQVector<CVQString>& list)
{
    JSONCodec::writeValue<JSONCodec::Strings::Tuner>(s, list);
}

void toJSON(CJSONOStream& s, const TVQVector<unsigned int>& list)
{
    JSONCodec::writeValue<JSONCodec::Strings::Tuner>(s, list);
}

void toJSON(CJSONOStream& s, Feedback feedback)
{
    s << static_cast<int>(feedback);
}

void toJSON(CJSONOStream& s, DeviceType deviceType)
{
    s << static_cast<int>(deviceType);
}

void fromJSON(CJSONIStream& s, DeviceType& deviceType)
{
    JSONCodec::readValue(s, deviceType);
}

void fromJSON(CJSONIStream& s, TVQVector<CVQString>& list)
{
    JSONCodec::readValue(s, list);
}

void fromJSON(CJSONIStream& s, TVQVector<unsigned int>& list)
{
    JSONCodec::readValue(s, list);
}

void fromJSON(CJSONIStream& s, TVQVector<CVQString>& list, int maxElements)
{
    JSONCodec::readArray(s, list, maxElements);
}

} // namespace TKPTunerTypes

namespace JSON {

namespace {

template <class N>
void readNarrow(CJSONIStream& s, N& value)
{
    if (s.mErrorPos != nullptr) {
        return;
    }
    const char* const start = JSONCodec::nextTokenStart(s);
    int wide = 0;
    s >> wide;
    if (s.mErrorPos != nullptr) {
        return;
    }
    if (wide < static_cast<int>(std::numeric_limits<N>::min()) ||
        wide > static_cast<int>(std::numeric_limits<N>::max())) {
        JSONCodec::fail(s, start);
        return;
    }
    value = static_cast<N>(wide);
}

} // namespace

void fromJSON(CJSONIStream& s, unsigned char& value)
{
    readNarrow(s, value);
}

void fromJSON(CJSONIStream& s, unsigned short& value)
{
    readNarrow(s, value);
}

void fromJSON(CJSONIStream& s, signed char& value)
{
    readNarrow(s, value);
}

void fromJSON(CJSONIStream& s, short& value)
{
    readNarrow(s, value);
}

void fromJSON(CJSONIStream& s, int& value)
{
    s >> value;
}

namespace {

// Whether the number text [p, end), in the forms the stream converts ("0x" and
// hexadecimal digits, or decimal digits, either with a minus sign), is a value
// from min to max. Counted exactly: the stream's conversions cannot tell the ends
// of a range from the numbers beyond them.
bool fitsRange(const char* p, const char* const end, long long min, long long max)
{
    bool negative = false;
    unsigned int base = 10;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (end - p >= 2 && p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    if (p < end && *p == '-') {
        negative = !negative;
        ++p;
    }
    // Beyond every 32-bit range; counting stops there.
    constexpr unsigned long long kBeyond = 0x100000000ull;
    unsigned long long magnitude = 0;
    for (; p < end; ++p) {
        unsigned int digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned int>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned int>(*p - 'a' + 10);
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned int>(*p - 'A' + 10);
        } else {
            return false;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > kBeyond) {
            magnitude = kBeyond;
        }
    }
    const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return value >= min && value <= max;
}

// Reads one number through the stream's extractor for T and refuses it, at its token
// and with the target as it was, unless its text names a value from min to max.
template <class T>
void readExact(CJSONIStream& s, T& value, long long min, long long max)
{
    if (s.mErrorPos != nullptr) {
        return;
    }
    const char* const start = JSONCodec::nextTokenStart(s);
    T read = value;
    s >> read;
    if (s.mErrorPos != nullptr) {
        // A number the stream converted only in part stays stored, as the stream keeps it.
        value = read;
        return;
    }
    // "null" reads as 0; every other token the reader took is a number from start to mPos.
    if (*start != 'n' && !fitsRange(start, s.mPos, min, max)) {
        JSONCodec::fail(s, start);
        return;
    }
    value = read;
}

} // namespace

void fromJSONInRange(CJSONIStream& s, int& value)
{
    readExact(s, value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

void fromJSON(CJSONIStream& s, unsigned int& value)
{
    readExact(s, value, 0, std::numeric_limits<unsigned int>::max());
}

} // namespace JSON
