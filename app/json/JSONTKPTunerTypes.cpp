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
        case '\b': *out++ = '\\'; *out++ = 'b'; break;
        case '\t': *out++ = '\\'; *out++ = 't'; break;
        case '\n': *out++ = '\\'; *out++ = 'n'; break;
        case '\f': *out++ = '\\'; *out++ = 'f'; break;
        case '\r': *out++ = '\\'; *out++ = 'r'; break;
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
    if (wide < static_cast<int>(std::numeric_limits<N>::min()) || wide > static_cast<int>(std::numeric_limits<N>::max())) {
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

} // namespace JSON
