#ifndef VIVIZU_CLASSES_JSONBYTES_H
#define VIVIZU_CLASSES_JSONBYTES_H
// Byte classes of the JSON reader's tokenizer, shared by its inline and out-of-line parts.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vivizu/classes/JSONToken.h"

namespace jsonbytes {
// What a byte starts, by its value.
enum ByteClass : unsigned char { OTHER = 0, SPACE, PUNCT, QUOTE, LETTER_T, LETTER_F, LETTER_N, NUMBER_CHAR };

struct ByteTable {
    unsigned char cls[256];
    // Token type of the six punctuation bytes.
    unsigned char punct[256];
    // Digit value for number conversions, 0xFF for no digit.
    unsigned char digit[256];
    // Bytes that stop the scan of a string.
    bool stringStop[256];
    // Bytes that continue a number token (f too, though it starts the literal false).
    bool numberChar[256];

    constexpr ByteTable() : cls(), punct(), digit(), stringStop(), numberChar()
    {
        for (int b = 0; b < 256; ++b) {
            digit[b] = 0xFF;
        }
        // Number characters: digits, hexadecimal letters, minus, full stop and x; no plus.
        for (int b = '0'; b <= '9'; ++b) {
            cls[b] = NUMBER_CHAR;
            digit[b] = static_cast<unsigned char>(b - '0');
        }
        for (int b = 'a'; b <= 'f'; ++b) {
            cls[b] = NUMBER_CHAR;
            digit[b] = static_cast<unsigned char>(b - 'a' + 10);
        }
        for (int b = 'A'; b <= 'F'; ++b) {
            cls[b] = NUMBER_CHAR;
            digit[b] = static_cast<unsigned char>(b - 'A' + 10);
        }
        cls[static_cast<unsigned char>('-')] = NUMBER_CHAR;
        cls[static_cast<unsigned char>('.')] = NUMBER_CHAR;
        cls[static_cast<unsigned char>('x')] = NUMBER_CHAR;
        for (int b = 0; b < 256; ++b) {
            numberChar[b] = (cls[b] == NUMBER_CHAR);
        }
        // Form feed and vertical tab are no whitespace here.
        cls[0x09] = SPACE;
        cls[0x0A] = SPACE;
        cls[0x0D] = SPACE;
        cls[0x20] = SPACE;
        cls[static_cast<unsigned char>('"')] = QUOTE;
        cls[static_cast<unsigned char>('t')] = LETTER_T;
        cls[static_cast<unsigned char>('f')] = LETTER_F;
        cls[static_cast<unsigned char>('n')] = LETTER_N;
        char const p[] = "{}[]:,";
        for (int i = 0; i < 6; ++i) {
            cls[static_cast<unsigned char>(p[i])] = PUNCT;
            punct[static_cast<unsigned char>(p[i])] = static_cast<unsigned char>(JSONToken::BEGIN_OBJECT + i);
        }
        stringStop[static_cast<unsigned char>('"')] = true;
        stringStop[static_cast<unsigned char>('\\')] = true;
    }
};
inline constexpr ByteTable sBytes;

inline unsigned char classOf(char c)
{
    return sBytes.cls[static_cast<unsigned char>(c)];
}

// A literal of the tokenizer, by the class of its first byte.
struct Literal {
    char const* text;
    unsigned int length;
    JSONToken::Type type;
};

inline Literal literalFor(unsigned char cls)
{
    switch (cls) {
    case LETTER_T:
        return {"true", 4, JSONToken::BOOLEAN};
    case LETTER_F:
        return {"false", 5, JSONToken::BOOLEAN};
    default:
        return {"null", 4, JSONToken::NULL_VALUE};
    }
}

// Whether the literal stands in full between p and end.
inline bool literalAt(char const* p, char const* end, Literal const& lit)
{
    return static_cast<std::size_t>(end - p) >= lit.length && std::memcmp(p, lit.text, lit.length) == 0;
}

// The first double quote or backslash from p on, or end. Eight bytes at a time while
// eight remain before the end, so nothing past the terminating NUL is ever read.
inline char const* findStringStop(char const* p, char const* end)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::uint64_t const q = word ^ (ones * '"');
        std::uint64_t const b = word ^ (ones * '\\');
        std::uint64_t const hit = ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
        if (hit != 0) {
            // The lowest flagged byte is exact; higher ones may be false alarms.
            return p + (__builtin_ctzll(hit) >> 3);
        }
        p += 8;
    }
    while (p < end && !sBytes.stringStop[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}
// One past the longest run of number characters from p on.
inline char const* numberEnd(char const* p, char const* end)
{
    while (p < end && sBytes.numberChar[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}
} // namespace jsonbytes

#endif
