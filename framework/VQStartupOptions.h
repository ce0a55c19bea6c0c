// Options the framework takes from the process arguments before main() runs.
#pragma once

#include <cstddef>

namespace VQStartupOptions {

// The memory-trace level from "--memtrace=" (0 or 1; other values leave 0).
unsigned int getMemoryTraceLevel();

// Scans NUL-separated arguments for "--memtrace=" and returns the level they
// set (the last valid one wins); exposed so the scan can be checked directly.
unsigned int scanMemoryTraceLevel(const char* args, size_t length);

} // namespace VQStartupOptions
