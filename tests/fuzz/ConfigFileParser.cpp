// Feeds arbitrary file contents to the sectioned configuration-file reader that
// options files and trace filter files go through.
#include "FuzzSetup.h"

#include "framework/CVQConfigFileParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Every line handed on is non-empty and has no trailing blank or control byte;
// a line beginning with '!' stops the parse.
class CheckingCallback : public CVQConfigFileParser::ICallback {
public:
    bool processConfigFileEntry(unsigned short sectionId, char const* line) override
    {
        const size_t length = strlen(line);
        if (length == 0 || static_cast<unsigned char>(line[length - 1]) <= 0x20 || sectionId > 1) {
            __builtin_trap();
        }
        return line[0] != '!';
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("config", MFD_CLOEXEC);
    if (fd == -1) {
        return 0;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put <= 0) {
            close(fd);
            return 0;
        }
        done += static_cast<size_t>(put);
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

    CheckingCallback callback;
    CVQConfigFileParser parser;
    parser.addSectionCallback("COMMANDLINE", 0, &callback);
    parser.addSectionCallback("XRBFILTER", 1, &callback);
    if (!parser.parse(path)) {
        __builtin_trap();
    }
    close(fd);
    return 0;
}
