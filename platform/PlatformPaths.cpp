/*
 * Splits a path into borrowed pieces in mapPath, so that both platformPath forms map alike: one
 * joins the pieces in a string, the other copies them into the caller's buffer.
 */
#include "platform/PlatformPaths.h"

#include <cstdlib>
#include <cstring>

namespace qnx {

namespace {

// A mapped path is root + head + tail; none of the pieces is allocated.
struct MappedPath {
    // root need not end at rootLen, so it is always used with that length.
    const char* root = "";
    size_t rootLen = 0;
    const char* head = "";
    const char* tail = "";
};

MappedPath mapPath(const char* path)
{
    MappedPath m;
    m.tail = path;
    static const char kShmem[] = "/dev/shmem";
    const size_t n = sizeof(kShmem) - 1;
    // The match must end at a component: "/dev/shmem/a" becomes "/dev/shm/a", while "/dev/shmemx"
    // stays as it is.
    if (std::strncmp(path, kShmem, n) == 0 && (path[n] == '\0' || path[n] == '/')) {
        m.head = "/dev/shm";
        m.tail = path + n;
    }
    const char* root = std::getenv("VQ_PLATFORM_ROOT");
    if (root != nullptr && root[0] != '\0' && path[0] == '/') {
        m.root = root;
        m.rootLen = std::strlen(root);
        // A root of "/tmp/t/" gives "/tmp/t/srv"for "/srv"; a root of "/" shrinks to length 0 and
        // adds nothing.
        while (m.rootLen > 0 && root[m.rootLen - 1] == '/') {
            --m.rootLen;
        }
    }
    return m;
}

} // namespace

std::string platformPath(const char* path)
{
    if (path == nullptr) {
        return std::string();
    }
    MappedPath m = mapPath(path);
    return std::string(m.root, m.rootLen) + m.head + m.tail;
}

bool platformPath(const char* path, char* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    if (path == nullptr) {
        return true;
    }
    MappedPath m = mapPath(path);
    size_t headLen = std::strlen(m.head);
    size_t tailLen = std::strlen(m.tail);
    // Equal is too long already, since the terminator needs a byte: "/dev/shm" takes a size of 9.
    if (m.rootLen + headLen + tailLen >= size) {
        return false;
    }
    std::memcpy(out, m.root, m.rootLen);
    std::memcpy(out + m.rootLen, m.head, headLen);
    std::memcpy(out + m.rootLen + headLen, m.tail, tailLen + 1);
    return true;
}

} // namespace qnx
