/*
 * Supplies the simulated tuner's station table, either the built-in one or one read from JSON.
 * Parsing goes down level by level: parseBand hands each array element's text to parseEnsemble,
 * which hands each service text to parseService, and every level starts from a default object and
 * overwrites the members it finds. The first failure stops the walk, and its reason travels up
 * through the shared error text. That text must be empty on entry, because a non-empty one is
 * taken as the report of an inner level.
 */
#include "tools/dabsim/DabsimBand.h"

#include "tools/dabsim/DabsimJson.h"

namespace dabsim {

namespace {

// genre2 and quality keep the defaults of Service, so the canned services all report 80, 75, 99.
Service service(unsigned int sid, const char* label, const char* shortLabel, unsigned int genre, const char* text)
{
    Service s;
    s.sid = sid;
    s.label = label;
    s.shortLabel = shortLabel;
    s.genre = genre;
    s.text = text;
    return s;
}

bool readString(const std::string& value, std::string& out)
{
    CVQString s;
    if (!parseAll(value, s)) {
        return false;
    }
    // Assigned after the parse succeeded, so a bad value leaves the caller's text as it was.
    out = s.c_str();
    return true;
}

bool readNumbers(const std::string& value, std::vector<unsigned int>& out)
{
    TVQVector<unsigned int> list;
    if (!parseAll(value, list)) {
        return false;
    }
    // Drops the defaults first: [50] must give one value, not 80, 75, 99, 50.
    out.clear();
    for (int i = 0; i < list.getSize(); ++i) {
        out.push_back(*list.get(i));
    }
    return true;
}

// Calls each(member text) for every element of an array of objects.
template <class F>
bool forEachObject(const std::string& value, F each)
{
    CJSONIStream in(value.c_str());
    if (!in.read(JSONToken::BEGIN_ARRAY)) {
        return false;
    }
    // An empty array is valid and makes no callback.
    if (in.check(JSONToken::END_ARRAY, true)) {
        return true;
    }
    do {
        (void)in.check(JSONToken::BEGIN_OBJECT, false);
        // begin and the position after skipValue enclose the element's own text, which is copied
        // for the callback. The kind of element is not enforced here; the callbacks refuse what
        // readMembers cannot split.
        const char* begin = in.mPos;
        skipValue(in);
        if (in.mErrorPos != nullptr || !each(std::string(begin, in.mPos))) {
            return false;
        }
    } while (in.check(JSONToken::COMMA, true));
    return in.read(JSONToken::END_ARRAY);
}

bool parseService(const std::string& text, Service& s, std::string& error)
{
    std::vector<Member> members;
    if (!readMembers(text, members)) {
        error = "a service is no object";
        return false;
    }
    for (const Member& m : members) {
        std::vector<unsigned int> one;
        bool ok = true;
        if (m.name == "sid") {
            ok = parseAll(m.value, s.sid);
        } else if (m.name == "label") {
            ok = readString(m.value, s.label);
        } else if (m.name == "short") {
            ok = readString(m.value, s.shortLabel);
        } else if (m.name == "genre") {
            ok = parseAll(m.value, s.genre);
        } else if (m.name == "genre2") {
            ok = parseAll(m.value, s.genre2);
        } else if (m.name == "quality") {
            ok = readNumbers(m.value, s.quality);
        } else if (m.name == "text") {
            ok = readString(m.value, s.text);
        } else {
            // A misspelt name is reported like a bad value, so it cannot silently leave a default
            // in place.
            ok = false;
        }
        if (!ok) {
            error = "service member \"" + m.name + "\"";
            return false;
        }
    }
    return true;
}

bool parseEnsemble(const std::string& text, Ensemble& e, std::string& error)
{
    std::vector<Member> members;
    if (!readMembers(text, members)) {
        error = "an ensemble is no object";
        return false;
    }
    for (const Member& m : members) {
        bool ok = true;
        if (m.name == "id") {
            // The bounds match ensembleWord, which packs both into 32 bits: 0xCE15 and 0xE1 become
            // 0xCE1500E1. A wider id would lose its upper bits in the shift.
            ok = parseAll(m.value, e.id) && e.id <= 0xFFFFu;
        } else if (m.name == "ecc") {
            ok = parseAll(m.value, e.ecc) && e.ecc <= 0xFFu;
        } else if (m.name == "frequency") {
            ok = parseAll(m.value, e.frequency);
        } else if (m.name == "label") {
            ok = readString(m.value, e.label);
        } else if (m.name == "services") {
            ok = forEachObject(m.value, [&e, &error](const std::string& one) {
                Service s;
                if (!parseService(one, s, error)) {
                    return false;
                }
                e.services.push_back(s);
                return true;
            });
            // A reason from a service, such as a bad "sid", is kept because it is more exact. With
            // no reason the array itself was malformed, and the general message below names
            // "services".
            if (!ok && !error.empty()) {
                return false;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            error = "ensemble member \"" + m.name + "\"";
            return false;
        }
    }
    return true;
}

} // namespace

Band cannedBand()
{
    // The labels fill but do not exceed the limits of the table: "BBC National DAB" has exactly 16
    // characters, and "talkSPRT" is shortened to 8.
    Ensemble bbc;
    bbc.id = 0xCE15;
    bbc.ecc = 0xE1;
    bbc.frequency = 225648;
    bbc.label = "BBC National DAB";
    bbc.services = {service(0xC221, "BBC Radio 1", "Radio 1", 10, "The Official Chart"),
                    service(0xC222, "BBC Radio 2", "Radio 2", 12, "Sounds of the 80s"),
                    service(0xC223, "BBC Radio 3", "Radio 3", 14, "Essential Classics"),
                    service(0xC224, "BBC Radio 4", "Radio 4", 1, "The World at One")};
    Ensemble d1;
    d1.id = 0xC1CE;
    d1.ecc = 0xE1;
    d1.frequency = 222064;
    d1.label = "D1 National";
    d1.services = {service(0xC0DA, "Classic FM", "ClassicF", 14, "Smooth Classics at Seven"),
                   service(0xC1C0, "Absolute Radio", "Absolute", 11, "Christian O'Connell"),
                   service(0xC1A6, "talkSPORT", "talkSPRT", 4, "Live Premier League"),
                   service(0xC4B3, "Jazz FM", "Jazz FM", 24, "Late Night Jazz")};
    return {bbc, d1};
}

bool parseBand(const std::string& text, Band& band, std::string& error)
{
    std::vector<Member> members;
    if (!readMembers(text, members)) {
        error = "the band is no JSON object";
        return false;
    }
    // Collected apart from band, so a table that fails halfway leaves the caller's band unchanged.
    // An object without "ensembles" succeeds with an empty band.
    Band fresh;
    for (const Member& m : members) {
        if (m.name != "ensembles") {
            error = "band member \"" + m.name + "\"";
            return false;
        }
        const bool ok = forEachObject(m.value, [&fresh, &error](const std::string& one) {
            Ensemble e;
            if (!parseEnsemble(one, e, error)) {
                return false;
            }
            fresh.push_back(e);
            return true;
        });
        if (!ok) {
            // Filled in only when no ensemble gave a reason, which means that the array around
            // them was wrong.
            if (error.empty()) {
                error = "\"ensembles\" is no array of objects";
            }
            return false;
        }
    }
    band = fresh;
    return true;
}

} // namespace dabsim
