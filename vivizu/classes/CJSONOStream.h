#ifndef VIVIZU_CLASSES_CJSONOSTREAM_H
#define VIVIZU_CLASSES_CJSONOSTREAM_H
// Token-level JSON writer: appends tokens, texts and numbers in the caller's order into
// one NUL-terminated text, kept in an inline buffer while short and on the heap after that.

#include <cstddef>
#include <cstring>

#include "vivizu/classes/JSONToken.h"

class CVQString;

class CJSONOStream {
public:
    // The finished text; null while nothing was written.
    char* mBegin;
    // One past the last byte of the current buffer.
    char* mLimit;
    // Where the next byte goes; always at the text's terminating NUL after a write.
    char* mCursor;
    char mInlineBuffer[256];

    CJSONOStream() : mBegin(nullptr), mLimit(nullptr), mCursor(nullptr) {}
    ~CJSONOStream();

    // The pointers may point into the object itself.
    CJSONOStream(CJSONOStream const&) = delete;
    CJSONOStream& operator=(CJSONOStream const&) = delete;

    // Makes room for n more bytes, the terminating NUL included.
    void alloc(int n);

    CJSONOStream& operator<<(JSONToken::Type type)
    {
        // The punctuation and the quote are one byte each: the common case of every text.
        if (type >= JSONToken::BEGIN_OBJECT && type <= JSONToken::STRING) {
            makeRoom(2);
            *mCursor++ = sPunctuation[type - JSONToken::BEGIN_OBJECT];
            *mCursor = '\0';
        } else if (type == JSONToken::TRUE_VALUE) {
            put("true", 4);
        } else if (type == JSONToken::FALSE_VALUE) {
            put("false", 5);
        }
        return *this;
    }
    CJSONOStream& operator<<(bool value) { return *this << (value ? JSONToken::TRUE_VALUE : JSONToken::FALSE_VALUE); }
    CJSONOStream& operator<<(unsigned int value);
    CJSONOStream& operator<<(int value);
    CJSONOStream& operator<<(double value);
    CJSONOStream& operator<<(float value) { return *this << static_cast<double>(value); }
    // Written without escaping: for member names and fixed values only.
    CJSONOStream& operator<<(char const* text)
    {
        *this << JSONToken::STRING;
        // A null text is written as the empty string, so the quotes stay paired.
        if (text != nullptr) {
            put(text, std::strlen(text));
        }
        return *this << JSONToken::STRING;
    }
    // Written escaped: for every text that comes from outside.
    CJSONOStream& operator<<(CVQString const& text);

private:
    // The texts of the token types 1 to 7.
    static constexpr char sPunctuation[8] = "{}[]:,\"";
    // Every number reserves this much, enough for any 32-bit value and its NUL.
    static constexpr std::size_t NUMBER_ROOM = 16;

    void grow(std::size_t n);

    void makeRoom(std::size_t k)
    {
        // Both pointers are null for an empty writer; their difference is then 0.
        if (static_cast<std::size_t>(mLimit - mCursor) <= k) {
            grow(k);
        }
    }

    void put(char const* bytes, std::size_t n)
    {
        makeRoom(n + 1);
        std::memcpy(mCursor, bytes, n);
        mCursor += n;
        *mCursor = '\0';
    }
};

#endif
