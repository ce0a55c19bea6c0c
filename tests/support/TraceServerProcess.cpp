#include "tests/support/TraceServerProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

TraceServerProcess::~TraceServerProcess()
{
    stop();
}

bool TraceServerProcess::start(std::string const& executable, std::vector<std::string> const& args)
{
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (auto const& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    mPid = fork();
    if (mPid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
    return mPid > 0 && !waitFor("ready").empty();
}

void TraceServerProcess::send(std::string const& line)
{
    std::string const text = line + "\n";
    (void)!write(mIn, text.data(), text.size());
}

bool TraceServerProcess::readLine(std::string& line, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t const lf = mBuffer.find('\n');
        if (lf != std::string::npos) {
            line = mBuffer.substr(0, lf);
            mBuffer.erase(0, lf + 1);
            mLines.push_back(line);
            return true;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (mOut < 0 || left.count() <= 0) {
            return false;
        }
        pollfd p{mOut, POLLIN, 0};
        int const n = poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t const got = read(mOut, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        mBuffer.append(chunk, size_t(got));
    }
}

std::string TraceServerProcess::waitFor(std::string const& text, int timeoutMs)
{
    for (; mScanned < mLines.size(); ++mScanned) {
        if (mLines[mScanned].find(text) != std::string::npos) {
            return mLines[mScanned++];
        }
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (!readLine(line, int(left.count()))) {
            return std::string();
        }
        mScanned = mLines.size();
        if (line.find(text) != std::string::npos) {
            return line;
        }
    }
}

void TraceServerProcess::stop()
{
    if (mPid <= 0) {
        return;
    }
    send("quit");
    close(mIn);
    mIn = -1;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            break;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10); // bounded wait for the exit
    }
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
        mPid = -1;
    }
    close(mOut);
    mOut = -1;
}
