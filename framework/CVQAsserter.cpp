/*
 * Turns a failed check into system log entries and a line on standard error, then into a
 * call-stack file unless the process aborts first. doAssert logs through logAssertion, tests the
 * abort variable and only then asks claimFile for a slot, so a failure past the file limit is
 * still logged. The count of claimed files is one atomic shared by all callers.
 */
#include "framework/CVQAsserter.h"

#include "framework/CVQString.h"
#include "framework/TVQFormatString.h"
#include "framework/VQBacktrace.h"
#include "framework/VQSyslog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned int> sAssertionCount{0};
std::atomic<unsigned int> sFilesWritten{0};

unsigned int readFileLimit()
{
    const char* text = std::getenv("VQ_ASSERTION_BACKTRACE_MAX");
    int limit = 0;
    // Unset, non-numeric and negative values all give 0, which claimFile treats as no limit.
    if (text == nullptr || std::sscanf(text, "%d", &limit) != 1 || limit < 0) {
        return 0;
    }
    return static_cast<unsigned int>(limit);
}

// Takes one of the limited call-stack files; false when the limit is reached.
bool claimFile()
{
    // Read once, at the first claim; later changes to the environment have no effect.
    static const unsigned int limit = readFileLimit();
    unsigned int written = sFilesWritten.load();
    // A failed exchange reloads written, so the limit is tested again on the current count. With
    // limit 3 and 2 written, one of two racing threads takes the third slot and the other gets
    // false.
    do {
        if (limit != 0 && written >= limit) {
            return false;
        }
    } while (!sFilesWritten.compare_exchange_weak(written, written + 1));
    return true;
}

} // namespace

bool CVQAsserter::logAssertion(unsigned int line, const char* file, const char* message)
{
    sAssertionCount.fetch_add(1, std::memory_order_relaxed);
    if (file == nullptr) {
        file = "";
    }
    if (message != nullptr) {
        VQSyslog::logMsg(0, VQSyslog::Error, "%s:%u: ASSERTION \"%s\" failed", file, line, message);
        std::fprintf(stderr, "\n%s:%u: ASSERTION \"%s\" failed\n", file, line, message);
    } else {
        VQSyslog::logMsg(0, VQSyslog::Error, "%s:%u: ASSERTION failed", file, line);
        std::fprintf(stderr, "\n%s:%u: ASSERTION failed\n", file, line);
    }
    return true;
}

void doAssert(unsigned int line, const char* file, const char* message)
{
    CVQAsserter::logAssertion(line, file, message);
    if (file == nullptr) {
        file = "";
    }
    const char* shown = message != nullptr ? message : "???";
    VQSyslog::logMsg(0, VQSyslog::Critical, "ASSERTION \"%s\" failed in %s %u", shown, file, line);
    // Being set is enough, whatever the value. The abort comes after the logging, so the failure
    // is already reported.
    if (std::getenv("VQ_ENABLE_ABORT_ON_ASSERTION") != nullptr) {
        std::abort();
    }
    if (!claimFile()) {
        return;
    }
    TVQFormatString<256> info("ASSERTION \"%s\" failed in %s %u", shown, file, line);
    char directory[1024];
    VQBacktrace::assertionDirectory(directory, sizeof(directory));
    VQBacktrace::doBacktrace(CVQString(info), CVQString(directory), CVQString("ass"), true);
}

void doCheapAssert(unsigned int line, const char* file)
{
    doAssert(line, file, nullptr);
}
