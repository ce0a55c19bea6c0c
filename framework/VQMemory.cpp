/*
 * Hands out and frees heap blocks, optionally counting the bytes they hold. The first call of
 * memoryTrace reads the trace level and at level 1 installs two hooks, which alloc and release
 * then use in place of malloc and free. The hooks stay as they were set, so a block is freed the
 * way it was allocated. allocChecked builds on alloc and does not return when the heap is
 * exhausted.
 */
#include "framework/VQMemory.h"

#include "framework/VQBacktrace.h"
#include "framework/VQError.h"
#include "framework/VQStartupOptions.h"
#include "framework/VQSyslog.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

// The traced header keeps the caller's block at the strictest fundamental
// alignment; its first word holds the requested size.
constexpr size_t kTraceHeader = alignof(std::max_align_t) > 8 ? alignof(std::max_align_t) : 8;

struct MemoryTrace {
    unsigned int level = 0;
    std::atomic<unsigned int> byteTotal{0};
    void* (*allocHook)(unsigned int) = nullptr;
    void (*releaseHook)(void*) = nullptr;
};

void* tracedAlloc(unsigned int size);
void tracedRelease(void* block);

MemoryTrace& memoryTrace()
{
    static MemoryTrace* trace = [] {
        static MemoryTrace t;
        t.level = VQStartupOptions::getMemoryTraceLevel();
        if (t.level == 1) {
            t.allocHook = tracedAlloc;
            t.releaseHook = tracedRelease;
        }
        return &t;
    }();
    return *trace;
}

void* tracedAlloc(unsigned int size)
{
    // With a 16-byte header, a request of 100 takes 116 bytes, stores 100 at the start and returns
    // the address 16 bytes in.
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(kTraceHeader + size));
    if (raw == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<unsigned int*>(raw) = size;
    memoryTrace().byteTotal.fetch_add(size, std::memory_order_relaxed);
    return raw + kTraceHeader;
}

void tracedRelease(void* block)
{
    // Steps back to the header, so block must come from tracedAlloc; any other pointer would give
    // a false size and a bad free.
    unsigned char* raw = static_cast<unsigned char*>(block) - kTraceHeader;
    memoryTrace().byteTotal.fetch_sub(*reinterpret_cast<unsigned int*>(raw), std::memory_order_relaxed);
    std::free(raw);
}

// Set up during static initialisation, before the first thread can race for it.
const MemoryTrace& sStartupTrace = memoryTrace();

} // namespace

namespace VQMemory {

void* alloc(unsigned int size)
{
    errno = 0;
    if (size == 0) {
        return nullptr;
    }
    MemoryTrace& trace = memoryTrace();
    if (trace.allocHook != nullptr) {
        return trace.allocHook(size);
    }
    return std::malloc(size);
}

void* allocChecked(unsigned int size)
{
    void* block = alloc(size);
    // Null for size 0 is a normal result and not a failure.
    if (block != nullptr || size == 0) {
        return block;
    }
    // Nothing below may take heap: the heap is what just failed.
    char text[64];
    std::snprintf(text, sizeof(text), "failed to allocate %u bytes", size);
    char directory[1024];
    VQBacktrace::assertionDirectory(directory, sizeof(directory));
    VQBacktrace::doBacktraceNoAlloc(text, directory, "ass", true);
    // Without the variable the error handler decides how the process ends; with it the process
    // aborts directly, bypassing the handler.
    if (std::getenv("VQ_ENABLE_ABORT_ON_FAILED_MEMORY_ALLOCATION") == nullptr) {
        VQError::criticalError(0, "failed to allocate %u bytes", size);
    }
    VQSyslog::logMsg(0, VQSyslog::Critical, "%s", text);
    std::abort();
}

void release(void* block)
{
    if (block == nullptr) {
        return;
    }
    MemoryTrace& trace = memoryTrace();
    if (trace.releaseHook != nullptr) {
        trace.releaseHook(block);
        return;
    }
    std::free(block);
}

void release(void* block, unsigned int)
{
    release(block);
}

unsigned int getTracedByteTotal()
{
    return memoryTrace().byteTotal.load(std::memory_order_relaxed);
}

} // namespace VQMemory
