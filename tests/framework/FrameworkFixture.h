// Every framework test runs below a temporary platform root with its
// system-log lines captured, so assertions never write outside it.
#pragma once

#include "tests/support/SlogCapture.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

class FrameworkTest : public ::testing::Test {
protected:
    FrameworkTest()
    {
        ::unsetenv("VQ_ASSERTION_BACKTRACE_DIR");
        ::unsetenv("VQ_ASSERTION_BACKTRACE_MAX");
        ::unsetenv("VQ_ENABLE_ABORT_ON_ASSERTION");
    }

    // Texts of the severity-2 assertion lines ("<unit>:<line>: ASSERTION ...").
    std::vector<std::string> assertionTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : mSlog.linesWith(": ASSERTION ")) {
            if (line.severity == 2) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }

    testsupport::TempPlatformRoot mRoot;
    testsupport::SlogCapture mSlog;
};
