/*
 * Keeps the list of registered scope definitions and decides which of their messages pass. What
 * passes is a definition's filter combined with the silent state, so filters can be set during
 * silence and take effect once it ends. Loading a settings file lifts the silence, checks the
 * header, reads the body in chunks and turns each line that applies to this process into a
 * configuration by name prefix. The registry and the sorted list are accessed under mLock, while
 * tracing threads read the atomic masks without it.
 */
#include "framework/trace/CVQTraceScopeManager.h"
#include "framework/TVQAutoLock.h"

#include "framework/CVQAsserter.h"
#include "framework/trace/CVQTraceHelper.h"
#include "platform/FileOpen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

char const CVQTraceScopeManager::sDummyName[] = "CVQTraceScopeManager_sDummy";

namespace {

// Ids beyond the registry address this definition, so bad ids change nothing real.
CVQTraceScopeDef& dummyDef()
{
    // Allocated once and never freed, so it stays usable during static destruction. Its silent
    // mask stays 0, so even a filter stored in it lets no message pass.
    static CVQTraceScopeDef* def =
        new CVQTraceScopeDef(CVQTraceScopeManager::sDummyName, CVQTraceScopeManager::sDummyName, 0);
    return *def;
}

CVQTraceScopeDef
    gsTraceServerScopeDef_imp_sys_tracesrv_CVQTraceScopeManager_persistence("imp_sys_tracesrv_CVQTraceScopeManager",
                                                                            "persistence");

CVQTraceScopeDef const& persistenceScope()
{
    return gsTraceServerScopeDef_imp_sys_tracesrv_CVQTraceScopeManager_persistence;
}

constexpr unsigned int kChunkSize = 4095;
constexpr unsigned int kPrefixSize = 400;
constexpr unsigned int kSectionSize = 256;

// Owns the descriptor of a settings file.
class CFile {
public:
    explicit CFile(int fd) : mFd(fd) {}
    ~CFile()
    {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    CFile(CFile const&) = delete;
    CFile& operator=(CFile const&) = delete;
    int get() const { return mFd; }
    int release()
    {
        int const fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

// Reads until size bytes are there or the file ends, so a result below size means end of file;
// loadTextPersistence relies on this. An error returns -1 even after some bytes were read.
ssize_t readRetrying(int fd, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t const n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

} // namespace

CVQSortedScopeDefList::CVQSortedScopeDefList(std::vector<CVQTraceScopeDef*> const& defs)
{
    // Offsets are collected first and turned into pointers only after the last insert, because
    // mNames may move its storage while it grows.
    std::vector<size_t> offsets;
    offsets.reserve(defs.size());
    char name[CVQTraceScopeDef::kMaxNameSize];
    for (CVQTraceScopeDef* def : defs) {
        def->getScopeName(name, sizeof name);
        offsets.push_back(mNames.size());
        mNames.insert(mNames.end(), name, name + std::strlen(name) + 1);
    }
    mEntries.reserve(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
        mEntries.push_back(SEntry{&mNames[offsets[i]], defs[i]});
    }
    std::sort(mEntries.begin(), mEntries.end(),
              [](SEntry const& a, SEntry const& b) { return std::strcmp(a.mpName, b.mpName) < 0; });
}

int CVQSortedScopeDefList::findScopeStartingWith(char const* prefix) const
{
    size_t const n = std::strlen(prefix);
    // Names sharing a prefix lie together in sorted order and none sorts before the prefix itself,
    // so testing the first name not below it is enough. Among a_x, b_x, b_y and c, prefix b gives
    // index 1.
    auto it = std::lower_bound(mEntries.begin(), mEntries.end(), prefix,
                               [](SEntry const& e, char const* p) { return std::strcmp(e.mpName, p) < 0; });
    if (it != mEntries.end() && std::strncmp(it->mpName, prefix, n) == 0) {
        return int(it - mEntries.begin());
    }
    return int(mEntries.size());
}

bool CVQSortedScopeDefList::startsWith(int index, char const* prefix) const
{
    if (index < 0 || size_t(index) >= mEntries.size()) {
        return false;
    }
    return std::strncmp(mEntries[size_t(index)].mpName, prefix, std::strlen(prefix)) == 0;
}

CVQTraceScopeManager& CVQTraceScopeManager::getInstance()
{
    // Never freed: definitions deregister from it during static destruction.
    static CVQTraceScopeManager* instance = new CVQTraceScopeManager();
    return *instance;
}

// Starts silent, so definitions registered before settings are loaded have an effective mask of 0.
CVQTraceScopeManager::CVQTraceScopeManager() : mpSorted(nullptr), mPersisted(false), mSilent(true)
{
    mRegistry.reserve(100);
}

uint16_t CVQTraceScopeManager::add(CVQTraceScopeDef& def)
{
    if (def.mpGroup == sDummyName) {
        return 0;
    }
    TVQAutoLock<CVQMutex> lock(mLock);
    mRegistry.push_back(&def);
    return uint16_t(mRegistry.size() - 1);
}

void CVQTraceScopeManager::remove(CVQTraceScopeDef& def)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    auto it = std::find(mRegistry.rbegin(), mRegistry.rend(), &def);
    if (it != mRegistry.rend()) {
        mRegistry.erase(std::next(it).base());
    }
}

CVQTraceScopeDef& CVQTraceScopeManager::getScopeDef(unsigned int id)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    return id < mRegistry.size() ? *mRegistry[id] : dummyDef();
}

unsigned int CVQTraceScopeManager::getScopeCount() const
{
    TVQAutoLock<CVQMutex> lock(mLock);
    return unsigned(mRegistry.size());
}

// Callers hold mLock. The silent mask is 0 or 0xFF: filter 0x46 gives an effective mask of 0 while
// silent and 0x46 otherwise, and mFilter keeps the value in both cases.
void CVQTraceScopeManager::applyFilter(CVQTraceScopeDef& def, unsigned char filter)
{
    def.mFilter.store(filter);
    def.mEffectiveMask.store(uint8_t(filter & def.mSilentMask.load()));
}

void CVQTraceScopeManager::setFilter(unsigned int id, unsigned char filter)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    // getScopeDef takes mLock again, so the mutex must allow the owning thread to lock it
    // repeatedly.
    applyFilter(getScopeDef(id), filter);
    mPersisted.store(false);
}

void CVQTraceScopeManager::setFilter(unsigned int first, unsigned int last, unsigned char filter)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    if (first > last) {
        return;
    }
    // The range includes last. Testing for the end after the work, instead of looping while id <=
    // last, lets the loop end even when last is the largest unsigned value.
    for (unsigned int id = first;; ++id) {
        applyFilter(getScopeDef(id), filter);
        if (id == last) {
            break;
        }
    }
    mPersisted.store(false);
}

void CVQTraceScopeManager::setMedia(unsigned int first, unsigned int last, unsigned char media)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    if (first > last) {
        return;
    }
    for (unsigned int id = first;; ++id) {
        getScopeDef(id).mMedia.store(media);
        if (id == last) {
            break;
        }
    }
    mPersisted.store(false);
}

bool CVQTraceScopeManager::configureScope(unsigned int id, unsigned char filter, unsigned char media,
                                          unsigned char eventClass)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    if (id >= mRegistry.size()) {
        return false;
    }
    CVQTraceScopeDef& def = *mRegistry[id];
    applyFilter(def, filter);
    def.mMedia.store(media);
    def.mEventClass.store(eventClass);
    return true;
}

bool CVQTraceScopeManager::configureScopesByName(char const* prefix, unsigned char filter, unsigned char media)
{
    return configureByName(prefix, filter, media, -1);
}

bool CVQTraceScopeManager::configureScopesByName(char const* prefix, unsigned char filter, unsigned char media,
                                                 unsigned char eventClass)
{
    return configureByName(prefix, filter, media, eventClass);
}

// An eventClass of -1 leaves the event class of the matching definitions as it is. The result is
// false when nothing matched.
bool CVQTraceScopeManager::configureByName(char const* prefix, unsigned char filter, unsigned char media,
                                           int eventClass)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    if (mRegistry.empty()) {
        return false;
    }
    auto configure = [&](CVQTraceScopeDef& def) {
        applyFilter(def, filter);
        def.mMedia.store(media);
        if (eventClass >= 0) {
            def.mEventClass.store(uint8_t(eventClass));
        }
    };
    // Only the first character is tested for the asterisk, so whatever follows it is ignored and
    // every definition is configured.
    if (prefix == nullptr || prefix[0] == '\0' || prefix[0] == '*') {
        for (CVQTraceScopeDef* def : mRegistry) {
            configure(*def);
        }
        return true;
    }
    // The sorted list is built on demand and reused by later calls, so the lines of a settings
    // file do not each sort all names again.
    if (mpSorted == nullptr || size_t(mpSorted->getCount()) != mRegistry.size()) {
        delete mpSorted;
        mpSorted = new CVQSortedScopeDefList(mRegistry);
    }
    int index = mpSorted->findScopeStartingWith(prefix);
    bool found = false;
    for (; mpSorted->startsWith(index, prefix); ++index) {
        configure(*mpSorted->getDef(index));
        found = true;
    }
    return found;
}

void CVQTraceScopeManager::setSilent(bool silent)
{
    TVQAutoLock<CVQMutex> lock(mLock);
    if (mSilent.load() == silent) {
        return;
    }
    mSilent.store(silent);
    for (CVQTraceScopeDef* def : mRegistry) {
        if (silent) {
            def->mEffectiveMask.store(0);
            def->mSilentMask.store(0);
        } else {
            def->mSilentMask.store(0xFF);
            // Brings back the filter as it stands now, including changes made during the silence.
            def->mEffectiveMask.store(def->mFilter.load());
        }
    }
}

void CVQTraceScopeManager::resetScopeSentFlags()
{
    TVQAutoLock<CVQMutex> lock(mLock);
    for (CVQTraceScopeDef* def : mRegistry) {
        def->mSentFlags.fetch_and(uint8_t(~1U));
    }
}

int CVQTraceScopeManager::openTextPersistenceFile(char const* fileName)
{
    CVQTraceScope scope(persistenceScope());
    struct stat st {};
    if (::stat(fileName, &st) != 0) {
        scope.sendFormattedWarning("Unable to load text trace persistence: '%s' does not exist", fileName);
        return -1;
    }
    int fd;
    do {
        // Named on the command line: the open must not wait on a FIFO, and
        // only a plain file is read.
        fd = qnx::openRegularFile(fileName, O_RDONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        char text[kSectionSize + 80];
        std::snprintf(text, sizeof text, "Unable to load text trace persistence: %s could not be opened", fileName);
        doAssert(__LINE__, __FILE__, text);
        return -1;
    }
    CFile file(fd);
    // The header is the first line; the body starts right behind it.
    char header[128];
    // The first line, with its line feed, must lie within these 127 bytes, or the file is refused.
    ssize_t const n = readRetrying(fd, header, sizeof header - 1);
    header[n > 0 ? n : 0] = '\0';
    char* lf = std::strchr(header, '\n');
    int major = 0;
    int minor = 0;
    int third = 0;
    if (lf == nullptr || std::sscanf(header, "VQTracePersistence %d.%d.%d", &major, &minor, &third) != 3) {
        scope.sendFormattedError("Unable to load text trace persistence: '%s' does not include version info.",
                                 fileName);
        return -1;
    }
    // The major number must be equal and the minor not newer; the third is not compared. With
    // 1.1.0 here, 1.0.7 passes while 1.2.0 and 2.0.0 are refused.
    if (major != kTextFormatMajor || minor > kTextFormatMinor) {
        scope.sendFormattedError(
            "Unable to load text trace persistence: '%s' requires version %d.%d.%d, but current version is "
            "%d.%d.%d.",
            fileName, major, minor, third, kTextFormatMajor, kTextFormatMinor, kTextFormatThird);
        return -1;
    }
    // The header read may have gone past the first line. For "VQTracePersistence 1.1.0" the line
    // feed is at index 24, so reading resumes at offset 25.
    if (::lseek(fd, off_t(lf + 1 - header), SEEK_SET) < 0) {
        return -1;
    }
    return file.release();
}

void CVQTraceScopeManager::applyTextPersistenceLine(SParseState& state, char* line)
{
    if (line[0] == '\0' || line[0] == '#') {
        return;
    }
    if (line[0] == '[') {
        char word[kSectionSize] = "";
        if (std::sscanf(line + 1, "%255s", word) != 1) {
            word[0] = '\0';
        }
        size_t const n = std::strlen(word);
        if (n > 0) {
            word[n - 1] = '\0';
        }
        char const* process = state.mpProcessName;
        // An asterisk section applies to every process. Without a process name, only an empty
        // section name applies besides it.
        state.mApplies =
            std::strcmp(word, "*") == 0 || (process != nullptr ? std::strcmp(word, process) == 0 : word[0] == '\0');
        return;
    }
    if (!state.mApplies) {
        return;
    }
    CVQTraceScope scope(persistenceScope());
    // The width is built from the buffer size so that the scan always fits it.
    char pattern[32];
    // Yields "%399s %2x %2x %2x"; two hex digits at most keep each value within a byte.
    std::snprintf(pattern, sizeof pattern, "%%%ds %%2x %%2x %%2x", int(kPrefixSize - 1));
    char prefix[kPrefixSize] = "";
    unsigned int filter = 0;
    unsigned int media = 0;
    unsigned int eventClass = 0;
    int const n = std::sscanf(line, pattern, prefix, &filter, &media, &eventClass);
    // Prefix, filter and media are required, the event class is optional. A line "imp_sys 46 01"
    // gives 3 fields: filter 0x46 passes errors, enter, exit and messages, media 0x01 selects the
    // trace server, and the event class is left alone.
    if (n < 3) {
        scope.sendFormattedError("%s:%d: Skipping invalid text persistence line '%s'", state.mpFileName,
                                 int(state.mLine), line);
        return;
    }
    bool const matched = n == 3 ? configureScopesByName(prefix, uint8_t(filter), uint8_t(media))
                                : configureScopesByName(prefix, uint8_t(filter), uint8_t(media), uint8_t(eventClass));
    if (!matched) {
        scope.sendFormattedWarning("%s:%d: No scope matches '%s'", state.mpFileName, int(state.mLine), prefix);
    }
}

bool CVQTraceScopeManager::loadTextPersistence(char const* fileName)
{
    // Silence ends before the file is opened, so that messages about the loading itself can pass
    // if the filter of the persistence scope allows them.
    setSilent(false);
    bool complete = false;
    int const fd = fileName == nullptr ? -1 : openTextPersistenceFile(fileName);
    if (fd >= 0) {
        CFile file(fd);
        SParseState state{fileName, CVQTraceHelper::getInstance().getProcessName(), 1, true};
        char chunk[kChunkSize + 1];
        bool skippingLongLine = false;
        for (;;) {
            ssize_t const n = readRetrying(fd, chunk, kChunkSize);
            if (n < 0) {
                break;
            }
            if (n == 0) {
                complete = true;
                break;
            }
            size_t used = size_t(n);
            // readRetrying falls short only at the end of the file, so a last line without a line
            // feed still counts as whole.
            bool const atEnd = size_t(n) < kChunkSize;
            if (!atEnd) {
                char* lastLf = static_cast<char*>(memrchr(chunk, '\n', size_t(n)));
                if (lastLf != nullptr) {
                    used = size_t(lastLf - chunk) + 1;
                    // Goes back to the start of the unfinished line. With 4095 bytes read and the
                    // last line feed at index 4000, 4001 bytes are used and the file position
                    // moves back by 94.
                    if (::lseek(fd, off_t(used) - off_t(n), SEEK_CUR) < 0) {
                        break;
                    }
                }
                // A chunk without any line feed holds part of a line longer
                // than the chunk: it is skipped whole, never re-read.
            }
            chunk[used] = '\0';
            char* line = chunk;
            while (line < chunk + used) {
                char* lf = std::strchr(line, '\n');
                bool const whole = lf != nullptr || atEnd;
                if (lf != nullptr) {
                    *lf = '\0';
                }
                // Drops the remainder of an overlong line up to its line feed, through further
                // chunks if need be; the line was counted when its first part was seen.
                if (skippingLongLine) {
                    skippingLongLine = !whole;
                } else if (!whole) {
                    ++state.mLine;
                    CVQTraceScope scope(persistenceScope());
                    scope.sendFormattedError("%s:%d: Skipping invalid text persistence line '%s'", fileName,
                                             int(state.mLine), line);
                    skippingLongLine = true;
                } else {
                    ++state.mLine;
                    applyTextPersistenceLine(state, line);
                }
                if (lf == nullptr) {
                    break;
                }
                line = lf + 1;
            }
        }
    }
    {
        TVQAutoLock<CVQMutex> lock(mLock);
        delete mpSorted;
        mpSorted = nullptr;
    }
    // A missing, refused or partly read file silences everything again; filters applied up to then
    // remain in mFilter.
    if (!complete) {
        setSilent(true);
    }
    return complete;
}
