// A pipe the test holds as a child's standard output, as a log collector's would be:
// large enough for everything the child prints until the test fills it to its last
// byte; the child's next write to it then blocks. Header only; one test thread uses it.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace testsupport {

class OutputPipe {
public:
    OutputPipe()
    {
        if (::pipe2(mFds, O_CLOEXEC) != 0 || ::fcntl(mFds[1], F_SETPIPE_SZ, 1024 * 1024) <= 0) {
            close();
        }
    }
    ~OutputPipe() { close(); }
    OutputPipe(OutputPipe const&) = delete;
    OutputPipe& operator=(OutputPipe const&) = delete;

    bool ok() const { return mFds[1] >= 0; }
    // The end to give the child as its standard output; it must stay open while the child runs.
    int writeEnd() const { return mFds[1]; }

    // Fills the pipe to its last byte. The test writes through a description of its own:
    // making the child's shared one non-blocking would change what is tested.
    bool fill()
    {
        int const fd = ::open(("/proc/self/fd/" + std::to_string(mFds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            return false;
        }
        static char const kChunk[4096] = {};
        // Big writes while whole pages are free, then single bytes into the last page.
        for (size_t size : {sizeof kChunk, size_t{1}}) {
            while (::write(fd, kChunk, size) > 0) {
            }
        }
        bool const full = errno == EAGAIN;
        (void)::close(fd);
        return full;
    }

private:
    void close()
    {
        for (int& fd : mFds) {
            if (fd >= 0) {
                (void)::close(fd);
            }
            fd = -1;
        }
    }

    int mFds[2] = {-1, -1};
};

} // namespace testsupport
