#include "app/listeners/ListenerPayloads.h"

#include "vivizu/classes/CJSONIStream.h"

#include <cstring>

namespace listeners {

namespace {

bool keyIs(JSONToken const& token, char const* name)
{
    std::size_t const n = std::strlen(name);
    return static_cast<std::size_t>(token.end - token.begin) == n && std::memcmp(token.begin, name, n) == 0;
}

// Walks one object by the object rules of the tuner codecs (commas between members optional, one
// before "}" accepted); readValue(key, in) reads the value of a known key and returns false for a
// key of another name, which ends the walk there.
template <class ReadValue>
ReadEnd readObject(char const* text, CVQString& unknownKey, ReadValue readValue)
{
    if (text == nullptr || std::strlen(text) > kMaxSignalText) {
        return ReadEnd::TOO_LONG;
    }
    CJSONIStream in(text);
    if (!in.read(JSONToken::BEGIN_OBJECT)) {
        return ReadEnd::MALFORMED;
    }
    for (;;) {
        JSONToken key;
        if (!in.read(key)) {
            return ReadEnd::MALFORMED;
        }
        if (key.type == JSONToken::COMMA) {
            continue;
        }
        if (key.type == JSONToken::END_OBJECT) {
            return ReadEnd::COMPLETE;
        }
        if (key.type != JSONToken::STRING || !in.read(JSONToken::COLON)) {
            return ReadEnd::MALFORMED;
        }
        if (!readValue(key, in)) {
            unknownKey = CVQString(key.begin, static_cast<unsigned int>(key.end - key.begin));
            return ReadEnd::UNKNOWN_KEY;
        }
        if (in.mErrorPos != nullptr) {
            return ReadEnd::MALFORMED;
        }
    }
}

} // namespace

ReadEnd readDriverABSetting(char const* text, DriverABSetting& value, CVQString& unknownKey)
{
    return readObject(text, unknownKey, [&value](JSONToken const& key, CJSONIStream& in) {
        if (keyIs(key, "driverSetting")) {
            in >> value.driverSetting;
        } else if (keyIs(key, "driver")) {
            in >> value.driver;
        } else {
            return false;
        }
        return true;
    });
}

ReadEnd readUserMuteState(char const* text, UserMuteState& value, CVQString& unknownKey)
{
    return readObject(text, unknownKey, [&value](JSONToken const& key, CJSONIStream& in) {
        if (keyIs(key, "source")) {
            in >> value.source;
        } else if (keyIs(key, "state")) {
            in >> value.state;
        } else {
            return false;
        }
        return true;
    });
}

} // namespace listeners
