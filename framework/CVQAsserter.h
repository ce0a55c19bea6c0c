// Framework assertions: log, append a call-stack file and let the caller
// carry on (the process aborts only when VQ_ENABLE_ABORT_ON_ASSERTION is set).
#pragma once

// The framework assertion; message may be null.
void doAssert(unsigned int line, const char* file, const char* message);
// doAssert without a message.
void doCheapAssert(unsigned int line, const char* file);

class CVQAsserter {
public:
    // Counts and logs one assertion (system log and standard error); true
    // when it was logged.
    static bool logAssertion(unsigned int line, const char* file, const char* message);
};
