// The XRB message recorder: one object per message, writing the parts the
// trace filters select as records into the multicore console file.
#pragma once

#include "framework/CVQString.h"

#include <cstdint>
#include <sys/uio.h>

class CMulticoreConsole {
public:
    // Record flags besides the mode bits.
    static constexpr uint32_t kFlagLast = 0x100;
    static constexpr uint32_t kFlagFirst = 0x200;
    // The most records the cache may be given.
    static constexpr unsigned int kMaxCacheSize = 20000;

    // The head of every record; numbers little-endian.
    struct SRecordHeader {
        char mMagic[3];   // "XRB"
        uint8_t mVersion; // 4
        uint32_t mProcessId;
        uint32_t mThreadId;
        uint32_t mByteCount;    // message bytes after the descriptor and name
        uint32_t mPacketNumber; // one per message
        uint32_t mFlags;
        uint32_t mTime; // monotonic ms, low 32 bits
        uint32_t mReserved;
    };
    // Follows the header in the first record of a message, before the name.
    struct SDescriptor {
        uint16_t mMajor;
        uint16_t mMinor;
        uint32_t mNameLength; // with the NUL
    };

    CMulticoreConsole();

    void open(char const* name, int major, int minor, unsigned int updateId, bool incoming);
    // Asks the trace filters whether and how this message is recorded.
    void init(char const* name, int major, int minor, unsigned int updateId, bool incoming);
    // Records one part of the message; last ends the message.
    void writev(iovec const* pieces, int count, bool last);
    void write(void const* data, unsigned int length, bool last);
    // The mode bits in force for this message: at most its own direction's bit
    // and the payload bit; 0 when nothing is recorded.
    unsigned int getMode() const { return mMode; }

    // Opens the file once it exists; true when records can be written or cached.
    static bool openFile();
    // Monotonic milliseconds.
    static unsigned long long getCurrentTime();

private:
    // Writes one record, or caches it while the file is not open.
    static void writev(iovec const* pieces, int count);

    SRecordHeader mHeader;
    SDescriptor mDescriptor;
    CVQString mName;
    unsigned int mMode; // 0: nothing is recorded
    bool mIncoming;
    bool mFirstPartWritten;
};
