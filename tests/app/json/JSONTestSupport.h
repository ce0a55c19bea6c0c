// Helpers of the JSON codec tests: the text a writer produced, readers run over
// a text with the outcome and the error offset, and small value builders.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"
#include "tests/support/VectorOf.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

namespace jsontest {

using testsupport::listOf;

inline TVQVector<unsigned int> numbers(std::initializer_list<unsigned int> items)
{
    return listOf<unsigned int>(items);
}

inline TVQVector<CVQString> texts(std::initializer_list<const char*> items)
{
    TVQVector<CVQString> v;
    for (const char* item : items) {
        v.push_back(CVQString(item));
    }
    return v;
}

inline std::string textOf(const CJSONOStream& os)
{
    return os.mBegin == nullptr ? std::string() : std::string(os.mBegin);
}

// What one writer call leaves in a fresh stream.
inline std::string written(const std::function<void(CJSONOStream&)>& write)
{
    CJSONOStream os;
    write(os);
    return textOf(os);
}

// One text written by a codec, byte for byte.
struct WriteCase {
    const char* name;
    std::function<void(CJSONOStream&)> write;
    std::string expected;
};

inline void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

// The outcome of a reader over one text: -1 when the stream stayed good, else
// the offset of the error position in the text.
struct ReadOutcome {
    int errorAt = -1;
    bool good() const { return errorAt < 0; }
};

inline ReadOutcome runReader(const std::string& text, const std::function<void(CJSONIStream&)>& read)
{
    CJSONIStream is(text.c_str());
    read(is);
    ReadOutcome r;
    if (is.mErrorPos != nullptr) {
        r.errorAt = static_cast<int>(is.mErrorPos - text.c_str());
    }
    return r;
}

// One text read by a codec: the expected error offset (-1: none) and a check
// of the target after the read.
struct ReadCase {
    const char* name;
    std::string text;
    int errorAt;
    // Runs the reader over the text and checks the target; returns the outcome.
    std::function<ReadOutcome(const std::string&)> readAndCheck;
};

inline void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// A case that reads into target (as the caller prepared it) with read, then
// compares the target with expected.
template <class T, class Read>
ReadCase readCase(const char* name, std::string text, int errorAt, T target, T expected, Read read)
{
    return ReadCase{name, std::move(text), errorAt, [target, expected, read](const std::string& t) {
                        T value = target;
                        const ReadOutcome r = runReader(t, [&](CJSONIStream& is) { read(is, value); });
                        EXPECT_TRUE(value == expected) << "target differs after reading " << t;
                        return r;
                    }};
}

} // namespace jsontest
