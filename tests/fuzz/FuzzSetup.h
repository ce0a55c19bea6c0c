// Shared set-up of the framework fuzz targets: system-log lines and any
// call-stack file stay inside a temporary directory removed at exit.
#pragma once

#include "tests/support/TempPlatformRoot.h"

#include <cstdlib>
#include <string>

inline void fuzzSetup()
{
    static testsupport::TempPlatformRoot root;
    ::setenv("VQ_SLOG_FILE", "/dev/null", 1);
    ::setenv("VQ_ASSERTION_BACKTRACE_DIR", root.shmDir().c_str(), 1);
    ::setenv("VQ_ASSERTION_BACKTRACE_MAX", "1", 1);
}
