// Captures the system-log lines of this process: points VQ_SLOG_FILE at a
// temporary file and reads the lines back as code, severity and text.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct SlogLine {
    int code = 0;
    int severity = 0;
    std::string text;
};

class SlogCapture {
public:
    SlogCapture();
    ~SlogCapture();
    SlogCapture(const SlogCapture&) = delete;
    SlogCapture& operator=(const SlogCapture&) = delete;

    std::vector<SlogLine> lines() const;
    // The lines whose text contains the fragment.
    std::vector<SlogLine> linesWith(const std::string& fragment) const;
    const std::string& path() const { return mPath; }

private:
    std::string mDir;
    std::string mPath;
};

} // namespace testsupport
