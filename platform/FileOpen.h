// Opening a file that the process finds by a fixed or configured name, where
// anything may have been put: the open never waits (a FIFO would hold the
// opener for ever) and only a plain file is handed back.
#pragma once

#include <sys/types.h>

namespace qnx {

enum class FileOwner {
    Anyone, // the name lies in a directory of our own
    Own,    // the name lies in a directory other users may write
};

// Opens path with flags (O_NONBLOCK and O_CLOEXEC are added; the descriptor
// is blocking again afterwards) and mode, then keeps it only when it is a
// regular file and, with FileOwner::Own, belongs to this process's effective
// user. O_TRUNC is applied only after those checks, so nothing else is ever
// cut. Returns the descriptor, or -1 with errno (EINVAL for a file of another
// kind, EPERM for another user's file). No heap is used.
[[nodiscard]] int openRegularFile(const char* path, int flags, mode_t mode = 0, FileOwner owner = FileOwner::Anyone);

} // namespace qnx
