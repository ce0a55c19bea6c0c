// The heap's count of bytes in live blocks, for tests that show an allocation
// follows the bytes that arrive rather than a count that was announced. Plain
// builds read glibc's count of the main thread's arena (and of blocks mapped
// on their own, the large ones): call it from the main thread. Sanitizer builds
// read their allocator's count of the whole process.
#pragma once

#include <cstddef>

namespace testsupport {

size_t heapBytesInUse();

} // namespace testsupport
