// The one reader of a JSON parameter object that every D-Bus service of the application
// and the peers' signal and reply texts go through: "{", then members "key":value in any
// order, commas between them optional (or, for the station service, required), "}". Each key is looked up in the
// caller's table of members, whose reader takes the value into the caller's variable; a
// key of no member is handed to the caller's reporter and then either its value is taken
// as the next key (the services' rule: only a string value followed by ":" lets the
// reading go on) or the reading fails at it. Beside it, a range check of a text's numbers
// by the key they stand under, for fields narrower than what the JSON reader takes.
// Free functions over the caller's text and variables: any thread, no state of their own.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "framework/CVQString.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

class CVQBuffer;

namespace RequestParameters {

enum class Result {
    Whole,      // the object read to its "}", every value read and fitting its field
    Malformed,  // not such an object, a value its reader refused, or an unknown key that ends it
    OutOfRange, // well formed, but a checking reader found a value its field cannot carry
};

// What a key of no member does after it has been reported.
enum class UnknownKey {
    ValueAsKey, // the reading goes on with the key's value read as the next key
    Fails,      // the reading fails at the key's value
};

// Whether commas between members may be left out (and stand before the first member or
// the "}") or must separate the members as in strict JSON.
enum class Commas { Optional, Required };

// A text longer than maxBytes is Malformed without a byte of it being read: the longest
// text the caller's service means to read (0: any length).
struct Rules {
    constexpr Rules(UnknownKey unknownKey, Commas commaRule = Commas::Optional, std::size_t maxBytes = 0)
        : unknown(unknownKey), commas(commaRule), maxLength(maxBytes)
    {
    }
    UnknownKey unknown;
    Commas commas;
    std::size_t maxLength;
};

// Where a key of no member is reported: called with the caller's context (a method or
// signal name, or the trace scope the message goes to) and the key as it stands in the
// text, escapes not undone and not NUL-terminated. A null function reports nothing.
struct Reporter {
    void (*report)(const void* context, std::string_view key);
    const void* context;
};

// One expected key and where its value goes. A reader sets the stream's error for a
// malformed value; a checking reader also returns false for a value that was read but does
// not fit its field (the reading goes on, and ends OutOfRange).
class Member {
public:
    template <class T>
    Member(const char* name, T& target, void (*read)(CJSONIStream&, T&))
        : mName(name), mTarget(&target), mReader(reinterpret_cast<void (*)()>(read)), mInvoke(&invokePlain<T>)
    {
    }
    template <class T>
    Member(const char* name, T& target, bool (*read)(CJSONIStream&, T&))
        : mName(name), mTarget(&target), mReader(reinterpret_cast<void (*)()>(read)), mInvoke(&invokeChecking<T>)
    {
    }

    const char* name() const { return mName; }
    // False when the value does not fit its field; the stream's error marks a malformed one.
    bool read(CJSONIStream& s) const { return mInvoke(*this, s); }

private:
    template <class T>
    static bool invokePlain(const Member& m, CJSONIStream& s)
    {
        reinterpret_cast<void (*)(CJSONIStream&, T&)>(m.mReader)(s, *static_cast<T*>(m.mTarget));
        return true;
    }
    template <class T>
    static bool invokeChecking(const Member& m, CJSONIStream& s)
    {
        return reinterpret_cast<bool (*)(CJSONIStream&, T&)>(m.mReader)(s, *static_cast<T*>(m.mTarget));
    }

    const char* mName;
    void* mTarget;
    void (*mReader)(); // the typed reader, cast back by mInvoke
    bool (*mInvoke)(const Member&, CJSONIStream&);
};

namespace detail {

template <class T>
struct Same {
    using type = T;
};

// The reader a value's type decides: the stream's own extractors for strings, booleans and
// buffers, the range-checked 32-bit and narrow readers of namespace JSON, and otherwise the codec's
// fromJSON of the type's own namespace.
template <class T>
void readByType(CJSONIStream& s, T& v)
{
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, CVQString> || std::is_same_v<T, CVQBuffer>) {
        s >> v;
    } else if constexpr (std::is_same_v<T, int>) {
        JSON::fromJSONInRange(s, v);
    } else if constexpr (std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned char> ||
                         std::is_same_v<T, signed char> || std::is_same_v<T, unsigned short> ||
                         std::is_same_v<T, short>) {
        JSON::fromJSON(s, v);
    } else {
        fromJSON(s, v);
    }
}

} // namespace detail

// A member read by its type's reader, or by the given one (a plain reader, or a checking
// reader that returns whether the value fits).
template <class T>
Member member(const char* name, T& target)
{
    return Member(name, target, &detail::readByType<T>);
}
template <class T>
Member member(const char* name, T& target, void (*read)(CJSONIStream&, typename detail::Same<T>::type&))
{
    return Member(name, target, read);
}
template <class T>
Member member(const char* name, T& target, bool (*read)(CJSONIStream&, typename detail::Same<T>::type&))
{
    return Member(name, target, read);
}

struct Outcome {
    Result result;
    // A key of no member was met (and reported).
    bool unknownKey;
    // Bit i: member i was met and its last value was read without error (members past the
    // 32nd are read but not recorded here).
    std::uint32_t membersRead;

    bool whole() const { return result == Result::Whole; }
    bool has(std::size_t member) const { return member < 32 && (membersRead >> member & 1u) != 0; }
};

// Reads one object from the stream's position; a Malformed outcome leaves the stream's
// error set, a Whole or OutOfRange one leaves the stream just past the "}".
Outcome read(CJSONIStream& s, const Member* members, std::size_t count, Rules rules, Reporter reporter);

// Whether a text (null counts as empty) holds at most maxBytes bytes; only that many are
// looked at.
bool withinLength(const char* text, std::size_t maxBytes);

// The same over a whole text; a null text, or one longer than the rules' maxLength, is
// Malformed.
Outcome read(const char* text, const Member* members, std::size_t count, Rules rules, Reporter reporter);

template <std::size_t N>
Outcome read(const char* text, const Member (&members)[N], Rules rules, Reporter reporter)
{
    return read(text, members, N, rules, reporter);
}

// ---------------------------------------------------------------- ranges of numbers

// The values a key's numbers may take (inclusive).
struct Range {
    const char* key;
    std::int64_t min;
    std::int64_t max;
};

constexpr std::int64_t kInt32Min = -2147483648LL;
constexpr std::int64_t kInt32Max = 2147483647LL;
constexpr std::int64_t kUInt32Max = 4294967295LL;

// Unsigned 32-bit fields (enumerations too: they travel as whole unsigned words), signed
// 32-bit fields and signed 16-bit fields.
// clang-format off
constexpr Range u32(const char* key) { return {key, 0, kUInt32Max}; }
constexpr Range i32(const char* key) { return {key, kInt32Min, kInt32Max}; }
constexpr Range i16(const char* key) { return {key, -32768, 32767}; }
// clang-format on

// False when a number (or null, which reads as 0) of the text's first JSON value lies
// outside the range of the key it stands under, at any depth; a number in an array stands
// under the array's key, and a number under a key of no range is not looked at. Text that
// is not JSON is left to the parameter reader: true.
bool numbersInRange(const char* text, const Range* ranges, std::size_t count);

template <std::size_t N>
bool numbersInRange(const char* text, const Range (&ranges)[N])
{
    return numbersInRange(text, ranges, N);
}

// The same, with the keys of the outermost object paired with their values exactly as
// read() pairs them with these members and unknown-key rule: under ValueAsKey, the value
// of a key of no member is taken as the next key, and the number after it stands under
// that key. A caller that checks ranges before reading passes the members it reads with.
bool numbersInRange(const char* text, const Range* ranges, std::size_t count, const Member* members,
                    std::size_t memberCount, UnknownKey unknown);

template <std::size_t N, std::size_t M>
bool numbersInRange(const char* text, const Range (&ranges)[N], const Member (&members)[M], UnknownKey unknown)
{
    return numbersInRange(text, ranges, N, members, M, unknown);
}

} // namespace RequestParameters
