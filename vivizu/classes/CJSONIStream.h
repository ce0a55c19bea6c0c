#ifndef VIVIZU_CLASSES_CJSONISTREAM_H
#define VIVIZU_CLASSES_CJSONISTREAM_H
// Token-level JSON reader over the caller's NUL-terminated text: hands out one token at a
// time, reads single values through its extractors and keeps the first failure's position.

#include <cstddef>
#include <cstdint>

#include "vivizu/classes/JSONBytes.h"
#include "vivizu/classes/JSONToken.h"

class CVQString;
class CVQBuffer;

class CJSONIStream {
public:
    // The next byte to read.
    char const* mPos;
    // The text's terminating NUL.
    char const* mEnd;
    // Null while the stream is good, else the position of the first failure. Callers may set
    // it themselves, while it is null, to mark a failure of their own.
    char const* mErrorPos;

    // The text is neither copied nor owned; it must outlive the reader unchanged.
    explicit CJSONIStream(char const* text);

    bool read(JSONToken& token);
    bool read(JSONToken::Type type);
    bool check(JSONToken::Type type, bool consume);
    bool checkString(char const* literal) const;

    CJSONIStream& operator>>(CVQString& value);
    CJSONIStream& operator>>(CVQBuffer& value);
    CJSONIStream& operator>>(bool& value);
    CJSONIStream& operator>>(unsigned int& value);
    CJSONIStream& operator>>(int& value);

private:
    // The whole tokenizer, for every case the inline part leaves.
    bool readToken(JSONToken& token);
    // Reads a value token of the wanted type or null; on any other sets the error.
    bool readValue(JSONToken& token, JSONToken::Type wanted);
    // Reads a number (null as 0) as its magnitude, saturated above 32 bits, and its sign;
    // false when nothing is to be stored.
    bool readNumber(std::uint64_t& magnitude, bool& negative);
    bool skipWhitespace();
};

// The tokenizer is inline: callers read token by token in tight loops.
inline bool CJSONIStream::skipWhitespace()
{
    char const* p = mPos;
    while (p < mEnd && jsonbytes::classOf(*p) == jsonbytes::SPACE) {
        ++p;
    }
    mPos = p;
    return p < mEnd;
}

inline bool CJSONIStream::read(JSONToken& token)
{
    // Punctuation, numbers and strings without escapes right at the read position are most
    // tokens; everything else takes the whole way.
    if (mErrorPos == nullptr && mPos < mEnd) {
        char const* const start = mPos;
        unsigned char const cls = jsonbytes::classOf(*start);
        if (cls == jsonbytes::PUNCT) {
            token.type = static_cast<JSONToken::Type>(jsonbytes::sBytes.punct[static_cast<unsigned char>(*start)]);
            token.begin = start;
            token.end = start + 1;
            mPos = start + 1;
            return true;
        }
        if (cls == jsonbytes::NUMBER_CHAR) {
            char const* const p = jsonbytes::numberEnd(start, mEnd);
            token.type = JSONToken::NUMBER;
            token.begin = start;
            token.end = p;
            mPos = p;
            return true;
        }
        if (cls == jsonbytes::QUOTE) {
            char const* const stop = jsonbytes::findStringStop(start + 1, mEnd);
            if (stop < mEnd && *stop == '"') {
                token.type = JSONToken::STRING;
                token.begin = start + 1;
                token.end = stop;
                mPos = stop + 1;
                return true;
            }
        }
    }
    return readToken(token);
}

inline bool CJSONIStream::read(JSONToken::Type type)
{
    JSONToken token;
    if (!read(token)) {
        return false;
    }
    if (token.type != type) {
        mErrorPos = mPos;
        return false;
    }
    return true;
}

inline bool CJSONIStream::check(JSONToken::Type type, bool consume)
{
    if (mErrorPos != nullptr || mPos >= mEnd || !skipWhitespace()) {
        return false;
    }
    JSONToken::Type kind;
    // Bytes a matching token takes when it is known from its start alone.
    std::ptrdiff_t known = 0;
    unsigned char const cls = jsonbytes::classOf(*mPos);
    switch (cls) {
    case jsonbytes::PUNCT:
        kind = static_cast<JSONToken::Type>(jsonbytes::sBytes.punct[static_cast<unsigned char>(*mPos)]);
        known = 1;
        break;
    case jsonbytes::QUOTE:
        kind = JSONToken::STRING;
        break;
    case jsonbytes::LETTER_T:
    case jsonbytes::LETTER_F:
    case jsonbytes::LETTER_N: {
        jsonbytes::Literal const lit = jsonbytes::literalFor(cls);
        if (!jsonbytes::literalAt(mPos, mEnd, lit)) {
            mErrorPos = mPos;
            return false;
        }
        kind = lit.type;
        known = lit.length;
        break;
    }
    case jsonbytes::NUMBER_CHAR:
        kind = JSONToken::NUMBER;
        break;
    default:
        return false;
    }
    if (kind != type) {
        return false;
    }
    if (!consume) {
        return true;
    }
    if (known != 0) {
        mPos += known;
        return true;
    }
    // A matching start can still fail to read (an unterminated string): report that.
    return read(type);
}

#endif
