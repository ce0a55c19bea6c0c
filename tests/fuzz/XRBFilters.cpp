// Feeds arbitrary bytes to the XRB trace filters: once as a filter file, once
// as the text arguments of the trace tool's remote filter functions.
#include "FuzzSetup.h"
#include "framework/trace/VQDebug.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A write may take only part of the data, so the loop goes on from what was taken. Zero or an
// error ends it as a failure; an empty input succeeds without writing.
bool writeAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// The flags must fit in the three low bits, so 7 is the largest answer let through.
void checkFlags(const char* name, unsigned int updateId)
{
    if (VQDebug::getXRBTraceFlags(name, updateId) > 7) {
        __builtin_trap();
    }
}

bool isOneOf(const CVQString& answer, std::initializer_list<const char*> texts)
{
    for (const char* text : texts) {
        if (strcmp(answer.c_str(), text) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As a filter file, with the section header in front so that lines are read.
    const int fd = memfd_create("filters", MFD_CLOEXEC);
    if (fd == -1) {
        return 0;
    }
    static const char kHeader[] = "[XRBFILTERS]\n";
    if (writeAll(fd, reinterpret_cast<const uint8_t*>(kHeader), sizeof(kHeader) - 1) && writeAll(fd, data, size)) {
        char path[64];
        // The memory file has no name in the file system; opening it through /proc starts reading
        // at offset 0, although fd itself now stands at the end.
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        if (!VQDebug::readXRBFilterFile(path)) {
            __builtin_trap();
        }
    }
    close(fd);

    // As three NUL-separated remote arguments.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string fields[3];
    size_t at = 0;
    for (std::string& field : fields) {
        // With no further NUL, find gives npos and min cuts it to the text's size. For the three
        // bytes "a\0b", the fields become "a", "b" and empty as at goes 0, 2, 4; bytes after a
        // third NUL are ignored.
        const size_t end = std::min(text.find('\0', at), text.size());
        // Once the text is used up, at lies one past its size, where substr would throw; the
        // remaining fields stay empty.
        if (at <= text.size()) {
            field = text.substr(at, end - at);
        }
        at = end + 1;
    }
    const CVQString name(fields[0].c_str(), static_cast<unsigned int>(fields[0].size()));
    const CVQString updateId(fields[1].c_str(), static_cast<unsigned int>(fields[1].size()));
    const CVQString mode(fields[2].c_str(), static_cast<unsigned int>(fields[2].size()));
    // Add, check and remove get the same name and id in this order, so the later two can meet the
    // filter just added.
    if (!isOneOf(VQDebug::remoteAddXRBFilter(name, updateId, mode),
                 {"Filter added", "Filter updated", "Invalid Service Name", "Invalid Update Id", "Invalid Mode"})) {
        __builtin_trap();
    }
    const CVQString check = VQDebug::remoteCheckXRBFilter(name, updateId);
    // Only the first eight characters are compared, as more text may follow them.
    if (!isOneOf(check, {"Invalid Service Name", "Invalid Update Id"}) && strncmp(check.c_str(), "RetVal 0", 8) != 0) {
        __builtin_trap();
    }
    if (!isOneOf(VQDebug::remoteRemoveXRBFilter(name, updateId),
                 {"Filter erased", "Filter not found", "Invalid Service Name", "Invalid Update Id"})) {
        __builtin_trap();
    }

    if (strchr(fields[0].c_str(), '.') != nullptr) {
        checkFlags(fields[0].c_str(), 0x80000001);
    }
    // These fixed names are looked up for every input, even when the first field has no dot.
    checkFlags("a.b", 0xFFFFFFFF);
    checkFlags("DABTunerXRBDevice.TKPTunerStation", 0xC0000002);
    VQDebug::dumpXRBFilters();

    // Start the next input from an empty table.
    (void)VQDebug::removeXRBFilter(CVQString(), 0);
    return 0;
}
