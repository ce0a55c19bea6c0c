// The message texts a test's trace handler collects: any tracing thread adds,
// the test thread reads. Its own mutex guards the lines.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TraceLines {
public:
    void add(std::string text)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mLines.push_back(std::move(text));
    }
    // All lines so far, leaving none.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<std::string> all;
        all.swap(mLines);
        return all;
    }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (const std::string& line : mLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mLines.clear();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace testsupport
