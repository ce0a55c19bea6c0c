// The heap helpers every framework block comes from.
#pragma once

namespace VQMemory {

// A new block, or null for size 0 or an exhausted heap (errno is cleared first).
void* alloc(unsigned int size);
// As alloc, but an exhausted heap writes a call-stack file and ends the process.
void* allocChecked(unsigned int size);
// Frees a block from alloc or allocChecked; null does nothing.
void release(void* block);
void release(void* block, unsigned int size);

// Bytes held by live blocks while memory tracing ("--memtrace=1") is on; 0 otherwise.
unsigned int getTracedByteTotal();

} // namespace VQMemory
