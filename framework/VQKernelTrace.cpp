#include "framework/VQKernelTrace.h"

#include <cerrno>

namespace {

// Linux has no instrumented kernel to take these events; the insertion answers
// as a kernel without event tracing does.
int insertStringEvent(int /*event*/, char const* /*text*/)
{
    errno = ENOTSUP;
    return -1;
}

} // namespace

bool VQKernelTrace::addStringUserEvent(int event, char const* text)
{
    if (text == nullptr) {
        return false;
    }
    if (insertStringEvent(event, text) != -1) {
        return true;
    }
    return errno == ENOTSUP;
}
