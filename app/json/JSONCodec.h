// The JSON codec of the tuner value types, written once. A structure's fields,
// their order and their JSON keys come from its binding's field list
// (XRB_FIELDS); how each field is written and read follows from its type, and a
// per-structure Shape names the type in messages, says where messages about
// unknown keys go and lists the few fields whose form the type does not decide.
//
// Value forms by type: unsigned int as "%u"; int, enumerations and the 8- and
// 16-bit fields as "%d" of their value; bool as 0 or 1 (read as true/false);
// float as "%f"; strings by the shape's string writer; vectors as arrays;
// structures as nested objects. Readers: one token per scalar ("null" as 0,
// "0x" hexadecimal), unsigned 32-bit, enumeration and narrow fields refused
// outside their range, arrays emptied first and refused past a shape's element bound, objects
// accept only their own keys in any order.
//
// Only the codec units include this header: each one specialises Shape for its
// structures and instantiates the templates behind its named functions. Free
// functions over the caller's streams: any thread, no state of their own.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "app/json/RequestBounds.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"
#include "xrb/interfaces/XRBCodec.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace JSONCodec {

// How one field is written and read where its type alone does not decide it.
enum class Form {
    ByType,   // by the field's type, as above
    ReadOnly, // read under its key but never written
    Custom,   // by the shape's writeCustom/readCustom
};

// Which writer a structure's strings go through: the tuner string writer
// (TKPTunerTypes::toJSON), or the JSON writer's own escaping.
enum class Strings { Tuner, Stream };

// Where an object reader's message about an unknown key goes; called with the
// shape's type name and the key as it stands in the text.
using UnknownKeyReport = void (*)(const char* typeName, const char* key);

// A list field without a bound of its own: as many elements as the text holds.
constexpr int kAnyCount = 0x7FFFFFFF;

// What every shape starts from; a shape derives from it and overrides only
// what differs from its type's rules. A shape also has:
//   static constexpr const char* kName;              the type in messages
//   static constexpr UnknownKeyReport kReport;       where those messages go
struct ShapeDefaults {
    static constexpr Strings kStrings = Strings::Tuner;
    static constexpr Form form(std::string_view /*key*/) { return Form::ByType; }
    // The most elements the list under key may hold; one more fails the read.
    static constexpr int maxElements(std::string_view /*key*/) { return kAnyCount; }
};

// The bound of a station selector's "id" list, for the selector shapes.
constexpr int selectorIdBound(std::string_view key, int maxIds = RequestBounds::kMaxSelectorIds)
{
    return key == "id" ? maxIds : kAnyCount;
}

template <class T>
struct Shape; // specialised for each structure in its codec unit

// Sets the stream's error at pos unless an earlier failure is already kept.
inline void fail(CJSONIStream& s, const char* pos)
{
    if (s.mErrorPos == nullptr) {
        s.mErrorPos = pos;
    }
}

// Where the next token starts (after white space), for an error position.
inline const char* nextTokenStart(const CJSONIStream& s)
{
    const char* p = s.mPos;
    while (p < s.mEnd && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        ++p;
    }
    return p;
}

// A key's bytes as a C string for a message, cut to what a message carries.
class KeyText {
public:
    explicit KeyText(const JSONToken& key)
    {
        std::size_t n = static_cast<std::size_t>(key.end - key.begin);
        if (n > sizeof mText - 1) {
            n = sizeof mText - 1;
        }
        std::memcpy(mText, key.begin, n);
        mText[n] = '\0';
    }
    const char* c_str() const { return mText; }

private:
    char mText[128];
};

template <class T>
constexpr const char* key(std::size_t i)
{
    return XRBCodec::FieldNames<T>::get(i);
}

template <class T>
constexpr Form formOf(std::size_t i)
{
    return Shape<T>::form(std::string_view(key<T>(i)));
}

template <class V>
constexpr bool isNarrow()
{
    return std::is_same_v<V, unsigned char> || std::is_same_v<V, signed char> || std::is_same_v<V, unsigned short> ||
           std::is_same_v<V, short>;
}

// ---------------------------------------------------------------- writers

template <class T>
void writeObject(CJSONOStream& s, const T& v);

template <Strings S, class V>
void writeValue(CJSONOStream& s, const V& v)
{
    if constexpr (XRBCodec::HasFields<V>::value) {
        writeObject(s, v);
    } else if constexpr (XRBCodec::IsList<V>::value) {
        s << JSONToken::BEGIN_ARRAY;
        const int n = v.getSize();
        for (int i = 0; i < n; ++i) {
            if (i != 0) {
                s << JSONToken::COMMA;
            }
            writeValue<S>(s, *v.get(i));
        }
        s << JSONToken::END_ARRAY;
    } else if constexpr (std::is_same_v<V, CVQString>) {
        if constexpr (S == Strings::Tuner) {
            TKPTunerTypes::toJSON(s, v);
        } else {
            s << v;
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        s << (v ? 1 : 0);
    } else if constexpr (std::is_same_v<V, unsigned int> || std::is_same_v<V, float>) {
        s << v;
    } else if constexpr (std::is_enum_v<V> || std::is_same_v<V, int> || isNarrow<V>()) {
        s << static_cast<int>(v);
    } else {
        static_assert(std::is_void_v<V>, "no JSON form for this type");
    }
}

template <class T, std::size_t I, class V>
void writeMember(CJSONOStream& s, const V& value, bool& first)
{
    constexpr Form form = formOf<T>(I);
    if constexpr (form != Form::ReadOnly) {
        if (!first) {
            s << JSONToken::COMMA;
        }
        first = false;
        s << key<T>(I) << JSONToken::COLON;
        if constexpr (form == Form::Custom) {
            Shape<T>::writeCustom(s, value);
        } else {
            writeValue<Shape<T>::kStrings>(s, value);
        }
    }
}

template <class T, std::size_t... I>
void writeMembers(CJSONOStream& s, const T& v, std::index_sequence<I...>)
{
    const auto f = v.fields();
    bool first = true;
    (writeMember<T, I>(s, std::get<I>(f), first), ...);
}

// The members of T without the braces, for writers that append keys of their own.
template <class T>
void writeMembers(CJSONOStream& s, const T& v)
{
    writeMembers(s, v, std::make_index_sequence<XRBCodec::fieldCount<T>()>());
}

template <class T>
void writeObject(CJSONOStream& s, const T& v)
{
    s << JSONToken::BEGIN_OBJECT;
    writeMembers(s, v);
    s << JSONToken::END_OBJECT;
}

// ---------------------------------------------------------------- readers

template <class T>
void readObject(CJSONIStream& s, T& v);
template <class E>
void readArray(CJSONIStream& s, TVQVector<E>& list, int maxElements = kAnyCount);

template <class V>
void readValue(CJSONIStream& s, V& v)
{
    if constexpr (XRBCodec::HasFields<V>::value) {
        readObject(s, v);
    } else if constexpr (XRBCodec::IsList<V>::value) {
        readArray(s, v);
    } else if constexpr (std::is_same_v<V, unsigned int>) {
        JSON::fromJSON(s, v);
    } else if constexpr (std::is_same_v<V, CVQString> || std::is_same_v<V, bool> || std::is_same_v<V, int>) {
        s >> v;
    } else if constexpr (std::is_enum_v<V>) {
        // Enumerations are whole unsigned words on the device link: read by the unsigned
        // rule, so that -1 is not sent as 4294967295 nor 4294967296 as anything. A target
        // the reader leaves alone keeps its value.
        static_assert(std::is_same_v<std::underlying_type_t<V>, unsigned int>, "an enumeration of another width");
        unsigned int raw = static_cast<unsigned int>(v);
        JSON::fromJSON(s, raw);
        v = static_cast<V>(raw);
    } else if constexpr (isNarrow<V>()) {
        JSON::fromJSON(s, v);
    } else {
        static_assert(std::is_void_v<V>, "no JSON reader for this type");
    }
}

// Arrays: emptied first, then "[", elements with optional commas between
// them, "]". An element that fails stays as far as it was read; an element past
// maxElements fails the read where it starts, before it is added.
template <class E>
void readArray(CJSONIStream& s, TVQVector<E>& list, int maxElements)
{
    if (s.mErrorPos != nullptr) {
        return;
    }
    (void)list.resize(0);
    if (!s.read(JSONToken::BEGIN_ARRAY)) {
        return;
    }
    while (!s.check(JSONToken::END_ARRAY, true)) {
        if (s.mErrorPos != nullptr) {
            return;
        }
        (void)s.check(JSONToken::COMMA, true);
        if (list.getSize() >= maxElements || !list.push_back(E())) {
            fail(s, nextTokenStart(s));
            return;
        }
        readValue(s, *list.get(list.getSize() - 1));
        if (s.mErrorPos != nullptr) {
            return;
        }
    }
}

inline bool keyIs(const JSONToken& token, const char* name)
{
    const std::size_t n = static_cast<std::size_t>(token.end - token.begin);
    return std::strlen(name) == n && std::memcmp(token.begin, name, n) == 0;
}

template <class T, std::size_t I, class V>
bool readField(CJSONIStream& s, V& value, const JSONToken& token)
{
    if (!keyIs(token, key<T>(I))) {
        return false;
    }
    constexpr Form form = formOf<T>(I);
    if constexpr (form == Form::Custom) {
        Shape<T>::readCustom(s, value);
    } else if constexpr (XRBCodec::IsList<V>::value) {
        readArray(s, value, Shape<T>::maxElements(std::string_view(key<T>(I))));
    } else {
        readValue(s, value);
    }
    return true;
}

// Reads the value of the field named by the key; false when no field has that name.
template <class T, std::size_t... I>
bool readFields(CJSONIStream& s, T& v, const JSONToken& token, std::index_sequence<I...>)
{
    auto f = v.fields();
    bool found = false;
    ((found = found || readField<T, I>(s, std::get<I>(f), token)), ...);
    return found;
}

// Objects: "{", then members in any order with optional commas, "}". A key
// that does not occur leaves its field; an unknown key is reported and fails
// the read at its value.
template <class T>
void readObject(CJSONIStream& s, T& v)
{
    if (!s.read(JSONToken::BEGIN_OBJECT)) {
        return;
    }
    JSONToken token;
    while (s.read(token)) {
        if (token.type == JSONToken::COMMA) {
            continue;
        }
        if (token.type == JSONToken::END_OBJECT) {
            return;
        }
        if (token.type != JSONToken::STRING) {
            fail(s, token.begin);
            return;
        }
        if (!s.read(JSONToken::COLON)) {
            return;
        }
        if (!readFields(s, v, token, std::make_index_sequence<XRBCodec::fieldCount<T>()>())) {
            Shape<T>::kReport(Shape<T>::kName, KeyText(token).c_str());
            fail(s, nextTokenStart(s));
            return;
        }
    }
}

} // namespace JSONCodec
