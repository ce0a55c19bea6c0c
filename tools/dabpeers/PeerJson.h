// The little JSON the peers need: split one object into its members with each value kept
// as its raw text, and the escaping of texts on the control lines. Pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dabpeers {

using Members = std::vector<std::pair<std::string, std::string>>;

// Splits {"k":v,...} into (k, raw text of v); false for anything that is not one object.
// Keys keep their escapes as they stand; values are cut at their balanced end.
bool splitObject(std::string const& text, Members& members);

// The value of a member, or null.
std::string const* findMember(Members const& members, char const* key);

// A raw string value without its quotes; false when it is no plain string.
bool unquote(std::string const& raw, std::string& text);

// Control-line escaping: backslash, newline and carriage return become \\, \n and \r.
std::string escapeLine(std::string const& text);
std::string unescapeLine(std::string const& text);

} // namespace dabpeers
