// A fixed-size, printf-style text buffer on the caller's stack (assertion
// and trace texts).
#pragma once

#include "framework/VQOperatingSystem.h"

#include <cstdarg>

namespace VQFormatStringHelper {

// Fills buf printf-style, cut at size-1 characters; a null format or a
// formatting error leaves it empty.
inline void doVsnprintf(char* buf, unsigned int size, const char* fmt, va_list args)
{
    if (size == 0) {
        return;
    }
    if (fmt == nullptr || VQOperatingSystem::vsnprintf(buf, size, fmt, args) < 0) {
        buf[0] = '\0';
    }
}

} // namespace VQFormatStringHelper

template <unsigned int N>
class TVQFormatString {
    static_assert(N > 0, "room for the terminating NUL");

public:
    // Selects the constructor that takes a ready va_list.
    enum Dummy { DUMMY };

    explicit TVQFormatString(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, fmt);
        VQFormatStringHelper::doVsnprintf(mText, N, fmt, args);
        va_end(args);
    }

    TVQFormatString(Dummy, const char* fmt, va_list args) { VQFormatStringHelper::doVsnprintf(mText, N, fmt, args); }

    operator const char*() const { return mText; }

private:
    char mText[N];
};
