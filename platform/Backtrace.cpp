#include "platform/Backtrace.h"

#include <execinfo.h>

namespace qnx {

void backtraceInit()
{
    // glibc loads its unwinder (and allocates) on the first call only.
    static const bool loaded = [] {
        void* frame[1];
        (void)::backtrace(frame, 1);
        return true;
    }();
    (void)loaded;
}

int backtraceCollect(void** addresses, int max)
{
    if (addresses == nullptr || max <= 0) {
        return 0;
    }
    backtraceInit();
    return ::backtrace(addresses, max);
}

namespace {
const struct StartupLoad {
    StartupLoad() { backtraceInit(); }
} sStartupLoad;
} // namespace

} // namespace qnx
