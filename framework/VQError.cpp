/*
 * Ends the process after a fatal error: criticalError logs the text, calls the current handler and
 * aborts if that returns.
 */
#include "framework/VQError.h"

#include "framework/VQSyslog.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>

namespace VQError {

namespace {
using Handler = void (*)(void*);
std::atomic<Handler> sHandler{exitHandlerFunc};
void* sHandlerArg = nullptr;
} // namespace

void criticalError(int module, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    VQSyslog::vlogMsg(module, VQSyslog::Critical, fmt, args);
    va_end(args);
    sHandler.load()(sHandlerArg);
    std::abort();
}

void exitHandlerFunc(void*)
{
    // Swapped before exit() runs destructors and atexit functions, so that a critical error raised
    // by one of them aborts instead of calling exit() again.
    sHandler.store(abortHandlerFunc);
    VQSyslog::logMsg(0, VQSyslog::Info, "terminating process using exit(EXIT_FAILURE)");
    std::exit(EXIT_FAILURE);
}

void abortHandlerFunc(void*)
{
    VQSyslog::logMsg(0, VQSyslog::Info, "terminating process using abort()");
    std::abort();
}

} // namespace VQError
