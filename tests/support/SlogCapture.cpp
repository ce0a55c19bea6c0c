/*
 * Points VQ_SLOG_FILE at a path in a fresh temporary directory for the object's lifetime and
 * parses that file anew on each request, so a later call also sees the lines written since.
 */
#include "tests/support/SlogCapture.h"

#include "tests/support/TempPlatformRoot.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace testsupport {

SlogCapture::SlogCapture() : mDir(makeTempDir("radiomux-slog")), mPath(mDir + "/slog")
{
    ::setenv("VQ_SLOG_FILE", mPath.c_str(), 1);
}

SlogCapture::~SlogCapture()
{
    ::unsetenv("VQ_SLOG_FILE");
    removeTree(mDir);
}

std::vector<SlogLine> SlogCapture::lines() const
{
    std::vector<SlogLine> result;
    std::istringstream in(readFile(mPath));
    std::string line;
    while (std::getline(in, line)) {
        SlogLine parsed;
        std::istringstream fields(line);
        // A line that does not start with two numbers still yields an entry: the failed stream
        // leaves its text empty, so linesWith() returns it only for an empty fragment.
        fields >> parsed.code >> parsed.severity;
        fields.get(); // the blank before the text
        std::getline(fields, parsed.text);
        result.push_back(parsed);
    }
    return result;
}

std::vector<SlogLine> SlogCapture::linesWith(const std::string& fragment) const
{
    std::vector<SlogLine> result;
    for (const SlogLine& l : lines()) {
        if (l.text.find(fragment) != std::string::npos) {
            result.push_back(l);
        }
    }
    return result;
}

} // namespace testsupport
