#include "app/bridges/TunerControlParameters.h"

#include "app/json/JSONTKPDabTunerControl.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cstdint>
#include <cstring>

namespace TunerControlParameters {

namespace {

CVQTraceScopeDef gsOnRequestDef("radiomux_CVIVIZUTKPDabTunerControlServer", "onRequest");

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

bool readBool(CJSONIStream& s, void* target)
{
    s >> *static_cast<bool*>(target);
    return true;
}

bool readUnsigned(CJSONIStream& s, void* target)
{
    return readWord(s, *static_cast<unsigned int*>(target));
}

bool readString(CJSONIStream& s, void* target)
{
    s >> *static_cast<CVQString*>(target);
    return true;
}

// Enumerations travel as whole 32-bit words; the device gives their values meaning.
template <class E>
bool readEnum(CJSONIStream& s, void* target)
{
    unsigned int word = 0;
    const bool fits = readWord(s, word);
    if (s.mErrorPos == nullptr) {
        *static_cast<E*>(target) = static_cast<E>(word);
    }
    return fits;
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

bool readTable(CJSONIStream& s, void* target)
{
    const bool fits = tableFits(s);
    TKPDabTunerControl::fromJSON(s, *static_cast<TVQVector<TKPDabTunerControl::FrequencyElement>*>(target));
    return fits;
}

bool keyIs(const JSONToken& token, const char* name)
{
    const std::size_t n = static_cast<std::size_t>(token.end - token.begin);
    return std::strlen(name) == n && std::memcmp(token.begin, name, n) == 0;
}

void reportUnknown(const UnknownKeyReport& report, const JSONToken& token)
{
    // Keys are cut for the message; they come from outside and may be long.
    char keyText[128];
    std::size_t n = static_cast<std::size_t>(token.end - token.begin);
    if (n > sizeof keyText - 1) {
        n = sizeof keyText - 1;
    }
    std::memcpy(keyText, token.begin, n);
    keyText[n] = '\0';
    if (report.toSyslog) {
        VQSyslog::logMsg(0, VQSyslog::Notice, "Unknown Parameter CVIVIZUTKPDabTunerControlServer::%s - %s",
                         report.method, keyText);
        return;
    }
    CVQTraceScope traceScope(gsOnRequestDef);
    if (report.validateForm) {
        traceScope.sendFormattedWarning("CVIVIZUTKPDabTunerControlServer::%s: Unknown Parameter - %s", report.method,
                                        keyText);
    } else {
        traceScope.sendFormattedWarning("Unknown Parameter CVIVIZUTKPDabTunerControlServer::%s - %s", report.method,
                                        keyText);
    }
}

} // namespace

Key key(const char* name, bool& target) { return {name, &readBool, &target}; }
Key key(const char* name, unsigned int& target) { return {name, &readUnsigned, &target}; }
Key key(const char* name, CVQString& target) { return {name, &readString, &target}; }
Key key(const char* name, TKPDabTunerControl::TunerRole& target)
{
    return {name, &readEnum<TKPDabTunerControl::TunerRole>, &target};
}
Key key(const char* name, TKPDabTunerControl::RegionCode& target)
{
    return {name, &readEnum<TKPDabTunerControl::RegionCode>, &target};
}
Key key(const char* name, TKPDabTunerControl::BandType& target)
{
    return {name, &readEnum<TKPDabTunerControl::BandType>, &target};
}
Key key(const char* name, TVQVector<TKPDabTunerControl::FrequencyElement>& target)
{
    return {name, &readTable, &target};
}

Outcome parse(const char* text, const Key* keys, std::size_t count, const UnknownKeyReport& report)
{
    CJSONIStream s(text);
    if (!s.read(JSONToken::BEGIN_OBJECT)) {
        return Outcome::Malformed;
    }
    bool outOfRange = false;
    for (;;) {
        JSONToken token;
        if (!s.read(token)) {
            return Outcome::Malformed;
        }
        if (token.type == JSONToken::COMMA) {
            continue;
        }
        if (token.type == JSONToken::END_OBJECT) {
            return outOfRange ? Outcome::OutOfRange : Outcome::Ok;
        }
        if (token.type != JSONToken::STRING || !s.read(JSONToken::COLON)) {
            return Outcome::Malformed;
        }
        const Key* known = nullptr;
        for (std::size_t i = 0; i < count && known == nullptr; ++i) {
            known = keyIs(token, keys[i].name) ? &keys[i] : nullptr;
        }
        if (known == nullptr) {
            // The value is read next as if it were a key: only a string followed by ":"
            // lets the parse go on.
            reportUnknown(report, token);
            continue;
        }
        outOfRange = !known->read(s, known->target) || outOfRange;
        if (s.mErrorPos != nullptr) {
            return Outcome::Malformed;
        }
    }
}

} // namespace TunerControlParameters
