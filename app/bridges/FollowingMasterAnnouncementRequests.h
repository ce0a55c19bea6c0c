// How the following-master and announcement services read a request's parameter text: an
// object of keys read member by member, and a range check of every number against the field
// its key names, so that a value the JSON reader would wrap or saturate never reaches the
// device. Free functions over the caller's text: any thread, no state of their own.
#pragma once

#include "vivizu/classes/CJSONIStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace RequestText {

// The values a key's numbers may take (inclusive); a number under a key of no table entry
// is not looked at.
struct Range {
    const char* key;
    std::int64_t min;
    std::int64_t max;
};

constexpr std::int64_t kInt32Min = -2147483648LL;
constexpr std::int64_t kInt32Max = 2147483647LL;
constexpr std::int64_t kUInt32Max = 4294967295LL;

// Unsigned 32-bit fields, signed 32-bit fields (enumerations too: they are read as int and
// sent as the 32-bit word of that int) and signed 16-bit fields.
constexpr Range u32(const char* key) { return {key, 0, kUInt32Max}; }
constexpr Range i32(const char* key) { return {key, kInt32Min, kInt32Max}; }
constexpr Range i16(const char* key) { return {key, -32768, 32767}; }

// False when a number (or null, which reads as 0) of the text's first JSON value lies
// outside the range of the key it stands under; a number in an array stands under the
// array's key. Text that is not JSON is left to the parameter reader: true.
bool numbersInRange(const char* text, const Range* ranges, std::size_t count);

template <std::size_t N>
bool numbersInRange(const char* text, const Range (&ranges)[N])
{
    return numbersInRange(text, ranges, N);
}

// Reads {"key":value,...}: optional white space, "{", then tokens: one "," is skipped, "}"
// ends, anything but a string key followed by ":" fails. member(stream, key) reads the value
// of a key it knows and returns true; for any other key it returns false, unknown(key) is
// called and the loop goes on with the next token, the key's value taken as if it were a
// key. True only when the whole object was read without a reader error.
bool readObject(const char* text, const std::function<bool(CJSONIStream&, const std::string&)>& member,
                const std::function<void(const std::string&)>& unknown);

} // namespace RequestText
