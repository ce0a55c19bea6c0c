#include "platform/PlatformPaths.h"

#include <cstdlib>
#include <cstring>

namespace qnx {

std::string platformPath(const char* path)
{
    if (path == nullptr) {
        return std::string();
    }
    std::string mapped(path);
    static const char kShmem[] = "/dev/shmem";
    const size_t n = sizeof(kShmem) - 1;
    if (mapped.compare(0, n, kShmem) == 0 && (mapped.size() == n || mapped[n] == '/')) {
        mapped.replace(0, n, "/dev/shm");
    }
    const char* root = std::getenv("VQ_PLATFORM_ROOT");
    if (root != nullptr && root[0] != '\0' && !mapped.empty() && mapped[0] == '/') {
        std::string prefixed(root);
        while (!prefixed.empty() && prefixed.back() == '/') {
            prefixed.pop_back();
        }
        return prefixed + mapped;
    }
    return mapped;
}

} // namespace qnx
