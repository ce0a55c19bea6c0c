// Resolution of the platform's fixed absolute paths on Linux.
#pragma once

#include <cstddef>
#include <string>

namespace qnx {

// Maps a fixed platform path ("/dev/shmem", "/srv/servicebroker", ...) to the
// path used on this machine: "/dev/shmem" becomes Linux's "/dev/shm", and the
// whole path is put below the directory named by VQ_PLATFORM_ROOT when that is
// set, so that tests and developer runs never touch the real system paths.
std::string platformPath(const char* path);

// The same mapping into a caller's buffer, for paths that need no heap (the
// out-of-memory path). Returns false, with an empty buffer, when it does not fit.
[[nodiscard]] bool platformPath(const char* path, char* out, size_t size);

} // namespace qnx
