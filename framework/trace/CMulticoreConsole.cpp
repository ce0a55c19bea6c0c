/*
 * Records traced packets in a file shared by the consoles of the process. init, reached through
 * open, fetches the trace flags of a name and arms the console only if its direction is traced and
 * openFile can take records. The three-argument writev puts the header, and in a first part
 * descriptor and name, before the caller's pieces; the two-argument writev sends that list to the
 * file or, while it is closed, to the cache. File, cache and options are static and guarded by
 * sRecorderLock. openFile empties the cache into the file once it opens.
 */
#include "framework/trace/CMulticoreConsole.h"

#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQCommandLineOptions.h"
#include "framework/VQMemory.h"
#include "framework/VQOperatingSystem.h"
#include "framework/VQSyslog.h"
#include "framework/trace/VQDebug.h"
#include "platform/PlatformPaths.h"

#include <alloca.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

static_assert(sizeof(CMulticoreConsole::SRecordHeader) == 32, "the record header is 32 bytes");
static_assert(sizeof(CMulticoreConsole::SDescriptor) == 8, "the descriptor is 8 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "records are written in host order, which must be little-endian");

namespace {

constexpr uint8_t kRecordVersion = 4;
constexpr size_t kMaxPathLength = 255;

// Records kept while the file cannot be opened, each with private copies of
// its pieces.
class CRecordCache {
public:
    // Being constexpr, the constructor lets the static cache be set up at compile time, before
    // dynamic initialisers run.
    constexpr CRecordCache() = default;
    ~CRecordCache() { release(); }
    CRecordCache(CRecordCache const&) = delete;
    CRecordCache& operator=(CRecordCache const&) = delete;

    unsigned int getCount() const { return mCount; }

    // False when the record could not be kept whole: a record missing a piece
    // would not match the byte count of its header.
    bool add(iovec const* pieces, int count, unsigned int capacity)
    {
        if (mCount >= capacity) {
            return false;
        }
        // Allocated at full capacity on first use; later calls until release must not pass a
        // larger capacity, or records would be stored past the end.
        if (mRecords == nullptr) {
            mRecords = static_cast<SRecord*>(VQMemory::alloc(static_cast<unsigned int>(capacity * sizeof(SRecord))));
            if (mRecords == nullptr) {
                return false;
            }
        }
        if (count <= 0 || static_cast<size_t>(count) > UINT_MAX / sizeof(iovec)) {
            return false;
        }
        iovec* copies = static_cast<iovec*>(VQMemory::alloc(static_cast<unsigned int>(count * sizeof(iovec))));
        if (copies == nullptr) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            copies[i].iov_len = pieces[i].iov_len;
            copies[i].iov_base = nullptr;
            if (pieces[i].iov_len == 0) {
                continue;
            }
            if (pieces[i].iov_len <= UINT_MAX) {
                copies[i].iov_base = VQMemory::alloc(static_cast<unsigned int>(pieces[i].iov_len));
            }
            if (copies[i].iov_base == nullptr) {
                // Frees the i pieces copied so far and the list itself; slot i is still null.
                releaseRecord(SRecord{i, copies});
                return false;
            }
            memcpy(copies[i].iov_base, pieces[i].iov_base, pieces[i].iov_len);
        }
        // Counted only now, so a failed add leaves the kept records untouched.
        mRecords[mCount++] = SRecord{count, copies};
        return true;
    }

    // Hands each record to write in the order kept, then frees them all;
    // write returns false to drop the rest.
    template <class Write>
    void drain(Write write)
    {
        bool writing = true;
        for (unsigned int i = 0; i < mCount; ++i) {
            writing = writing && write(mRecords[i].mPieces, mRecords[i].mCount);
        }
        release();
    }

    void release()
    {
        for (unsigned int i = 0; i < mCount; ++i) {
            releaseRecord(mRecords[i]);
        }
        VQMemory::release(mRecords);
        // Reset so that a second release, such as the one in the destructor, finds nothing, and
        // add can allocate anew.
        mRecords = nullptr;
        mCount = 0;
    }

private:
    struct SRecord {
        int mCount;
        iovec* mPieces;
    };

    static void releaseRecord(SRecord const& record)
    {
        for (int i = 0; i < record.mCount; ++i) {
            VQMemory::release(record.mPieces[i].iov_base);
        }
        VQMemory::release(record.mPieces);
    }

    SRecord* mRecords = nullptr;
    unsigned int mCount = 0;
};

// The file, the cache and the one-time option reading.
CVQCriticalSection sRecorderLock;
// -1 while the file is not open: 0 is a valid descriptor.
int sFile = -1;
bool sOptionsRead = false;
unsigned int sCacheSize = 0;
CRecordCache sCache;
bool sOpenFailureLogged = false;

// Atomic because init counts outside sRecorderLock.
std::atomic<uint32_t> sPacketCounter{0};

void readCacheOptions()
{
    char const* const cacheText = VQCommandLineOptions::getOptionArg("--mmulticcachesize");
    char const* const traceCacheText = VQCommandLineOptions::getOptionArg("--trccachesize");
    // Both options are needed; with either absent the cache size stays 0 and records are not kept.
    if (cacheText == nullptr || traceCacheText == nullptr) {
        return;
    }
    const unsigned long cacheSize = strtoul(cacheText, nullptr, 10);
    const unsigned long traceCacheSize = strtoul(traceCacheText, nullptr, 10);
    // A size above the maximum is not clamped but turns the cache off, as does a trace cache size
    // of 0 or without digits.
    sCacheSize =
        cacheSize <= CMulticoreConsole::kMaxCacheSize && traceCacheSize > 0 ? static_cast<unsigned int>(cacheSize) : 0;
    VQSyslog::logMsg(0, VQSyslog::Notice, "Option Value MultiCache %d TraceCache %d", static_cast<int>(sCacheSize),
                     static_cast<int>(traceCacheSize));
}

// "<MULTICORE_PATH>/navi/M"; false when the path does not fit.
bool recordingPath(char (&path)[kMaxPathLength + 1])
{
    char const* const base = getenv("MULTICORE_PATH");
    char fixedBase[kMaxPathLength + 1];
    if (base == nullptr && !qnx::platformPath("/vqsystem/multicore", fixedBase, sizeof(fixedBase))) {
        return false;
    }
    const int length = snprintf(path, sizeof(path), "%s/navi/M", base != nullptr ? base : fixedBase);
    return length > 0 && static_cast<size_t>(length) <= kMaxPathLength;
}

// One gathered write; a short one closes the file, so that no record is
// continued by the bytes of another. False when the file was closed.
bool writeRecord(iovec const* pieces, int count)
{
    // The caller must hold sRecorderLock and have the file open.
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    const ssize_t written = ::writev(sFile, pieces, count);
    // A write that fails outright stores no bytes, so the file stays open and only this record is
    // lost.
    if (written >= 0 && static_cast<size_t>(written) < total) {
        (void)::close(sFile);
        sFile = -1;
        return false;
    }
    return true;
}

// Bytes of stack below the caller's frame; SIZE_MAX when unknown.
size_t remainingStack()
{
    static thread_local char* tStackLow = nullptr;
    static thread_local char* tStackHigh = nullptr;
    if (tStackLow == nullptr) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* low = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
                tStackLow = static_cast<char*>(low);
                tStackHigh = tStackLow + size;
            }
            (void)pthread_attr_destroy(&attributes);
        }
    }
    char* const frame = static_cast<char*>(__builtin_frame_address(0));
    // A frame outside the known bounds lies on some other stack, about which nothing is known.
    if (tStackLow == nullptr || frame < tStackLow || frame > tStackHigh) {
        return SIZE_MAX;
    }
    // The stack grows down: a frame 20000 bytes above the low end leaves 20000.
    return static_cast<size_t>(frame - tStackLow);
}

} // namespace

CMulticoreConsole::CMulticoreConsole()
    : mHeader(), mDescriptor(), mName(), mMode(0), mIncoming(false), mFirstPartWritten(false)
{
}

void CMulticoreConsole::open(char const* name, int major, int minor, unsigned int updateId, bool incoming)
{
    init(name, major, minor, updateId, incoming);
}

void CMulticoreConsole::init(char const* name, int major, int minor, unsigned int updateId, bool incoming)
{
    mIncoming = incoming;
    // Cleared before any return, so a console opened again without success does not go on with its
    // earlier mode.
    mMode = 0;
    mFirstPartWritten = false;
    if (name == nullptr) {
        return;
    }
    unsigned int mode = VQDebug::getXRBTraceFlags(name, updateId);
    const unsigned int direction = incoming ? VQDebug::eModeInput : VQDebug::eModeOutput;
    if ((mode & direction) == 0) {
        return;
    }
    // The mode goes into the flags of each record, so the bit of the other direction is removed.
    mode &= ~(incoming ? VQDebug::eModeOutput : VQDebug::eModeInput);
    if (!openFile()) {
        return;
    }
    mMode = mode;

    memcpy(mHeader.mMagic, "XRB", sizeof(mHeader.mMagic));
    mHeader.mVersion = kRecordVersion;
    mHeader.mProcessId = static_cast<uint32_t>(VQOperatingSystem::getCurrentPID());
    mHeader.mThreadId = static_cast<uint32_t>(VQOperatingSystem::getCurrentTID());
    mHeader.mByteCount = 0;
    // fetch_add returns the old value, so the first packet gets 1. The number is drawn per init
    // and shared by all parts written until the next one.
    mHeader.mPacketNumber = sPacketCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    mHeader.mFlags = 0;
    // Cut to 32 bits, the millisecond time wraps after about 49.7 days.
    mHeader.mTime = static_cast<uint32_t>(getCurrentTime());
    mHeader.mReserved = 0;
    mName = name;
    mDescriptor.mMajor = static_cast<uint16_t>(major);
    mDescriptor.mMinor = static_cast<uint16_t>(minor);
    // The name's own byte length, so that descriptor and name piece agree.
    mDescriptor.mNameLength = mName.getByteLength() + 1;
}

void CMulticoreConsole::writev(iovec const* pieces, int count, bool last)
{
    const unsigned int direction = mIncoming ? VQDebug::eModeInput : VQDebug::eModeOutput;
    if ((mMode & direction) == 0 || count < 0) {
        return;
    }
    // The piece list lives on the stack; without room for it the part is dropped.
    if (remainingStack() <= (static_cast<size_t>(count) + 7) * sizeof(iovec) + 128) {
        return;
    }
    // Three entries are added for header, descriptor and name. With 16-byte entries and count 2
    // the list takes 5 * 16 = 80 bytes, and the check above asked for more than 9 * 16 + 128 = 272
    // to leave room for the calls below.
    iovec* const list = static_cast<iovec*>(alloca((static_cast<size_t>(count) + 3) * sizeof(iovec)));
    uint32_t flags = mMode | (last ? kFlagLast : 0);
    int n = 0;
    list[n++] = iovec{&mHeader, sizeof(mHeader)};
    if (!mFirstPartWritten) {
        mFirstPartWritten = true;
        flags |= kFlagFirst;
        list[n++] = iovec{&mDescriptor, sizeof(mDescriptor)};
        // iovec has no const pointer; the name is only read. The length includes its terminating
        // NUL.
        list[n++] = iovec{const_cast<char*>(mName.c_str()), mDescriptor.mNameLength};
    }
    // Only the caller's pieces count; header, descriptor and name are left out.
    uint32_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        bytes += static_cast<uint32_t>(pieces[i].iov_len);
        list[n++] = pieces[i];
    }
    mHeader.mByteCount = bytes;
    mHeader.mFlags = flags;
    if (count > 0) {
        writev(list, n);
    }
    // The next part after a last one starts with descriptor and name again.
    if (last) {
        mFirstPartWritten = false;
    }
}

void CMulticoreConsole::write(void const* data, unsigned int length, bool last)
{
    const iovec piece{const_cast<void*>(data), length};
    writev(&piece, 1, last);
}

bool CMulticoreConsole::openFile()
{
    TVQAutoLock<CVQCriticalSection> lock(sRecorderLock);
    if (!sOptionsRead) {
        sOptionsRead = true;
        readCacheOptions();
    }
    if (sFile != -1) {
        return true;
    }
    char path[kMaxPathLength + 1] = "";
    const bool fits = recordingPath(path);
    // Never created here: the file belongs to the recording service.
    const int file = fits ? ::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (file == -1) {
        if (!sOpenFailureLogged) {
            sOpenFailureLogged = true;
            VQSyslog::logMsg(0, VQSyslog::Notice, "XRB Trace: Error opening %s", path);
        }
        // Without a file, a console is armed only while the cache has room.
        return sCache.getCount() < sCacheSize;
    }
    sFile = file;
    // Done under the lock before any new record can be written, which keeps the order. A short
    // write closes the file again and drops the remaining cached records.
    sCache.drain([](iovec const* pieces, int count) { return writeRecord(pieces, count); });
    return sFile != -1;
}

void CMulticoreConsole::writev(iovec const* pieces, int count)
{
    TVQAutoLock<CVQCriticalSection> lock(sRecorderLock);
    // Looked at again under the lock, since a short write from another console may have closed the
    // file after init. A full cache drops the record.
    if (sFile != -1) {
        (void)writeRecord(pieces, count);
    } else {
        (void)sCache.add(pieces, count, sCacheSize);
    }
}

unsigned long long CMulticoreConsole::getCurrentTime()
{
    // 5123456789 ns gives 5123 ms.
    return VQOperatingSystem::getMonotonicTime() / 1000000ull;
}
