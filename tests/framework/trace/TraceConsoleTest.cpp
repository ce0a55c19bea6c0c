// Console lines go to two streams; when both end up in one place (a log file,
// a terminal) their lines must stay in the order they were traced, even while
// standard output is fully buffered.
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceScopeManager.h"

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

using TraceConsoleTest = TraceRootTest;

TEST_F(TraceConsoleTest, LinesOfBothStreamsKeepTheirOrder)
{
    CVQTraceScopeDef def("test_Console", "run");
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    manager.setFilter(def.mScopeId, 0x66);
    manager.setMedia(def.mScopeId, def.mScopeId, 0x08);

    std::string const file = mRoot + "/console";
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    // As when the output goes to a pipe or a file rather than a terminal.
    ASSERT_EQ(std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16), 0);
    int const savedOut = ::dup(1);
    int const savedErr = ::dup(2);
    ASSERT_GE(savedOut, 0);
    ASSERT_GE(savedErr, 0);
    ASSERT_EQ(::dup2(fd, 1), 1);
    ASSERT_EQ(::dup2(fd, 2), 2);
    {
        CVQTraceScope scope(def);
        scope.sendFormattedMessage("one");
        scope.sendFormattedMessage("two");
        scope.sendFormattedWarning("three");
        scope.sendFormattedMessage("four");
        scope.sendFormattedError("five");
        scope.sendFormattedMessage("six");
    }
    std::fflush(stdout);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    ::close(fd);

    std::vector<uint8_t> const bytes = readFileBytes(file);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> texts;
    for (std::string line; std::getline(lines, line);) {
        size_t const colon = line.find("): ");
        ASSERT_NE(colon, std::string::npos) << line;
        texts.push_back(line.substr(0, 5) + line.substr(colon + 3));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"[-->]test_Console_run", "[MSG]one", "[MSG]two", "[WRN]three",
                                               "[MSG]four", "[ERR]five", "[MSG]six", "[<--]test_Console_run"}));
}
