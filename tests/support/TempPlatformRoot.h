// A temporary platform root: a fresh directory with the fixed platform
// directories below it, named by VQ_PLATFORM_ROOT while the object lives.
#pragma once

#include <string>

namespace testsupport {

class TempPlatformRoot {
public:
    TempPlatformRoot();
    ~TempPlatformRoot();
    TempPlatformRoot(const TempPlatformRoot&) = delete;
    TempPlatformRoot& operator=(const TempPlatformRoot&) = delete;

    const std::string& path() const { return mPath; }
    // The shared-memory directory below the root ("/dev/shmem" maps here).
    std::string shmDir() const { return mPath + "/dev/shm"; }

private:
    std::string mPath;
};

// Creates the directory and its parents (mode 0755).
void makeDirs(const std::string& path);
// Removes a directory tree.
void removeTree(const std::string& path);
// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

} // namespace testsupport
