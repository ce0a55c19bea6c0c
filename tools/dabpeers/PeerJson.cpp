/*
 * Cuts one JSON object into raw member texts without building a tree, and converts texts to and
 * from the one-line form of the control lines. The skip helpers share one index into the text:
 * each starts at the item to pass and on success leaves the index just behind it, so splitObject
 * cuts keys and values by position. Scalars are bounded but not validated, so a value such as tru
 * passes as raw text.
 */
#include "tools/dabpeers/PeerJson.h"

#include <cstring>

namespace dabpeers {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipSpace(std::string const& s, size_t& i)
{
    while (i < s.size() && isSpace(s[i])) {
        ++i;
    }
}

// i at the opening quote; on success i is past the closing one.
bool skipString(std::string const& s, size_t& i)
{
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // Steps over the escaped character, so the quote in \" does not end the string. A
            // backslash at the very end moves i beyond the size and the result is false.
            ++i;
        } else if (s[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// One value of any kind, nested ones by their brackets.
bool skipValue(std::string const& s, size_t& i)
{
    if (i >= s.size()) {
        return false;
    }
    if (s[i] == '"') {
        return skipString(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        // The closers still owed, innermost last. For [{"a":"]"}] it grows to two, the quoted
        // bracket is passed as part of a string, and the last ] empties it.
        std::string closers;
        while (i < s.size()) {
            char const c = s[i];
            if (c == '"') {
                if (!skipString(s, i)) {
                    return false;
                }
                continue;
            }
            if (c == '{') {
                closers.push_back('}');
            } else if (c == '[') {
                closers.push_back(']');
            } else if (c == '}' || c == ']') {
                if (closers.empty() || closers.back() != c) {
                    return false;
                }
                closers.pop_back();
                if (closers.empty()) {
                    ++i;
                    return true;
                }
            }
            ++i;
        }
        return false;
    }
    size_t const start = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') {
        ++i;
    }
    return i > start;
}

} // namespace

bool splitObject(std::string const& text, Members& members)
{
    members.clear();
    size_t i = 0;
    skipSpace(text, i);
    if (i >= text.size() || text[i] != '{') {
        return false;
    }
    ++i;
    skipSpace(text, i);
    if (i < text.size() && text[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skipSpace(text, i);
            if (i >= text.size() || text[i] != '"') {
                return false;
            }
            size_t const keyStart = i + 1;
            if (!skipString(text, i)) {
                return false;
            }
            // i is one past the closing quote. In {"res":5} keyStart is 2 and i is 6, which gives
            // a key of three characters.
            std::string key = text.substr(keyStart, i - 1 - keyStart);
            skipSpace(text, i);
            if (i >= text.size() || text[i] != ':') {
                return false;
            }
            ++i;
            skipSpace(text, i);
            size_t const valueStart = i;
            if (!skipValue(text, i)) {
                return false;
            }
            members.emplace_back(std::move(key), text.substr(valueStart, i - valueStart));
            skipSpace(text, i);
            if (i < text.size() && text[i] == ',') {
                // The next round demands a quote, so a trailing comma as in {"a":1,} fails.
                ++i;
                continue;
            }
            if (i < text.size() && text[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    // Only blanks may follow the closing brace. When this or an earlier check fails, members may
    // already hold pairs.
    skipSpace(text, i);
    return i == text.size();
}

std::string const* findMember(Members const& members, char const* key)
{
    // The first of several equal keys wins. The pointer is good until members is changed.
    for (auto const& m : members) {
        if (m.first == key) {
            return &m.second;
        }
    }
    return nullptr;
}

bool unquote(std::string const& raw, std::string& text)
{
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return false;
    }
    // Set before the escape check, so text is overwritten even when a backslash makes the result
    // false.
    text = raw.substr(1, raw.size() - 2);
    return text.find('\\') == std::string::npos;
}

std::string escapeLine(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

std::string unescapeLine(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Consumes escapes in pairs from the left, so an escaped backslash followed by n stays a
        // backslash and an n. A lone backslash at the end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char const n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace dabpeers
