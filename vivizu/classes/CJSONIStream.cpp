/*
 * Pulls typed values one after another out of a JSON text. A token is first cut out as a pair of
 * pointers into the text, its type is then checked against the wanted one, and only then do the
 * extraction operators convert its bytes. The text is not copied, so it must outlive the stream
 * and its tokens. Reads share the position and mErrorPos: once an error is set, later extractions
 * return at once and leave their targets as they were, so a caller can chain reads and check
 * afterwards.
 */
#include "vivizu/classes/CJSONIStream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/CVQBuffer.h"
#include "framework/CVQString.h"
#include "framework/VQBase64.h"

using namespace jsonbytes;

namespace {
// Digits of one base from p on, the magnitude saturating just above 32 bits.
// Returns where the digits end; no digits at all leave the stop at p.
char const* convertDigits(char const* p, char const* end, unsigned int base, std::uint64_t& magnitude)
{
    magnitude = 0;
    for (; p < end; ++p) {
        unsigned int const d = sBytes.digit[static_cast<unsigned char>(*p)];
        if (d >= base) {
            break;
        }
        // With the magnitude still within 32 bits, one more step cannot overflow 64 bits. In
        // decimal, 4294967296 is the first value past the limit; further digits are then walked
        // over but not added, so the returned stop is still right.
        if (magnitude <= 0xFFFFFFFFu) {
            magnitude = magnitude * base + d;
        }
    }
    return p;
}

// A number token taken apart: "0x" and hexadecimal digits without sign, or an optional
// minus and decimal digits. `stop` is where the conversion ended.
struct NumberText {
    std::uint64_t magnitude;
    bool negative;
    bool hex;
    char const* stop;
};

NumberText convertNumber(char const* begin, char const* end)
{
    NumberText n{0, false, false, begin};
    // A sign rules out the hexadecimal form: "-0x10" takes the decimal path, converts the 0 and
    // stops at the x.
    if (end - begin >= 2 && begin[0] == '0' && begin[1] == 'x') {
        n.hex = true;
        n.stop = convertDigits(begin + 2, end, 16, n.magnitude);
        return n;
    }
    char const* digits = begin;
    if (digits < end && *digits == '-') {
        n.negative = true;
        ++digits;
    }
    char const* const stop = convertDigits(digits, end, 10, n.magnitude);
    // For a lone "-" the stop goes back to the start of the token, which readNumber sees as an
    // incomplete conversion.
    if (stop == digits) {
        // Without a single digit nothing was converted, the sign included.
        n.stop = begin;
        n.negative = false;
    } else {
        n.stop = stop;
    }
    return n;
}
} // namespace

// On failure mErrorPos is set, so the next call returns false at once. The token's bounds are set
// on failure too, apart from a call that finds an earlier error.
bool CJSONIStream::readToken(JSONToken& token)
{
    if (mErrorPos != nullptr) {
        return false;
    }
    if (!skipWhitespace()) {
        token.begin = mPos;
        token.end = mPos;
        mErrorPos = mPos;
        return false;
    }
    char const* const start = mPos;
    token.begin = start;
    unsigned char const cls = classOf(*start);
    switch (cls) {
    case PUNCT:
        // The table entry is cast straight to the token type, so the table and the enumerators of
        // JSONToken::Type must change together.
        token.type = static_cast<JSONToken::Type>(sBytes.punct[static_cast<unsigned char>(*start)]);
        mPos = start + 1;
        break;
    case QUOTE: {
        token.type = JSONToken::STRING;
        char const* const body = start + 1;
        // A string token excludes both quotes and keeps its escapes raw; they are decoded only
        // when a CVQString is extracted.
        token.begin = body;
        char const* p = body;
        // In "a\"b" the backslash and the quote behind it are stepped over together, so the scan
        // goes on at b and ends at the last quote.
        for (;;) {
            p = findStringStop(p, mEnd);
            if (p >= mEnd) {
                break;
            }
            if (*p == '"') {
                token.end = p;
                mPos = p + 1;
                return true;
            }
            // A backslash skips the next byte, but never the terminating NUL.
            p = (mEnd - p > 1) ? p + 2 : mEnd;
        }
        token.end = mEnd;
        mPos = mEnd;
        // An unterminated string is reported where its body starts, not at the end of the text
        // where the quote was missed.
        mErrorPos = body;
        return false;
    }
    case LETTER_T:
    case LETTER_F:
    case LETTER_N: {
        Literal const lit = literalFor(cls);
        token.end = start;
        if (!literalAt(start, mEnd, lit)) {
            mErrorPos = start;
            return false;
        }
        token.type = lit.type;
        mPos = start + lit.length;
        break;
    }
    case NUMBER_CHAR:
        token.type = JSONToken::NUMBER;
        // Only the extent of the number is found here; whether all of it converts is checked in
        // readNumber.
        mPos = numberEnd(start, mEnd);
        break;
    default:
        token.end = start;
        mErrorPos = start;
        return false;
    }
    token.end = mPos;
    return true;
}

// A null text reads as an empty one. mEnd is computed from mPos, so mPos must be declared before
// it in the class.
CJSONIStream::CJSONIStream(char const* text)
    : mPos(text != nullptr ? text : ""), mEnd(mPos + std::strlen(mPos)), mErrorPos(nullptr)
{
}

// Compares at the current position without skipping whitespace or moving on. The length check
// keeps memcmp inside the text.
bool CJSONIStream::checkString(char const* literal) const
{
    std::size_t const n = std::strlen(literal);
    if (static_cast<std::size_t>(mEnd - mPos) < n) {
        return false;
    }
    return std::memcmp(mPos, literal, n) == 0;
}

bool CJSONIStream::readValue(JSONToken& token, JSONToken::Type wanted)
{
    if (!read(token)) {
        return false;
    }
    // null passes for every wanted type, and each caller turns it into its own empty value: an
    // empty string, false or 0.
    if (token.type != wanted && token.type != JSONToken::NULL_VALUE) {
        mErrorPos = token.begin;
        return false;
    }
    return true;
}

CJSONIStream& CJSONIStream::operator>>(CVQString& value)
{
    JSONToken token;
    if (mErrorPos != nullptr || !readValue(token, JSONToken::STRING)) {
        return *this;
    }
    if (token.type == JSONToken::NULL_VALUE) {
        value = CVQString();
        return *this;
    }
    std::size_t const length = static_cast<std::size_t>(token.end - token.begin);
    void const* const firstEscape = std::memchr(token.begin, '\\', length);
    if (firstEscape == nullptr) {
        // Nothing to unescape: the string takes the bytes straight from the text.
        value = CVQString(token.begin, static_cast<unsigned int>(length));
        return *this;
    }
    char local[128];
    std::unique_ptr<char[]> heap;
    char* out = local;
    // Decoding never lengthens the text, since an escape of two bytes becomes one byte or none, so
    // the raw length is room enough.
    if (length > 127) {
        heap.reset(new char[length + 1]);
        out = heap.get();
    }
    char* const first = out;
    std::size_t const plain = static_cast<std::size_t>(static_cast<char const*>(firstEscape) - token.begin);
    // No backslash comes before the first escape, so that stretch is copied in one piece and the
    // loop starts at the escape.
    std::memcpy(out, token.begin, plain);
    out += plain;
    for (char const* p = token.begin + plain; p < token.end; ++p) {
        if (*p != '\\') {
            *out++ = *p;
            continue;
        }
        if (++p >= token.end) {
            break;
        }
        switch (*p) {
        case 'f':
            *out++ = '\x0C';
            break;
        case 'n':
            *out++ = '\x0A';
            break;
        case 'r':
            *out++ = '\x0D';
            break;
        case 't':
            *out++ = '\x09';
            break;
        case 'b':
        case 'u':
            // No text of their own; the digits after u stay as plain characters.
            break;
        // Quote, backslash and slash stand for themselves, and so does any other character without
        // a case above.
        default:
            *out++ = *p;
            break;
        }
    }
    // The buffer has no terminating NUL, so the length must be passed along.
    value = CVQString(first, static_cast<unsigned int>(out - first));
    return *this;
}

CJSONIStream& CJSONIStream::operator>>(CVQBuffer& value)
{
    if (mErrorPos != nullptr) {
        return *this;
    }
    // Emptied before the read, so a null, an empty string or a failed read leaves no old bytes
    // behind.
    value.resize(0);
    CVQString text;
    *this >> text;
    if (mErrorPos != nullptr || text.isEmpty()) {
        return *this;
    }
    unsigned int const room = VQBase64::calcDecodeLength(text.c_str());
    if (room == 0) {
        return *this;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[room]);
    // The length computed from the text is an upper bound (line breaks, bad padding):
    // keep only what was really decoded.
    unsigned int const decoded = VQBase64::decode(text.c_str(), block.get(), room);
    if (decoded != 0) {
        value.resize(decoded);
        value.copyTo(block.get(), decoded, 0);
    }
    return *this;
}

CJSONIStream& CJSONIStream::operator>>(bool& value)
{
    JSONToken token;
    if (mErrorPos == nullptr && readValue(token, JSONToken::BOOLEAN)) {
        // A boolean token is either true or false, so its first letter decides; null gives false.
        value = (token.type == JSONToken::BOOLEAN && *token.begin == 't');
    }
    return *this;
}

bool CJSONIStream::readNumber(std::uint64_t& magnitude, bool& negative)
{
    JSONToken token;
    if (mErrorPos != nullptr || !readValue(token, JSONToken::NUMBER)) {
        return false;
    }
    magnitude = 0;
    negative = false;
    if (token.type == JSONToken::NULL_VALUE) {
        return true;
    }
    NumberText const n = convertNumber(token.begin, token.end);
    magnitude = n.magnitude;
    negative = n.negative;
    // A partial conversion fails the read, but its value is still stored.
    if (n.stop != token.end) {
        mErrorPos = token.begin;
    }
    return true;
}

CJSONIStream& CJSONIStream::operator>>(unsigned int& value)
{
    std::uint64_t magnitude;
    bool negative;
    if (readNumber(magnitude, negative)) {
        // Out of range gives all ones; a minus sign negates modulo 2^32.
        std::uint32_t const m = static_cast<std::uint32_t>(magnitude);
        // -1 becomes 4294967295. The range is tested on the magnitude first, so a value too large
        // gives all ones whatever its sign.
        value = (magnitude > 0xFFFFFFFFu) ? 0xFFFFFFFFu : (negative ? 0u - m : m);
    }
    return *this;
}

CJSONIStream& CJSONIStream::operator>>(int& value)
{
    std::uint64_t magnitude;
    bool negative;
    if (readNumber(magnitude, negative)) {
        if (negative) {
            // -2147483648 is caught by the clamp as well, because its magnitude does not fit an
            // int and could not be cast before negating.
            value = (magnitude >= 0x80000000u) ? INT32_MIN : -static_cast<int>(magnitude);
        } else {
            value = (magnitude > 0x7FFFFFFFu) ? INT32_MAX : static_cast<int>(magnitude);
        }
    }
    return *this;
}
