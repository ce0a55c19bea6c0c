// The fatal-error path: log, run the error handler, never return.
#pragma once

namespace VQError {

// Logs the text at severity 1 with the module, runs the error handler and,
// should the handler return, aborts.
[[noreturn]] void criticalError(int module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The default handler: ends the process with exit(EXIT_FAILURE); a critical
// error during that exit aborts.
void exitHandlerFunc(void* arg);
// Ends the process with abort().
void abortHandlerFunc(void* arg);

} // namespace VQError
