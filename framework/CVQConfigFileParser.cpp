#include "framework/CVQConfigFileParser.h"

#include "platform/FileOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ends the line at the first '#' that is no "\#"; each "\#" becomes '#'.
size_t cutComment(char* line, size_t length)
{
    size_t from = 0;
    for (;;) {
        char* hash = static_cast<char*>(memchr(line + from, '#', length - from));
        if (hash == nullptr) {
            return length;
        }
        const size_t at = static_cast<size_t>(hash - line);
        if (at == 0 || line[at - 1] != '\\') {
            line[at] = '\0';
            return at;
        }
        memmove(line + at - 1, line + at, length - at + 1);
        --length;
        from = at;
    }
}

// Trailing blanks and control bytes go; bytes of UTF-8 characters stay.
size_t trimEnd(char* line, size_t length)
{
    while (length > 0 && static_cast<unsigned char>(line[length - 1]) <= 0x20) {
        --length;
    }
    line[length] = '\0';
    return length;
}

// Owns a stdio stream and the buffer getline grows.
class CLineReader {
public:
    // Options and filter files are named by the command line or the
    // environment: the open does not wait (a FIFO there would hold start-up),
    // and only a plain file is read.
    explicit CLineReader(char const* fileName) : mFile(nullptr)
    {
        const int fd = qnx::openRegularFile(fileName, O_RDONLY);
        if (fd >= 0) {
            mFile = fdopen(fd, "r");
            if (mFile == nullptr) {
                close(fd);
            }
        }
    }
    ~CLineReader()
    {
        free(mLine);
        if (mFile != nullptr) {
            fclose(mFile);
        }
    }
    CLineReader(CLineReader const&) = delete;
    CLineReader& operator=(CLineReader const&) = delete;

    bool isOpen() const { return mFile != nullptr; }

    // The next whole line, however long, without its line feed; null at the end.
    char* next(size_t& length)
    {
        const ssize_t read = getline(&mLine, &mCapacity, mFile);
        if (read < 0) {
            return nullptr;
        }
        // A NUL inside the line ends its text.
        length = strlen(mLine);
        return mLine;
    }

private:
    FILE* mFile;
    char* mLine = nullptr;
    size_t mCapacity = 0;
};

} // namespace

CVQConfigFileParser::CVQConfigFileParser() {}

CVQConfigFileParser::~CVQConfigFileParser() {}

void CVQConfigFileParser::addSectionCallback(CVQString const& name, unsigned short sectionId, ICallback* callback)
{
    (void)mSections.insert(name, SSectionInfo{sectionId, callback});
}

bool CVQConfigFileParser::parse(CVQString const& fileName)
{
    CLineReader reader(fileName.c_str());
    if (!reader.isOpen()) {
        return false;
    }
    // The current section is copied: a callback may register further sections.
    SSectionInfo current{0, nullptr};
    size_t length = 0;
    while (char* line = reader.next(length)) {
        length = trimEnd(line, cutComment(line, length));
        if (length == 0) {
            continue;
        }
        if (line[0] == '[') {
            current = SSectionInfo{0, nullptr};
            char* close = strchr(line + 1, ']');
            if (close != nullptr) {
                const int index = mSections.find(CVQString(line + 1, static_cast<unsigned int>(close - line - 1)));
                if (index != -1) {
                    current = mSections.get(index)->second;
                }
            }
            continue;
        }
        if (current.mCallback != nullptr && !current.mCallback->processConfigFileEntry(current.mSectionId, line)) {
            break;
        }
    }
    return true;
}
