#ifndef VIVIZU_CLASSES_JSONTOKEN_H
#define VIVIZU_CLASSES_JSONTOKEN_H
// One token of a JSON text, as the reader hands it out and the writer takes it.

#include <cstdint>

struct JSONToken {
    // The reader reports both literals as BOOLEAN; the writer writes TRUE_VALUE or FALSE_VALUE.
    enum Type : std::int32_t {
        BEGIN_OBJECT = 1,
        END_OBJECT = 2,
        BEGIN_ARRAY = 3,
        END_ARRAY = 4,
        COLON = 5,
        COMMA = 6,
        STRING = 7,
        NUMBER = 8,
        BOOLEAN = 9,
        TRUE_VALUE = 10,
        FALSE_VALUE = 11,
        NULL_VALUE = 12
    };

    Type type;
    // For a string: the byte after the opening quote; escapes stay as they stand.
    char const* begin;
    // One past the token; for a string: its closing quote.
    char const* end;
};

#endif
