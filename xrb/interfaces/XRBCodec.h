// The payload codec of every interface value type, written once: a structure
// lists its fields with XRB_FIELDS and gets its XRB reader, writer and
// equality from that one list; numbers, booleans, enumerations, strings,
// buffers and lists use the typed operations of the message streams. The same
// list also names the fields (XRBCodec::FieldNames), so that codecs of other
// forms (the application's JSON texts) walk the fields without a list of their own.
#pragma once

#include "framework/CVQBuffer.h"
#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "xrb/CXRBIStream.h"
#include "xrb/CXRBOStream.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

// Inside a value type: the fields in wire order. Gives fields() (a tuple of
// references), the field-by-field equality and fieldList(), the names of the
// fields as written in the list (comma-separated; XRBCodec::FieldNames splits it).
#define XRB_FIELDS(Type, ...)                \
    auto fields()                            \
    {                                        \
        return std::tie(__VA_ARGS__);        \
    }                                        \
    auto fields() const                      \
    {                                        \
        return std::tie(__VA_ARGS__);        \
    }                                        \
    static constexpr const char* fieldList() \
    {                                        \
        return #__VA_ARGS__;                 \
    }                                        \
    bool operator==(const Type& other) const \
    {                                        \
        return fields() == other.fields();   \
    }                                        \
    bool operator!=(const Type& other) const \
    {                                        \
        return !(*this == other);            \
    }

namespace XRBCodec {

template <class T>
struct IsList : std::false_type {
};
template <class T>
struct IsList<TVQVector<T>> : std::true_type {
    using Element = T;
};

template <class T, class = void>
struct HasFields : std::false_type {
};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<const T&>().fields())>> : std::true_type {
};

template <class T>
constexpr std::size_t fieldCount()
{
    return std::tuple_size_v<decltype(std::declval<const T&>().fields())>;
}

// The names of a field list, each in a NUL-terminated row of its own, built
// at compile time from the list's text.
template <std::size_t Length, std::size_t Count>
struct FieldNameTable {
    char names[Count][Length + 1] = {};
    std::size_t count = 0;
};

template <std::size_t Length, std::size_t Count>
constexpr FieldNameTable<Length, Count> splitFieldList(const char* list)
{
    FieldNameTable<Length, Count> table;
    std::size_t out = 0;
    bool inName = false;
    for (std::size_t i = 0; i < Length; ++i) {
        const char c = list[i];
        if (c == ',') {
            inName = false;
        } else if (c != ' ' && c != '\t' && c != '\n') {
            if (!inName) {
                ++table.count;
                out = 0;
                inName = true;
            }
            if (table.count <= Count) {
                table.names[table.count - 1][out++] = c;
            }
        }
    }
    return table;
}

// FieldNames<T>::get(i): the name of field i of T's list, as written there.
template <class T>
struct FieldNames {
    static constexpr std::size_t kCount = fieldCount<T>();
    static constexpr std::size_t kLength = std::char_traits<char>::length(T::fieldList());
    static constexpr FieldNameTable<kLength, kCount> kTable = splitFieldList<kLength, kCount>(T::fieldList());
    static_assert(kTable.count == kCount, "a field list names plain members, one per field");

    static constexpr const char* get(std::size_t i) { return kTable.names[i]; }
};

// Enumerations of the interfaces travel as unsigned 32-bit values; anything
// narrower would lose the values that peers send beyond the named members.
template <class T>
constexpr bool isWireEnum()
{
    if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "interface enumerations have a 32-bit underlying type");
        return true;
    }
    return false;
}

template <class T>
constexpr unsigned int minWireSize();

template <class... F>
constexpr unsigned int sumMinWireSize(std::tuple<F...>*)
{
    return (0u + ... + minWireSize<std::remove_cv_t<std::remove_reference_t<F>>>());
}

// The fewest payload bytes one value can take (alignment padding not
// counted), so that a count from the wire can be checked against the bytes
// that are really left before anything is allocated for it.
template <class T>
constexpr unsigned int minWireSize()
{
    if constexpr (HasFields<T>::value) {
        using Tuple = decltype(std::declval<const T&>().fields());
        return sumMinWireSize(static_cast<Tuple*>(nullptr));
    } else if constexpr (std::is_same_v<T, CVQString> || std::is_same_v<T, CVQBuffer> || IsList<T>::value) {
        return 4; // the count alone
    } else {
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "no wire form for this type");
        return sizeof(T) == 1 ? 1 : (sizeof(T) == 2 ? 2 : 4);
    }
}

// Payload bytes not yet read.
inline unsigned int bytesLeft(const CXRBIStream& s)
{
    return s.getSize() > s.getReadPosition() ? s.getSize() - s.getReadPosition() : 0;
}

// Puts the stream into its range error, as a read past the payload end does:
// the input stream offers no other way to fail a read from outside.
inline void failRange(const CXRBIStream& s)
{
    unsigned char none = 0;
    s.read(&none, bytesLeft(s) + 1);
}

// A count the payload cannot hold fails the read like a read past its end.
inline bool checkCount(const CXRBIStream& s, int count, unsigned int elementSize)
{
    if (s.getError() != 0) {
        return false;
    }
    if (count < 0 || static_cast<unsigned int>(count) > bytesLeft(s) / elementSize) {
        failRange(s);
        return false;
    }
    return true;
}

template <class T>
void write(CXRBOStream& s, const T& v);
template <class T>
void read(const CXRBIStream& s, T& v);

template <class T>
void writeList(CXRBOStream& s, const TVQVector<T>& list)
{
    const int n = list.getSize();
    s.write<int>(n);
    for (int i = 0; i < n; ++i) {
        write(s, *list.get(i));
    }
}

// Replaces the list with the one on the wire: sized once to the count (spare
// capacity given back when it shrinks below half), then read in place. A
// stream already in error, or a count the rest of the payload cannot hold,
// leaves the list empty and the stream in error.
template <class T>
void readList(const CXRBIStream& s, TVQVector<T>& list)
{
    const int half = list.getSize() / 2;
    int count = 0;
    s.read<int>(count);
    if (!checkCount(s, count, minWireSize<T>())) {
        count = 0;
    }
    (void)list.resize(count);
    if (count < half) {
        list.trim();
    }
    for (int i = 0; i < count && s.getError() == 0; ++i) {
        read(s, *list.get(i));
    }
    if constexpr (std::is_same_v<T, CVQString>) {
        // Peers pad names; only string lists are cleaned up, single strings travel as sent.
        for (int i = 0; i < count; ++i) {
            list.get(i)->trim();
        }
    }
}

inline void writeBuffer(CXRBOStream& s, const CVQBuffer& b)
{
    s.write(b);
}

inline void readBuffer(const CXRBIStream& s, CVQBuffer& b)
{
    int size = 0;
    s.read<int>(size);
    if (!checkCount(s, size, 1)) {
        return;
    }
    CVQBuffer fresh;
    fresh.resize(static_cast<unsigned int>(size));
    if (size > 0) {
        s.read(fresh.getBuffer(), static_cast<unsigned int>(size));
    }
    if (s.getError() == 0) {
        b = fresh;
    }
}

template <class T>
void write(CXRBOStream& s, const T& v)
{
    if constexpr (HasFields<T>::value) {
        std::apply([&s](const auto&... f) { (write(s, f), ...); }, v.fields());
    } else if constexpr (IsList<T>::value) {
        writeList(s, v);
    } else if constexpr (std::is_same_v<T, CVQString>) {
        s.write(v);
    } else if constexpr (std::is_same_v<T, CVQBuffer>) {
        writeBuffer(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        s.write(v);
    } else if constexpr (isWireEnum<T>()) {
        s.write<unsigned int>(static_cast<unsigned int>(v));
    } else if constexpr (std::is_same_v<T, float>) {
        unsigned int bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        s.write<unsigned int>(bits);
    } else if constexpr (std::is_same_v<T, signed char>) {
        s.write<unsigned char>(static_cast<unsigned char>(v));
    } else {
        s.write<T>(v);
    }
}

template <class T>
void read(const CXRBIStream& s, T& v)
{
    if constexpr (HasFields<T>::value) {
        std::apply([&s](auto&... f) { (read(s, f), ...); }, v.fields());
    } else if constexpr (IsList<T>::value) {
        readList(s, v);
    } else if constexpr (std::is_same_v<T, CVQString>) {
        s.read(v);
    } else if constexpr (std::is_same_v<T, CVQBuffer>) {
        readBuffer(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        s.read(v);
    } else if constexpr (isWireEnum<T>()) {
        unsigned int raw = static_cast<unsigned int>(v);
        s.read<unsigned int>(raw);
        v = static_cast<T>(raw);
    } else if constexpr (std::is_same_v<T, signed char>) {
        unsigned char raw = static_cast<unsigned char>(v);
        s.read<unsigned char>(raw);
        v = static_cast<signed char>(raw);
    } else {
        s.read<T>(v);
    }
}

// Writes every value in order.
template <class... A>
void writeAll(CXRBOStream& s, const A&... values)
{
    (write(s, values), ...);
}

// Reads every value in order; true when the stream shows no error afterwards.
template <class... A>
bool readAll(const CXRBIStream& s, A&... values)
{
    (read(s, values), ...);
    return s.getError() == 0;
}

} // namespace XRBCodec

// The named codecs of one value type, as the interface namespaces offer them:
// XRBRead<Name>(CXRBIStream const&, Type&) and XRBWrite<Name>(CXRBOStream&, Type const&).
#define XRB_CODECS(Name, Type)                                \
    inline void XRBRead##Name(const CXRBIStream& s, Type& v)  \
    {                                                         \
        XRBCodec::read(s, v);                                 \
    }                                                         \
    inline void XRBWrite##Name(CXRBOStream& s, const Type& v) \
    {                                                         \
        XRBCodec::write(s, v);                                \
    }
