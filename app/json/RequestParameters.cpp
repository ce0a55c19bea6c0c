#include "app/json/RequestParameters.h"

#include <cstring>

namespace RequestParameters {

namespace {

// Sets the stream's error at pos unless an earlier failure is already kept.
Outcome malformed(CJSONIStream& s, const char* pos, const Outcome& sofar)
{
    if (s.mErrorPos == nullptr) {
        s.mErrorPos = pos;
    }
    return {Result::Malformed, sofar.unknownKey, sofar.membersRead};
}

bool keyIs(const JSONToken& token, const char* name)
{
    const std::size_t n = static_cast<std::size_t>(token.end - token.begin);
    return std::strlen(name) == n && std::memcmp(token.begin, name, n) == 0;
}

} // namespace

Outcome read(CJSONIStream& s, const Member* members, std::size_t count, Rules rules, Reporter reporter)
{
    Outcome outcome{Result::Whole, false, 0};
    if (!s.read(JSONToken::BEGIN_OBJECT)) {
        return malformed(s, s.mPos, outcome);
    }
    JSONToken token;
    // After an unknown key its value stands where the next key should: it is already read.
    bool keyRead = false;
    // With required commas: a member was read, so a "," or the "}" comes next.
    bool afterMember = false;
    for (;;) {
        if (!keyRead) {
            if (!s.read(token)) {
                return malformed(s, s.mPos, outcome);
            }
            if (token.type == JSONToken::END_OBJECT) {
                return outcome;
            }
            if (rules.commas == Commas::Optional && token.type == JSONToken::COMMA) {
                continue;
            }
            if (rules.commas == Commas::Required && afterMember) {
                if (token.type != JSONToken::COMMA) {
                    return malformed(s, token.begin, outcome);
                }
                if (!s.read(token)) {
                    return malformed(s, s.mPos, outcome);
                }
            }
        }
        keyRead = false;
        afterMember = false;
        if (token.type != JSONToken::STRING) {
            return malformed(s, token.begin, outcome);
        }
        if (!s.read(JSONToken::COLON)) {
            return malformed(s, s.mPos, outcome);
        }
        std::size_t i = 0;
        while (i < count && !keyIs(token, members[i].name())) {
            ++i;
        }
        if (i == count) {
            outcome.unknownKey = true;
            if (reporter.report != nullptr) {
                reporter.report(reporter.context,
                                std::string_view(token.begin, static_cast<std::size_t>(token.end - token.begin)));
            }
            if (rules.unknown == UnknownKey::Fails || !s.read(token)) {
                return malformed(s, s.mPos, outcome);
            }
            keyRead = true;
            continue;
        }
        const std::uint32_t bit = i < 32 ? std::uint32_t(1) << i : 0;
        const bool fits = members[i].read(s);
        if (s.mErrorPos != nullptr) {
            outcome.membersRead &= ~bit;
            return malformed(s, s.mErrorPos, outcome);
        }
        outcome.membersRead |= bit;
        afterMember = true;
        if (!fits) {
            outcome.result = Result::OutOfRange;
        }
    }
}

bool withinLength(const char* text, std::size_t maxBytes)
{
    return text == nullptr || ::strnlen(text, maxBytes + 1) <= maxBytes;
}

Outcome read(const char* text, const Member* members, std::size_t count, Rules rules, Reporter reporter)
{
    if (text == nullptr || (rules.maxLength != 0 && !withinLength(text, rules.maxLength))) {
        return {Result::Malformed, false, 0};
    }
    CJSONIStream s(text);
    return read(s, members, count, rules, reporter);
}

// ---------------------------------------------------------------- ranges of numbers

namespace {

// Nesting deeper than any parameter object of the services is refused, so the walk needs
// no allocation.
constexpr int kMaxDepth = 16;

// The exact value of a number token as the reader converts it ("0x" hexadecimal, or an
// optional minus sign and decimal digits), saturated far beyond every 32-bit range.
// False when the token is no number the reader would accept whole.
bool numberValue(const JSONToken& token, std::int64_t& value)
{
    const char* p = token.begin;
    const char* const end = token.end;
    constexpr std::int64_t kCap = std::int64_t(1) << 40;
    std::int64_t magnitude = 0;
    bool negative = false;
    int base = 10;
    if (end - p >= 2 && p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    } else if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p == end) {
        return false;
    }
    for (; p < end; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9') {
            digit = *p - '0';
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = *p - 'a' + 10;
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = *p - 'A' + 10;
        } else {
            return false;
        }
        magnitude = magnitude * base + digit;
        if (magnitude > kCap) {
            magnitude = kCap;
        }
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

const Range* lookup(const JSONToken& key, const Range* ranges, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (keyIs(key, ranges[i].key)) {
            return &ranges[i];
        }
    }
    return nullptr;
}

struct Level {
    bool object;
    bool expectKey;
    // For an object: the range of the key read last; for an array: that of the array's key.
    const Range* range;
    // For an object: the key read last is one of the reader's members (its value follows).
    bool member;
};

bool isMember(const JSONToken& key, const Member* members, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (keyIs(key, members[i].name())) {
            return true;
        }
    }
    return false;
}

} // namespace

// With members given, the outermost object's keys are paired with their values as read()
// pairs them: a key of no member is followed, under ValueAsKey, by a value that read()
// takes as the next key, and so does this walk.
bool numbersInRange(const char* text, const Range* ranges, std::size_t count, const Member* members,
                    std::size_t memberCount, UnknownKey unknown)
{
    if (text == nullptr) {
        return true;
    }
    CJSONIStream s(text);
    Level levels[kMaxDepth];
    int depth = 0;
    JSONToken token;
    while (s.read(token)) {
        Level* const top = depth > 0 ? &levels[depth - 1] : nullptr;
        // The range that a value read now falls under.
        const Range* const current = top != nullptr ? top->range : nullptr;
        // A value read now completes its member; with commas optional, a key may follow.
        const bool inObject = top != nullptr && top->object;
        switch (token.type) {
        case JSONToken::BEGIN_OBJECT:
        case JSONToken::BEGIN_ARRAY:
            if (depth == kMaxDepth) {
                return false;
            }
            levels[depth++] = {token.type == JSONToken::BEGIN_OBJECT, true,
                               token.type == JSONToken::BEGIN_OBJECT ? nullptr : current, true};
            break;
        case JSONToken::END_OBJECT:
        case JSONToken::END_ARRAY:
            if (depth <= 1) {
                return true;
            }
            --depth;
            if (levels[depth - 1].object) {
                levels[depth - 1].expectKey = true;
            }
            break;
        case JSONToken::COMMA:
            if (inObject) {
                top->expectKey = true;
            }
            break;
        case JSONToken::COLON:
            if (top != nullptr) {
                top->expectKey = depth == 1 && members != nullptr && unknown == UnknownKey::ValueAsKey && !top->member;
            }
            break;
        case JSONToken::STRING:
            if (inObject && top->expectKey) {
                top->range = lookup(token, ranges, count);
                top->member = members == nullptr || depth > 1 || isMember(token, members, memberCount);
                top->expectKey = false;
            } else if (inObject) {
                top->expectKey = true;
            }
            break;
        case JSONToken::NUMBER:
        case JSONToken::NULL_VALUE: {
            std::int64_t value = 0;
            if (token.type == JSONToken::NUMBER && !numberValue(token, value)) {
                return true;
            }
            if (current != nullptr && (value < current->min || value > current->max)) {
                return false;
            }
            if (inObject) {
                top->expectKey = true;
            }
            break;
        }
        default:
            if (inObject) {
                top->expectKey = true;
            }
            break;
        }
        if (depth == 0) {
            return true;
        }
    }
    return true;
}

bool numbersInRange(const char* text, const Range* ranges, std::size_t count)
{
    return numbersInRange(text, ranges, count, nullptr, 0, UnknownKey::Fails);
}

} // namespace RequestParameters
