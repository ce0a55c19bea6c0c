// JSON of the persisted last station and of the store's {"res": value} answers, by the object
// rules of the tuner codecs: only the own keys, commas optional, an unknown key fails the read,
// a missing key leaves its field.
#include "app/persistence/DABPersistency.h"

#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <cstring>

namespace {

CVQTraceScopeDef sTraceToString("radiomux_DABPersistency", "StationSelector2String");

// A token is a range inside the input text with no terminating zero, so the lengths are compared
// first. This keeps "res" from matching a longer key such as "result", and memcmp from reading
// past the token.
bool keyIs(JSONToken const& token, char const* name)
{
    std::size_t const n = std::strlen(name);
    return static_cast<std::size_t>(token.end - token.begin) == n && std::memcmp(token.begin, name, n) == 0;
}

// readValue(key, in) reads a known key's value and returns false for any other key.
template <class ReadValue>
void readObject(CJSONIStream& in, ReadValue readValue)
{
    if (!in.read(JSONToken::BEGIN_OBJECT)) {
        return;
    }
    // The stream's error position also serves as the stop signal: a value that fails to read
    // inside readValue ends the loop here, with no return code needed.
    while (in.mErrorPos == nullptr) {
        JSONToken key;
        if (!in.read(key)) {
            break;
        }
        // A comma is simply skipped wherever a key could stand, so {"a":1 "b":2} and
        // {"a":1,,"b":2} read alike.
        if (key.type == JSONToken::COMMA) {
            continue;
        }
        if (key.type == JSONToken::END_OBJECT) {
            return;
        }
        if (key.type != JSONToken::STRING || !in.read(JSONToken::COLON)) {
            break;
        }
        if (!readValue(key, in)) {
            break;
        }
    }
    // Every way out except the closing brace ends here. An error the stream has already noted
    // keeps its place; a failure it does not know of, such as an unknown key, is marked at the
    // current position. Callers therefore need to test mErrorPos only.
    if (in.mErrorPos == nullptr) {
        in.mErrorPos = in.mPos;
    }
}

} // namespace

void DABPersistency::toJSON(CJSONOStream& out, StationSel const& sel)
{
    out << JSONToken::BEGIN_OBJECT << "frequency" << JSONToken::COLON << sel.frequency << JSONToken::COMMA
        << "ensembleId" << JSONToken::COLON << sel.ensembleId << JSONToken::COMMA << "serviceId" << JSONToken::COLON
        << sel.serviceId << JSONToken::COMMA << "componentId" << JSONToken::COLON << sel.componentId
        << JSONToken::END_OBJECT;
}

// The fields are assigned as their keys are met, so a read that fails halfway leaves sel partly
// overwritten. Use sel only after checking mErrorPos.
void DABPersistency::fromJSON_(CJSONIStream& in, StationSel& sel)
{
    readObject(in, [&sel](JSONToken const& key, CJSONIStream& s) {
        if (keyIs(key, "frequency")) {
            s >> sel.frequency;
        } else if (keyIs(key, "ensembleId")) {
            s >> sel.ensembleId;
        } else if (keyIs(key, "serviceId")) {
            s >> sel.serviceId;
        } else if (keyIs(key, "componentId")) {
            s >> sel.componentId;
        } else {
            return false;
        }
        return true;
    });
}

void DABPersistency::fromJSON(CJSONIStream& in, StationSel& sel, bool* found)
{
    readObject(in, [&sel, found](JSONToken const& key, CJSONIStream& s) {
        if (!keyIs(key, "res")) {
            return false;
        }
        // The value of "res" is an object itself: the inner read consumes it up to its own closing
        // brace, and an error in there ends the outer loop too.
        fromJSON_(s, sel);
        // *found is only ever set, never cleared, so the caller must start it at false. The outer
        // object can still fail after this point, which is why mErrorPos has to be checked as
        // well.
        if (found != nullptr && s.mErrorPos == nullptr) {
            *found = true;
        }
        return true;
    });
}

void DABPersistency::fromJSON(CJSONIStream& in, bool& value, bool* found)
{
    readObject(in, [&value, found](JSONToken const& key, CJSONIStream& s) {
        if (!keyIs(key, "res")) {
            return false;
        }
        s >> value;
        if (found != nullptr && s.mErrorPos == nullptr) {
            *found = true;
        }
        return true;
    });
}

// For frequency 174928 and ids 1, 2 and 3 this gives
// {"persistedLastSituation":{"frequency":174928,"ensembleId":1,"serviceId":2,"componentId":3}}.
int DABPersistency::StationSelector2String(CJSONOStream& out, StationSel& sel)
{
    out << JSONToken::BEGIN_OBJECT << "persistedLastSituation" << JSONToken::COLON;
    toJSON(out, sel);
    out << JSONToken::END_OBJECT;
    CVQTraceScope scope(sTraceToString);
    scope.sendFormattedMessage("DABPersistency::writeStationSelector: %s", out.mBegin);
    return 0;
}
