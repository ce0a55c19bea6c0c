// The 50 MB start-tune of the huge-request tests: an "id" list of 25 million numbers,
// far beyond what any service reads.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

inline std::string fiftyMegabyteStartTune()
{
    std::string text = "{\"station\":{\"deviceType\":16128,\"frequency\":225648,\"id\":[";
    std::size_t const ids = 25 * 1000 * 1000;
    text.reserve(text.size() + ids * 2 + 4);
    for (std::size_t i = 0; i < ids; ++i) {
        text += i > 0 ? ",1" : "1";
    }
    text += "]}}";
    return text;
}

} // namespace testsupport
