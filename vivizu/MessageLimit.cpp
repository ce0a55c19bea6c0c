#include "vivizu/MessageLimit.h"

#include <cstring>

namespace vivizu {

bool fitsBus(std::initializer_list<char const*> bodyStrings, char const* path)
{
    std::size_t total = kHeaderRoom;
    if (path != nullptr) {
        total += ::strnlen(path, kBusMessageLimit);
    }
    for (char const* text : bodyStrings) {
        if (total > kBusMessageLimit) {
            return false;
        }
        total += 4u + 3u + 1u;
        if (text != nullptr) {
            total += ::strnlen(text, kBusMessageLimit);
        }
    }
    return total <= kBusMessageLimit;
}

} // namespace vivizu
