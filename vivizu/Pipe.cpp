/*
 * Creates a close-on-exec pipe and owns its two descriptors, with -1 standing for an end that is
 * not open.
 */
#include "vivizu/Pipe.h"

#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace vivizu {

namespace {

bool makeNonBlocking(int fd)
{
    int const flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

Pipe::~Pipe()
{
    close();
}

bool Pipe::open(bool blockingRead, bool blockingWrite)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // A closed end is marked -1 so that the cleanup below closes only the other one and no
    // descriptor twice.
    if (!blockingRead && !makeNonBlocking(fds[0])) {
        ::close(fds[0]);
        fds[0] = -1;
    }
    if (!blockingWrite && !makeNonBlocking(fds[1])) {
        ::close(fds[1]);
        fds[1] = -1;
    }
    if (fds[0] < 0 || fds[1] < 0) {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    // Earlier ends go only once the new pair is complete, so a failed open leaves them usable.
    close();
    mReadFd = fds[0];
    mWriteFd = fds[1];
    return true;
}

bool Pipe::close()
{
    bool ok = true;
    for (int* fd : {&mReadFd, &mWriteFd}) {
        if (*fd >= 0) {
            // close stands before ok in the condition, so a failure on the first end does not skip
            // the second.
            ok = ::close(*fd) == 0 && ok;
            *fd = -1;
        }
    }
    return ok;
}

int Pipe::read(void* buffer, unsigned int size)
{
    return static_cast<int>(::read(mReadFd, buffer, size));
}

int Pipe::write(void const* buffer, unsigned int size)
{
    return static_cast<int>(::write(mWriteFd, buffer, size));
}

} // namespace vivizu
