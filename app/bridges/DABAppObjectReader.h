// Member-by-member reading of one JSON object, for the application's small D-Bus texts
// (signals of peers, replies of peers) whose members are taken one at a time and where an
// unexpected member ends the reading. Works on the caller's stream: any thread, no state.
#pragma once

#include "vivizu/classes/CJSONIStream.h"

#include <string_view>

namespace DABAppObjectReader {

enum class End {
    Closed,  // the object's "}" was reached with the stream good
    Stopped, // the member handler refused a member
    Failed,  // the text is not such an object, or a value failed to read
};

// Reads "{", then members "key":value (commas between them optional) until "}". For each
// member, onMember(key, stream) reads the value and returns true, or returns false to stop
// without reading it. The key is the raw text between the quotes.
template <class OnMember>
End read(CJSONIStream& s, OnMember&& onMember)
{
    if (!s.read(JSONToken::BEGIN_OBJECT)) {
        return End::Failed;
    }
    JSONToken token;
    while (s.read(token)) {
        if (token.type == JSONToken::COMMA) {
            continue;
        }
        if (token.type == JSONToken::END_OBJECT) {
            return s.mErrorPos == nullptr ? End::Closed : End::Failed;
        }
        if (token.type != JSONToken::STRING) {
            if (s.mErrorPos == nullptr) {
                s.mErrorPos = token.begin;
            }
            return End::Failed;
        }
        if (!s.read(JSONToken::COLON)) {
            return End::Failed;
        }
        if (!onMember(std::string_view(token.begin, static_cast<size_t>(token.end - token.begin)), s)) {
            return End::Stopped;
        }
        if (s.mErrorPos != nullptr) {
            return End::Failed;
        }
    }
    return End::Failed;
}

} // namespace DABAppObjectReader
