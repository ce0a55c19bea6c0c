/*
 * Opens the path with truncation held back, judges the open descriptor rather than the name, then
 * cuts the file and restores blocking mode; a failure after the open leaves through one exit that
 * closes the descriptor.
 */
#include "platform/FileOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qnx {

int openRegularFile(const char* path, int flags, mode_t mode, FileOwner owner)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd;
    do {
        fd = ::open(path, (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (owner == FileOwner::Own && st.st_uid != ::geteuid()) {
        error = EPERM;
    } else if (truncate && ::ftruncate(fd, 0) != 0) {
        error = errno;
    } else if ((flags & O_NONBLOCK) == 0) {
        // Clears just this bit, so other status flags such as O_APPEND stay; a caller that asked
        // for O_NONBLOCK keeps it.
        const int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        // close may change errno, so the first error is put back after it.
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace qnx
