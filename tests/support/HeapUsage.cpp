#include "tests/support/HeapUsage.h"

#include <malloc.h>

// Defined by the sanitizer runtimes only; null in a plain build.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testsupport {

size_t heapBytesInUse()
{
    size_t (*const sanitizerCount)() = &__sanitizer_get_current_allocated_bytes;
    if (sanitizerCount != nullptr) {
        return sanitizerCount();
    }
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace testsupport
