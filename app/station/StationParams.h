// The reading of a station method's parameter object: members in any order,
// each known one read by the caller's reader, an unknown one traced and its
// value then taken as the next member name (so only a string value followed
// by ":" lets the reading go on). Free functions over the caller's text; any
// thread, no state.
#pragma once

#include "vivizu/classes/CJSONIStream.h"

#include <cstddef>
#include <cstring>

namespace StationParams {

// A member name as it stands in the text (escapes not undone).
class Key {
public:
    Key(char const* begin, char const* end) : mBegin(begin), mLength(static_cast<std::size_t>(end - begin)) {}
    bool is(char const* name) const { return std::strlen(name) == mLength && std::memcmp(name, mBegin, mLength) == 0; }
    char const* begin() const { return mBegin; }
    std::size_t length() const { return mLength; }

private:
    char const* mBegin;
    std::size_t mLength;
};

// Traces "Unknown Parameter <who> - <key>".
void traceUnknown(char const* who, Key const& key);

// Reads params as one object. member(key, stream) reads the value of a known
// member and returns true, or returns false for an unknown one. The result is
// true when the whole object was read without error; *unknownSeen tells
// whether an unknown member was met (its handling usually fails the read).
template <class Member>
bool read(char const* params, char const* who, Member&& member, bool* unknownSeen = nullptr)
{
    if (unknownSeen != nullptr)
        *unknownSeen = false;
    if (params == nullptr)
        return false;
    CJSONIStream in(params);
    JSONToken token;
    auto fail = [&in]() {
        if (in.mErrorPos == nullptr)
            in.mErrorPos = in.mPos;
        return false;
    };
    if (!in.read(token) || token.type != JSONToken::BEGIN_OBJECT)
        return fail();
    if (!in.read(token))
        return fail();
    if (token.type == JSONToken::END_OBJECT)
        return true;
    for (;;) {
        if (token.type != JSONToken::STRING)
            return fail();
        Key const key(token.begin, token.end);
        if (!in.read(JSONToken::COLON))
            return fail();
        if (!member(key, in)) {
            if (unknownSeen != nullptr)
                *unknownSeen = true;
            traceUnknown(who, key);
            // The value stands where the next member name should.
            if (!in.read(token))
                return fail();
            continue;
        }
        if (in.mErrorPos != nullptr)
            return false;
        if (!in.read(token))
            return fail();
        if (token.type == JSONToken::END_OBJECT)
            return true;
        if (token.type != JSONToken::COMMA || !in.read(token))
            return fail();
    }
}

} // namespace StationParams
