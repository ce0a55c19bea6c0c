// The JSON form of the interface value types on dabsim's control socket:
// every structure is the array of its fields in wire order, a list an array,
// a string a string, a buffer its bytes in hex, enumerations and numbers
// numbers. Free functions without state, callable from any thread.
#pragma once

#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBOStream.h"
#include "xrb/interfaces/XRBCodec.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace dabsim {

using Bytes = std::vector<unsigned char>;

std::string toHex(const unsigned char* data, size_t size);
inline std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}
// False on an odd length or a character that is no hex digit.
bool fromHex(const std::string& text, Bytes& out);

// Skips one value of any kind; the stream's error when there is none.
void skipValue(CJSONIStream& in);
// Marks a failure of our own at the read position, unless one is marked already.
inline void fail(CJSONIStream& in)
{
    if (in.mErrorPos == nullptr) {
        in.mErrorPos = in.mPos;
    }
}
// The finished text of a writer ("" while nothing was written).
inline std::string text(const CJSONOStream& o)
{
    return o.mBegin == nullptr ? std::string() : std::string(o.mBegin);
}

// An output stream that is never sent: only its payload bytes are taken.
class PayloadWriter : public CXRBOStream {
public:
    PayloadWriter()
        : CXRBOStream(CXRBChannel(), CXRBTCPSocket(), XRB::RESULT_OK, XRB::DataResponse, 0, 0, SPartyID(), SPartyID())
    {
    }
    Bytes bytes() const { return getBuffer() == nullptr ? Bytes() : Bytes(getBuffer(), getBuffer() + getSize()); }
};

// An input stream over a copy of payload bytes, as if just received.
class PayloadReader : public CXRBIStream {
public:
    PayloadReader(const unsigned char* data, unsigned int size)
    {
        reset(size);
        if (size != 0) {
            std::memcpy(mpBuffer, data, size);
        }
        mSize = size;
    }
};

template <class... A>
Bytes encode(const A&... values)
{
    PayloadWriter s;
    XRBCodec::writeAll(s, values...);
    return s.bytes();
}

template <class T>
void toJson(CJSONOStream& o, const T& v);
template <class T>
void fromJson(CJSONIStream& in, T& v);

// Values in order as one array.
template <class... A>
void toJsonArray(CJSONOStream& o, const A&... values)
{
    o << JSONToken::BEGIN_ARRAY;
    bool first = true;
    [[maybe_unused]] auto one = [&o, &first](const auto& value) {
        if (!first) {
            o << JSONToken::COMMA;
        }
        first = false;
        toJson(o, value);
    };
    (one(values), ...);
    o << JSONToken::END_ARRAY;
}

// An array of exactly these values in order.
template <class... A>
void fromJsonArray(CJSONIStream& in, A&... values)
{
    if (!in.read(JSONToken::BEGIN_ARRAY)) {
        return;
    }
    bool first = true;
    [[maybe_unused]] auto one = [&in, &first](auto& value) {
        if (!first) {
            (void)in.read(JSONToken::COMMA);
        }
        first = false;
        fromJson(in, value);
    };
    (one(values), ...);
    (void)in.read(JSONToken::END_ARRAY);
}

template <class T>
void toJson(CJSONOStream& o, const T& v)
{
    if constexpr (XRBCodec::HasFields<T>::value) {
        std::apply([&o](const auto&... f) { toJsonArray(o, f...); }, v.fields());
    } else if constexpr (XRBCodec::IsList<T>::value) {
        o << JSONToken::BEGIN_ARRAY;
        for (int i = 0; i < v.getSize(); ++i) {
            if (i != 0) {
                o << JSONToken::COMMA;
            }
            toJson(o, *v.get(i));
        }
        o << JSONToken::END_ARRAY;
    } else if constexpr (std::is_same_v<T, CVQString>) {
        o << v;
    } else if constexpr (std::is_same_v<T, CVQBuffer>) {
        o << toHex(v.getData(), v.getSize()).c_str();
    } else if constexpr (std::is_same_v<T, bool>) {
        o << v;
    } else if constexpr (std::is_floating_point_v<T>) {
        o << static_cast<double>(v);
    } else if constexpr (std::is_enum_v<T>) {
        o << static_cast<unsigned int>(v);
    } else if constexpr (std::is_signed_v<T>) {
        o << static_cast<int>(v);
    } else {
        o << static_cast<unsigned int>(v);
    }
}

template <class T>
void fromJson(CJSONIStream& in, T& v)
{
    if (in.mErrorPos != nullptr) {
        return;
    }
    if constexpr (XRBCodec::HasFields<T>::value) {
        std::apply([&in](auto&... f) { fromJsonArray(in, f...); }, v.fields());
    } else if constexpr (XRBCodec::IsList<T>::value) {
        v = T();
        if (!in.read(JSONToken::BEGIN_ARRAY) || in.check(JSONToken::END_ARRAY, true)) {
            return;
        }
        do {
            (void)v.resize(v.getSize() + 1);
            fromJson(in, *v.get(v.getSize() - 1));
        } while (in.check(JSONToken::COMMA, true));
        (void)in.read(JSONToken::END_ARRAY);
    } else if constexpr (std::is_same_v<T, CVQString>) {
        in >> v;
    } else if constexpr (std::is_same_v<T, CVQBuffer>) {
        CVQString hexText;
        in >> hexText;
        Bytes bytes;
        if (in.mErrorPos == nullptr && !fromHex(hexText.c_str(), bytes)) {
            fail(in);
            return;
        }
        v = CVQBuffer();
        v.copyTo(bytes.data(), static_cast<unsigned int>(bytes.size()), 0);
    } else if constexpr (std::is_same_v<T, bool>) {
        in >> v;
    } else if constexpr (std::is_floating_point_v<T>) {
        JSONToken token;
        if (in.read(token) && token.type == JSONToken::NUMBER) {
            v = static_cast<T>(std::strtod(std::string(token.begin, token.end).c_str(), nullptr));
        } else {
            fail(in);
        }
    } else if constexpr (std::is_enum_v<T>) {
        unsigned int raw = 0;
        in >> raw;
        v = static_cast<T>(raw);
    } else if constexpr (std::is_signed_v<T>) {
        int raw = 0;
        in >> raw;
        if (raw < std::numeric_limits<T>::min() || raw > std::numeric_limits<T>::max()) {
            fail(in);
            return;
        }
        v = static_cast<T>(raw);
    } else {
        unsigned int raw = 0;
        in >> raw;
        if (raw > std::numeric_limits<T>::max()) {
            fail(in);
            return;
        }
        v = static_cast<T>(raw);
    }
}

// The members of one object as the texts of their values, in order; false
// when the text is no object or a member is broken.
struct Member {
    std::string name;
    std::string value;
};
bool readMembers(const std::string& text, std::vector<Member>& members);
// The value text of the named member, or null.
const std::string* findMember(const std::vector<Member>& members, const char* name);

// Reads value from a whole text; true when it was read cleanly and nothing follows.
template <class T>
bool parseAll(const std::string& textIn, T& value)
{
    CJSONIStream in(textIn.c_str());
    fromJson(in, value);
    if (in.mErrorPos != nullptr) {
        return false;
    }
    JSONToken rest;
    return !in.read(rest);
}

} // namespace dabsim
