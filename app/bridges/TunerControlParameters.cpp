#include "app/bridges/TunerControlParameters.h"

#include "app/json/JSONTKPDabTunerControl.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cstdint>

namespace TunerControlParameters {

namespace {

// Whether a number token names a value of 0 to 0xFFFFFFFF. The stream's own readers
// saturate or wrap what lies outside (a minus sign negates modulo 2^32), so the text
// itself decides.
bool fitsWord(const JSONToken& t)
{
    if (t.type != JSONToken::NUMBER) {
        return true; // null reads as 0; anything else the reader has refused already
    }
    const char* p = t.begin;
    unsigned int base = 10;
    bool negative = false;
    if (t.end - p >= 2 && p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    } else if (p < t.end && *p == '-') {
        negative = true;
        ++p;
    }
    std::uint64_t magnitude = 0;
    for (; p < t.end; ++p) {
        const char c = *p;
        unsigned int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned int>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned int>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned int>(c - 'A' + 10);
        } else {
            break;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > 0xFFFFFFFFu) {
            return false;
        }
    }
    return !(negative && magnitude != 0);
}

// Walks a copy of the table's text: every number must fit a 32-bit word (the one number
// of an element is its frequency) and the table must not hold more elements than a band
// plan. A text that is no array, or breaks off, is left to the table reader to refuse.
bool tableFits(CJSONIStream probe)
{
    JSONToken token;
    int depth = 0;
    int elements = 0;
    do {
        if (!probe.read(token)) {
            return true;
        }
        if (depth == 0 && token.type != JSONToken::BEGIN_ARRAY) {
            return true;
        }
        if (depth == 1 && token.type != JSONToken::COMMA && token.type != JSONToken::END_ARRAY &&
            ++elements > MAX_FREQUENCY_TABLE) {
            return false;
        }
        switch (token.type) {
        case JSONToken::BEGIN_ARRAY:
        case JSONToken::BEGIN_OBJECT:
            ++depth;
            break;
        case JSONToken::END_ARRAY:
        case JSONToken::END_OBJECT:
            --depth;
            break;
        case JSONToken::NUMBER:
            if (!fitsWord(token)) {
                return false;
            }
            break;
        default:
            break;
        }
    } while (depth > 0);
    return true;
}

} // namespace

// Reads a 32-bit word and checks its text; the stream's error marks a malformed value.
bool readWord(CJSONIStream& s, unsigned int& value)
{
    CJSONIStream probe = s;
    s >> value;
    if (s.mErrorPos != nullptr) {
        return true;
    }
    JSONToken token;
    return !probe.read(token) || fitsWord(token);
}

namespace {

// Enumerations travel as whole 32-bit words; the device gives their values meaning.
template <class E>
bool readEnum(CJSONIStream& s, E& value)
{
    unsigned int word = 0;
    const bool fits = readWord(s, word);
    if (s.mErrorPos == nullptr) {
        value = static_cast<E>(word);
    }
    return fits;
}

} // namespace

// clang-format off
bool readRole(CJSONIStream& s, TKPDabTunerControl::TunerRole& value) { return readEnum(s, value); }
bool readRegion(CJSONIStream& s, TKPDabTunerControl::RegionCode& value) { return readEnum(s, value); }
bool readBand(CJSONIStream& s, TKPDabTunerControl::BandType& value) { return readEnum(s, value); }
// clang-format on

bool readTable(CJSONIStream& s, TVQVector<TKPDabTunerControl::FrequencyElement>& table)
{
    if (tableFits(s)) {
        TKPDabTunerControl::fromJSON(s, table);
        return true;
    }
    // The table reader refuses a frequency beyond 32 bits as malformed; a table that is
    // well formed but does not fit is passed over whole, so that the method answers it
    // as out of range.
    JSONToken token;
    int depth = 0;
    do {
        if (!s.read(token)) {
            return false;
        }
        if (token.type == JSONToken::BEGIN_ARRAY || token.type == JSONToken::BEGIN_OBJECT) {
            ++depth;
        } else if (token.type == JSONToken::END_ARRAY || token.type == JSONToken::END_OBJECT) {
            --depth;
        }
    } while (depth > 0);
    return false;
}

} // namespace TunerControlParameters
