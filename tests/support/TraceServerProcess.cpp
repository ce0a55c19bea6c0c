/*
 * Drives a child process over its pipes: commands go in as text lines, and the lines it prints
 * pile up in mLines. waitFor searches that store from mScanned on before it reads more, so a line
 * passed over by one wait is not seen by the next. takeOutput only appends and leaves mScanned
 * alone, which keeps its lines for a later waitFor.
 */
#include "tests/support/TraceServerProcess.h"

#include <chrono>

TraceServerProcess::~TraceServerProcess()
{
    stop();
}

bool TraceServerProcess::start(std::string const& executable, std::vector<std::string> const& args)
{
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), args.begin(), args.end());
    return mProcess.spawn(argv, true) && !waitFor("ready").empty();
}

void TraceServerProcess::send(std::string const& line)
{
    (void)mProcess.write(line + "\n");
}

std::string TraceServerProcess::waitFor(std::string const& text, int timeoutMs)
{
    for (; mScanned < mLines.size(); ++mScanned) {
        if (mLines[mScanned].find(text) != std::string::npos) {
            // Steps past the match, so a second wait for the same text needs another line.
            return mLines[mScanned++];
        }
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!mProcess.readLine(line, int(left.count()))) {
            return std::string();
        }
        mLines.push_back(line);
        mScanned = mLines.size();
        if (line.find(text) != std::string::npos) {
            return line;
        }
    }
}

void TraceServerProcess::takeOutput()
{
    // A bound below a millisecond would not poll at all.
    std::string line;
    while (mProcess.readLine(line, 10)) {
        mLines.push_back(line);
    }
}

void TraceServerProcess::stop()
{
    if (!mProcess.running()) {
        return;
    }
    send("quit");
    // With its input closed after the command, the process also meets end of file.
    mProcess.closeInput();
    (void)mProcess.stop(5000, 0);
}
