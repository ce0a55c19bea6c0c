/*
 * Adds up a message's wire size from its string lengths alone, without needing the built message.
 */
#include "vivizu/MessageLimit.h"

#include <cstring>

namespace vivizu {

std::size_t busMessageSize(std::initializer_list<char const*> bodyStrings, char const* path)
{
    std::size_t total = kHeaderRoom;
    if (path != nullptr) {
        total += ::strnlen(path, kBusMessageLimit);
    }
    for (char const* text : bodyStrings) {
        if (total > kBusMessageLimit) {
            return total;
        }
        // Count, alignment and NUL come to 8 bytes: "abc" without a path gives 4096 + 8 + 3 =
        // 4107.
        total += 4u + 3u + 1u;
        if (text != nullptr) {
            total += ::strnlen(text, kBusMessageLimit);
        }
    }
    return total;
}

bool fitsBus(std::initializer_list<char const*> bodyStrings, char const* path)
{
    return busMessageSize(bodyStrings, path) <= kBusMessageLimit;
}

} // namespace vivizu
