/*
 * File helpers for the fixtures, plus an object that creates a temporary directory, exposes it as
 * VQ_PLATFORM_ROOT, and on destruction unsets the variable and deletes the tree.
 */
#include "tests/support/TempPlatformRoot.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

void makeDirs(const std::string& path)
{
    // For "/a/b" the first pass makes "/a"; the second finds no further slash and makes "/a/b". A
    // directory that already exists only makes mkdir fail, which is ignored.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Visits children before their directory, since remove() needs it empty, and does not follow
// symbolic links out of the tree.
void removeTree(const std::string& path)
{
    ::nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string makeTempDir(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

TempPlatformRoot::TempPlatformRoot() : mPath(makeTempDir("radiomux-root"))
{
    makeDirs(shmDir());
    ::setenv("VQ_PLATFORM_ROOT", mPath.c_str(), 1);
}

TempPlatformRoot::~TempPlatformRoot()
{
    ::unsetenv("VQ_PLATFORM_ROOT");
    removeTree(mPath);
}

} // namespace testsupport
