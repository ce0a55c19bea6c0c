/*
 * Converts between bytes and hex text, and splits a JSON object into named value texts without
 * interpreting the values. readMembers() walks the object and lets skipValue() find where each
 * value ends, so a value can be parsed later, once its type is known. Errors stay in the stream's
 * mErrorPos, which callers test after a step.
 */
#include "tools/dabsim/DabsimJson.h"

namespace dabsim {

std::string toHex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high four bits come first: 0x2F gives '2', then 'f'.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// "2F" gives 2 * 16 + 15 = 47. Empty text is valid and gives no bytes. On false, out may still
// hold the bytes decoded before the bad digit.
bool fromHex(const std::string& text, Bytes& out)
{
    out.clear();
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

void skipValue(CJSONIStream& in)
{
    JSONToken token;
    if (!in.read(token)) {
        fail(in);
        return;
    }
    if (token.type != JSONToken::BEGIN_ARRAY && token.type != JSONToken::BEGIN_OBJECT) {
        // A scalar is a single token, already consumed; a stray comma, colon or closing bracket is
        // an error.
        if (token.type == JSONToken::STRING || token.type == JSONToken::NUMBER || token.type == JSONToken::BOOLEAN ||
            token.type == JSONToken::NULL_VALUE) {
            return;
        }
        fail(in);
        return;
    }
    // Nested containers are counted, not recursed into: the depth of a line is
    // the sender's choice.
    int depth = 1;
    // For [1,[2]] depth goes 1, 2, 1, 0. Text that ends early leaves it above 0, which is marked
    // as a failure below.
    while (depth > 0 && in.read(token)) {
        if (token.type == JSONToken::BEGIN_ARRAY || token.type == JSONToken::BEGIN_OBJECT) {
            ++depth;
        } else if (token.type == JSONToken::END_ARRAY || token.type == JSONToken::END_OBJECT) {
            --depth;
        }
    }
    if (depth != 0) {
        fail(in);
    }
}

bool readMembers(const std::string& text, std::vector<Member>& members)
{
    members.clear();
    CJSONIStream in(text.c_str());
    if (!in.read(JSONToken::BEGIN_OBJECT)) {
        return false;
    }
    if (!in.check(JSONToken::END_OBJECT, true)) {
        do {
            Member m;
            CVQString name;
            in >> name;
            if (!in.read(JSONToken::COLON)) {
                return false;
            }
            (void)in.check(JSONToken::STRING, false); // skips the white space before the value
            // begin points into text, so the raw value is copied from there up to where
            // skipValue() stopped.
            const char* begin = in.mPos;
            skipValue(in);
            if (in.mErrorPos != nullptr) {
                return false;
            }
            m.name = name.c_str();
            m.value.assign(begin, in.mPos);
            members.push_back(m);
        } while (in.check(JSONToken::COMMA, true));
        if (!in.read(JSONToken::END_OBJECT)) {
            return false;
        }
    }
    JSONToken rest;
    // The error is tested before this last read, which is expected to fail at the end of the text.
    return in.mErrorPos == nullptr && !in.read(rest);
}

const std::string* findMember(const std::vector<Member>& members, const char* name)
{
    // With duplicate names the first wins. The pointer refers into members and is valid only while
    // that vector is unchanged.
    for (const Member& m : members) {
        if (m.name == name) {
            return &m.value;
        }
    }
    return nullptr;
}

} // namespace dabsim
