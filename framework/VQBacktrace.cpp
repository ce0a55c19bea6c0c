#include "framework/VQBacktrace.h"

#include "framework/CVQAsserter.h"
#include "framework/CVQCriticalSection.h"
#include "framework/CVQString.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQOperatingSystem.h"
#include "platform/Backtrace.h"
#include "platform/FileOpen.h"
#include "platform/PlatformPaths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace VQBacktrace {

InfoFunction sInfos = getDefaultInfos;

namespace {

constexpr int kMaxFrames = 100;
constexpr size_t kMaxName = 1024; // 1023 characters and the NUL

CVQCriticalSection sFileLock;

// Writes the whole buffer, repeating short and interrupted writes.
void writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

// The file body; stack buffers only, so that both callers may use it.
void writeFile(const char* name, const char* info, const char* infos, bool append)
{
    void* frames[kMaxFrames];
    int count = qnx::backtraceCollect(frames, kMaxFrames);

    TVQAutoLock<CVQCriticalSection> guard(sFileLock);
    // The default directory is shared by every user of the machine and the
    // name is easy to guess, so what sits there may be anyone's: the file is
    // opened without waiting (a FIFO would hold the asserting thread for ever)
    // and never through a link, and written only when it is a plain file of
    // our own user. Anything else leaves the report to the system log.
    int fd = qnx::openRegularFile(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | (append ? 0 : O_TRUNC), 0600,
                                  qnx::FileOwner::Own);
    if (fd < 0) {
        std::printf("Cannot open %s\n", name);
        std::fflush(stdout);
        return;
    }
    writeText(fd, "\n[QNX backtrace] INFO - ");
    writeText(fd, info);
    writeText(fd, "\n\n");
    writeText(fd, infos);
    writeText(fd, "\ndata below is the actual callstack created with QNX libbacktrace.so\n"
                  "usable for analysis with proper project MAP file\n\n");
    for (int i = 0; i < count; ++i) {
        char word[2 + 2 * sizeof(void*) + 2];
        int n =
            std::snprintf(word, sizeof(word), "%s%0*llX ", i % 6 == 0 ? "\n" : "", static_cast<int>(2 * sizeof(void*)),
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
        if (n > 0) {
            writeAll(fd, word, static_cast<size_t>(n) < sizeof(word) ? static_cast<size_t>(n) : sizeof(word) - 1);
        }
    }
    writeText(fd, "\n\n");
    ::close(fd);
}

} // namespace

CVQString getDefaultInfos(CVQString& baseName)
{
    char text[64];
    std::snprintf(text, sizeof(text), "PID%d", VQOperatingSystem::getCurrentPID());
    baseName = text;
    std::snprintf(text, sizeof(text), "TID: %d PID: %d", VQOperatingSystem::getCurrentTID(),
                  VQOperatingSystem::getCurrentPID());
    return CVQString(text);
}

void doBacktrace(const CVQString& info, const CVQString& directory, const CVQString& extension, bool append)
{
    CVQString baseName;
    CVQString infos = (sInfos != nullptr ? sInfos : getDefaultInfos)(baseName);
    char name[kMaxName];
    std::snprintf(name, sizeof(name), "%s/%s.%s", directory.c_str(), baseName.c_str(), extension.c_str());
    writeFile(name, info.c_str(), infos.c_str(), append);
}

void doBacktraceNoAlloc(const char* info, const char* directory, const char* extension, bool append)
{
    if (info == nullptr || directory == nullptr || extension == nullptr) {
        doCheapAssert(__LINE__, __FILE__);
        return;
    }
    char name[kMaxName];
    std::snprintf(name, sizeof(name), "%s/PID%d.%s", directory, VQOperatingSystem::getCurrentPID(), extension);
    char infos[64];
    std::snprintf(infos, sizeof(infos), "TID: %d PID: %d", VQOperatingSystem::getCurrentTID(),
                  VQOperatingSystem::getCurrentPID());
    writeFile(name, info, infos, append);
}

void assertionDirectory(char* out, unsigned int size)
{
    if (out == nullptr || size == 0) {
        return;
    }
    const char* dir = std::getenv("VQ_ASSERTION_BACKTRACE_DIR");
    if (dir != nullptr) {
        std::snprintf(out, size, "%s", dir);
    } else if (!qnx::platformPath("/dev/shmem", out, size)) {
        std::snprintf(out, size, "%s", "/dev/shm");
    }
}

} // namespace VQBacktrace
