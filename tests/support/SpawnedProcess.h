// A tool started as a child process for a test fixture: its standard output
// (and on request its standard input) on pipes, its output read line by line
// with a bound, and its end by pid through a pidfd: an optional signal, a
// bounded wait, SIGKILL, reap. The fixtures that run our tools build on it.
// One test thread uses an instance; nothing is locked.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Milliseconds until deadline, 0 once it has passed: the bound of the next poll.
int msLeft(std::chrono::steady_clock::time_point deadline);

class SpawnedProcess {
public:
    SpawnedProcess() = default;
    // Ends a process still running (SIGTERM, then SIGKILL) and closes the pipes.
    ~SpawnedProcess();
    SpawnedProcess(SpawnedProcess const&) = delete;
    SpawnedProcess& operator=(SpawnedProcess const&) = delete;

    // Starts argv[0] with argv; its standard output goes to a pipe, and its
    // standard input comes from one when withInput. Other descriptors stay
    // as they are. False when it could not be started (or runs already).
    bool spawn(std::vector<std::string> const& argv, bool withInput = false);

    // The next output line without its newline, waiting at most timeoutMs;
    // false on time-out or when the output ended.
    bool readLine(std::string& line, int timeoutMs);
    // Reads lines until one matches, all within timeoutMs.
    bool waitForLine(std::function<bool(std::string const&)> const& match, int timeoutMs);

    // Writes all of text to its standard input; false when that failed.
    bool write(std::string const& text);
    void closeInput();
    void closeOutput();

    // Sends signal (none when 0), waits at most timeoutMs for the end, then
    // SIGKILL; reaps it and closes the pipes. Returns its exit status,
    // 128 + the signal that ended it, or -1 (also when none runs).
    int stop(int timeoutMs, int signal = SIGTERM);

    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }

private:
    pid_t mPid = -1;
    int mPidFd = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mPending;
};

} // namespace testsupport
