// The XRB message recorder: record bytes, the file it never creates, the cache
// while the file is missing, and how the file is opened and written.
#include "framework/trace/CMulticoreConsole.h"

#include "framework/VQCommandLineOptions.h"
#include "framework/trace/VQDebug.h"
#include "tests/framework/FrameworkFixture.h"
#include "tests/framework/FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Used for the filter as well as for open(), so that the two match, and expected back as the name
// in a record's descriptor.
constexpr const char* kInterface = "DABTunerXRBDevice.TKPTunerStation";

// Reads four bytes, lowest first: 01 02 00 00 gives 0x0201. There is no bounds check, so the
// caller must know that at + 3 lies inside b. The casts come before the shifts because a top byte
// of 0x80 or more would not fit a shifted int.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One record as read back from the file.
struct Record {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint32_t packet = 0;
    uint32_t flags = 0;
    uint32_t time = 0;
    // Set when the flags carry 0x200; otherwise major, minor and name keep their defaults.
    bool hasDescriptor = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string name;
    Bytes bytes;
};

// Splits the file into records; any byte that does not fit the layout fails the test.
std::vector<Record> parseRecords(const Bytes& file)
{
    // A record is a 32-byte header, an optional descriptor with the interface name, then the
    // recorded bytes. The header holds "XRB" and the byte 4, followed by seven 32-bit values: pid,
    // tid, byte count, packet number, flags, time and a zero.
    std::vector<Record> records;
    size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 32) {
            // The function returns a value, which rules out the ASSERT macros; it reports the
            // damage, stops, and returns the records read so far.
            ADD_FAILURE() << "a partial record header at " << at;
            break;
        }
        EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 3), "XRB");
        EXPECT_EQ(file[at + 3], 4);
        EXPECT_EQ(le32(file, at + 28), 0u);
        Record r;
        r.pid = le32(file, at + 4);
        r.tid = le32(file, at + 8);
        const uint32_t count = le32(file, at + 12);
        r.packet = le32(file, at + 16);
        r.flags = le32(file, at + 20);
        r.time = le32(file, at + 24);
        at += 32;
        // The descriptor is two 16-bit version numbers and a 32-bit name length, 8 bytes in total,
        // with the name right behind it.
        if ((r.flags & 0x200) != 0) {
            if (file.size() - at < 8) {
                ADD_FAILURE() << "a partial descriptor";
                break;
            }
            r.hasDescriptor = true;
            r.major = uint32_t(file[at] | file[at + 1] << 8);
            r.minor = uint32_t(file[at + 2] | file[at + 3] << 8);
            const uint32_t nameLength = le32(file, at + 4);
            at += 8;
            // The length counts the terminating zero, so an empty name would still have length 1.
            // Zero has to be ruled out first, or the index of the last byte would point in front
            // of the name.
            if (nameLength == 0 || file.size() - at < nameLength || file[at + nameLength - 1] != 0) {
                ADD_FAILURE() << "a broken name";
                break;
            }
            r.name = std::string(file.begin() + at, file.begin() + at + nameLength - 1);
            at += nameLength;
        }
        // The count covers only the bytes after header and descriptor. at has not passed the end
        // of the file here, so the subtraction cannot wrap.
        if (file.size() - at < count) {
            ADD_FAILURE() << "a record shorter than its byte count";
            break;
        }
        r.bytes.assign(file.begin() + at, file.begin() + at + count);
        at += count;
        records.push_back(r);
    }
    return records;
}

// Byte i is seed + 7 * i modulo 256: pattern(3, 250) gives 250, 1, 8. Neighbouring bytes differ,
// so a lost or shifted byte shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

Bytes join(std::initializer_list<const Bytes*> parts)
{
    Bytes all;
    for (const Bytes* p : parts) {
        all.insert(all.end(), p->begin(), p->end());
    }
    return all;
}

// The result points into b's own storage: b must outlive the write and must not be resized before
// it. The cast is there because iovec has no const form.
iovec piece(const Bytes& b)
{
    return iovec{const_cast<uint8_t*>(b.data()), b.size()};
}

// The descriptors of this process that refer to the recording file.
int descriptorsOn(const std::string& path)
{
    // Compares the link target of each entry in /proc/self/fd with path. The kernel reports
    // resolved names, so path itself must contain no symbolic link. The entries "." and ".." are
    // directories, on which readlink() fails, and so they are not counted.
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        // readlink() adds no terminating zero; the zeroed array and the size less one provide it.
        char link[PATH_MAX] = {};
        const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(fd.c_str(), link, sizeof(link) - 1) > 0 && path == link) {
            ++n;
        }
    }
    ::closedir(dir);
    return n;
}

class MulticoreConsoleTest : public FrameworkTest {
protected:
    // Points MULTICORE_PATH at a directory below the test's own root and creates the folder but
    // not the file M. Whether that file exists is up to the test, since the recorder behaves
    // differently without it.
    MulticoreConsoleTest()
        : mMulticore(mRoot.path() + "/mc"),
          mFile(mMulticore + "/navi/M"),
          mHeader(pattern(40, 1)),
          mEvent(pattern(16, 100))
    {
        ::setenv("MULTICORE_PATH", mMulticore.c_str(), 1);
        testsupport::makeDirs(mMulticore + "/navi");
    }

    // Replaces whatever the file held. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void createFile(const std::string& content = std::string()) const
    {
        const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }

    Bytes fileBytes() const
    {
        const std::string text = testsupport::readFile(mFile);
        return Bytes(text.begin(), text.end());
    }

    // Puts the program name in front and passes pointers into mArgs, so mArgs must stay unchanged
    // afterwards. Call it at most once per test: mArgv is only appended to, and a second call
    // would keep pointers to the replaced strings.
    void setOptions(std::vector<std::string> args)
    {
        mArgs = std::move(args);
        mArgs.insert(mArgs.begin(), "radiomux");
        for (std::string& arg : mArgs) {
            mArgv.push_back(arg.data());
        }
        // The closing null is not part of the count passed below, as with main()'s argv.
        mArgv.push_back(nullptr);
        VQCommandLineOptions::setStartupArguments(static_cast<int>(mArgs.size()), mArgv.data());
    }

    // In mode, "i" selects received messages, "o" sent ones and "p" adds the payload. The answer
    // text is checked because a refused filter would make the tests that expect no record pass for
    // the wrong reason.
    static void filter(const char* mode)
    {
        ASSERT_STREQ(VQDebug::remoteAddXRBFilter(kInterface, "*", mode).c_str(), "Filter added");
    }

    // A message sent in one fragment, as the XRB stream reports it.
    void sendOneFragment(const Bytes* payload = nullptr)
    {
        CMulticoreConsole record;
        record.open(kInterface, 3, 1, 0x80000002, false);
        // getMode() is asked after open(), which is what matches the interface and direction
        // against the filters.
        const bool withPayload = (record.getMode() & VQDebug::eModePayload) != 0 && payload != nullptr;
        // Without a payload the third element is an empty filler, and the count of 2 below keeps
        // it out of the record.
        const iovec pieces[] = {piece(mHeader), piece(mEvent), withPayload ? piece(*payload) : iovec{}};
        record.writev(pieces, withPayload ? 3 : 2, true);
    }

    // Counts the log lines about a failed open of this test's file, which also shows whether an
    // open was tried when the file is missing.
    size_t errorLines() const { return mSlog.linesWith("XRB Trace: Error opening " + mFile).size(); }

    // Must stay declared before mFile: members are initialised in declaration order, and mFile is
    // built from this one.
    std::string mMulticore;
    std::string mFile;
    Bytes mHeader;
    Bytes mEvent;
    std::vector<std::string> mArgs;
    std::vector<char*> mArgv;
};

// ---- record bytes ----------------------------------------------------------------

struct SentCase {
    const char* mode;
    bool incoming;
    bool payloadRecorded;
    // Sum of 0x001 for received or 0x002 for sent, 0x004 for payload, 0x100 for the last record of
    // a message and 0x200 for a record with a descriptor, which the first one has. A sent message
    // with payload in one record gives 0x200 + 0x100 + 4 + 2 = 0x306.
    uint32_t flags;
};

std::ostream& operator<<(std::ostream& out, const SentCase& c)
{
    return out << c.mode << (c.incoming ? " in" : " out");
}

class SingleFragmentTest : public MulticoreConsoleTest, public ::testing::WithParamInterface<SentCase> {};

TEST_P(SingleFragmentTest, GivesOneRecord)
{
    createFile();
    filter(GetParam().mode);
    const Bytes payload = pattern(300, 50);
    CMulticoreConsole record;
    record.open(kInterface, 3, 1, 0x80000002, GetParam().incoming);
    const iovec pieces[] = {piece(mHeader), piece(mEvent), piece(payload)};
    // The caller, not the recorder, leaves out the payload piece; the final true marks the message
    // as complete.
    record.writev(pieces, GetParam().payloadRecorded ? 3 : 2, true);

    const std::vector<Record> records = parseRecords(fileBytes());
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.flags, GetParam().flags);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.tid, static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(r.packet, 1u);
    EXPECT_TRUE(r.hasDescriptor);
    EXPECT_EQ(r.major, 3u);
    EXPECT_EQ(r.minor, 1u);
    EXPECT_EQ(r.name, kInterface);
    EXPECT_EQ(r.bytes, GetParam().payloadRecorded ? join({&mHeader, &mEvent, &payload}) : join({&mHeader, &mEvent}));
    // Unsigned subtraction keeps the difference small even if the clock value wraps in between,
    // while a record time later than now becomes a huge number and fails.
    EXPECT_LE(static_cast<uint32_t>(CMulticoreConsole::getCurrentTime()) - r.time, 60000u);
}

// The "io" and "iop" rows show that a record carries only the direction it really had, not both
// bits of the filter: "iop" on a sent message gives 0x306, not 0x307.
INSTANTIATE_TEST_SUITE_P(Modes, SingleFragmentTest,
                         ::testing::Values(SentCase{"o", false, false, 0x302}, SentCase{"op", false, true, 0x306},
                                           SentCase{"io", false, false, 0x302}, SentCase{"iop", false, true, 0x306},
                                           SentCase{"io", true, false, 0x301}, SentCase{"ip", true, true, 0x305}));

TEST_F(MulticoreConsoleTest, DirectionNotSelectedRecordsNothing)
{
    createFile();
    filter("ip");
    CMulticoreConsole record;
    record.open(kInterface, 3, 1, 1, false);
    // The filter asks for received messages with payload, and this one is sent. The mode is then 0
    // as a whole; the payload bit does not remain on its own.
    EXPECT_EQ(record.getMode(), 0u);
    const iovec pieces[] = {piece(mHeader), piece(mEvent)};
    record.writev(pieces, 2, true);
    EXPECT_TRUE(fileBytes().empty());
}

TEST_F(MulticoreConsoleTest, WithoutFiltersTheFileIsNeverTouched)
{
    sendOneFragment();
    // The file does not exist here, so an attempt to open it would have left an error line.
    EXPECT_EQ(errorLines(), 0u);
    CMulticoreConsole unnamed;
    unnamed.open(nullptr, 1, 0, 1, false);
    EXPECT_EQ(unnamed.getMode(), 0u);
}

TEST_F(MulticoreConsoleTest, ReceivedPayloadInThreeRecordsOfOnePacket)
{
    createFile();
    filter("ip");
    sendOneFragment(); // sent: not selected, takes no packet number
    const Bytes payload = pattern(5000, 9);
    // Splits the 5000 bytes into 4040 for the middle record and 960 for the last one, which also
    // carries a 40-byte continuation header.
    const Bytes first(payload.begin(), payload.begin() + 4040);
    const Bytes chunk(payload.begin() + 4040, payload.end());
    const Bytes continuation = pattern(40, 77);

    CMulticoreConsole record;
    record.open(kInterface, 2, 0, 0x80000005, true);
    // 5 is received (1) plus payload (4).
    ASSERT_EQ(record.getMode(), 5u);
    const iovec head[] = {piece(mHeader), piece(mEvent)};
    record.writev(head, 2, false);
    record.write(first.data(), static_cast<unsigned int>(first.size()), false);
    const iovec last[] = {piece(continuation), piece(chunk)};
    record.writev(last, 2, true);

    const std::vector<Record> records = parseRecords(fileBytes());
    ASSERT_EQ(records.size(), 3u);
    // Only the first record has 0x200 and only the last has 0x100; the middle one is left with the
    // mode bits, 5. A reader joins the three by their common packet number.
    EXPECT_EQ(records[0].flags, 0x205u);
    EXPECT_EQ(records[1].flags, 0x005u);
    EXPECT_EQ(records[2].flags, 0x105u);
    EXPECT_EQ(records[0].bytes, join({&mHeader, &mEvent}));
    EXPECT_EQ(records[1].bytes, first);
    EXPECT_EQ(records[2].bytes, join({&continuation, &chunk}));
    EXPECT_FALSE(records[1].hasDescriptor);
    EXPECT_FALSE(records[2].hasDescriptor);
    for (const Record& r : records) {
        EXPECT_EQ(r.packet, 1u);
    }
}

// The number is counted across recorder objects: sendOneFragment() builds a new one for each call,
// and the second still gets 2.
TEST_F(MulticoreConsoleTest, EachMessageGetsTheNextPacketNumber)
{
    createFile();
    filter("o");
    sendOneFragment();
    sendOneFragment();
    const std::vector<Record> records = parseRecords(fileBytes());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].packet, 1u);
    EXPECT_EQ(records[1].packet, 2u);
}

TEST_F(MulticoreConsoleTest, DefaultPathLiesBelowThePlatformRoot)
{
    ::unsetenv("MULTICORE_PATH");
    const std::string dir = mRoot.path() + "/vqsystem/multicore/navi";
    testsupport::makeDirs(dir);
    // The recorder does not create its file, so it has to exist at the default place before the
    // message is sent.
    close(::open((dir + "/M").c_str(), O_WRONLY | O_CREAT, 0600));
    filter("o");
    sendOneFragment();
    const std::string text = testsupport::readFile(dir + "/M");
    EXPECT_EQ(parseRecords(Bytes(text.begin(), text.end())).size(), 1u);
}

// ---- opening the file ----------------------------------------------------------------

TEST_F(MulticoreConsoleTest, MissingFileIsNotCreatedAndLoggedOnce)
{
    filter("o");
    sendOneFragment();
    sendOneFragment();
    struct stat st;
    EXPECT_EQ(::stat(mFile.c_str(), &st), -1);
    // Both messages fail to find the file, but only the first failure is logged.
    EXPECT_EQ(errorLines(), 1u);
    EXPECT_EQ(mSlog.linesWith("XRB Trace: Error opening")[0].severity, 4);

    // Once it exists, the next message finds it.
    createFile();
    sendOneFragment();
    // There is no cache without the options, so the two earlier messages are lost and only the
    // third is in the file.
    EXPECT_EQ(parseRecords(fileBytes()).size(), 1u);
}

TEST_F(MulticoreConsoleTest, RecordsAreAppended)
{
    createFile("kept");
    filter("o");
    sendOneFragment();
    const Bytes bytes = fileBytes();
    // Guards the iterator arithmetic below, which skips the 4 bytes of "kept" before parsing.
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "kept");
    EXPECT_EQ(parseRecords(Bytes(bytes.begin() + 4, bytes.end())).size(), 1u);
}

// The target exists and could be written, so a followed link would leave a record in it. The
// refusal is logged like any other failed open.
TEST_F(MulticoreConsoleTest, SymbolicLinkIsNotFollowed)
{
    const std::string target = mRoot.path() + "/target";
    close(::open(target.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::symlink(target.c_str(), mFile.c_str()), 0);
    filter("o");
    sendOneFragment();
    EXPECT_TRUE(testsupport::readFile(target).empty());
    EXPECT_EQ(errorLines(), 1u);
}

// A FIFO without a reader cannot hold up the sending thread.
TEST_F(MulticoreConsoleTest, FifoWithoutReaderDoesNotBlock)
{
    ASSERT_EQ(::mkfifo(mFile.c_str(), 0600), 0);
    filter("o");
    // Shared with the thread, because the detached thread may still use the event after a failed
    // wait has ended the test.
    auto done = std::make_shared<testsupport::Event>();
    std::thread([this, done] {
        sendOneFragment();
        done->set();
    }).detach();
    ASSERT_TRUE(done->wait());
    EXPECT_EQ(errorLines(), 1u);
}

// Descriptor 0 is a descriptor like any other, not "never opened".
TEST_F(MulticoreConsoleTest, FileOpenedAsDescriptorZeroStaysInUse)
{
    createFile();
    filter("o");
    ::close(0);
    // open() returns the lowest free number, so with 0 just closed the recording file gets
    // descriptor 0.
    sendOneFragment();
    char link[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/fd/0", link, sizeof(link) - 1), 0);
    EXPECT_EQ(std::string(link), mFile);
    sendOneFragment();
    EXPECT_EQ(parseRecords(fileBytes()).size(), 2u);
    // One descriptor after two messages: the second reused the first one's instead of opening the
    // file again.
    EXPECT_EQ(descriptorsOn(mFile), 1);
}

// A record the file takes only in part is not continued by the next one: the
// file is closed, and opened again for the next message.
TEST_F(MulticoreConsoleTest, ShortWriteClosesTheFile)
{
    ASSERT_EQ(::mkfifo(mFile.c_str(), 0600), 0);
    // The reading end has to be open first, since a non-blocking open for writing fails on a FIFO
    // that nobody reads.
    const int reader = ::open(mFile.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    // The kernel may round the requested size up, so the real capacity is asked for and the
    // payload is sized from it. With 4096 the payload is 5096 bytes, which cannot fit whole.
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    filter("op");
    const Bytes payload = pattern(static_cast<size_t>(capacity) + 1000, 3);
    sendOneFragment(&payload);
    EXPECT_EQ(descriptorsOn(mFile), 1); // only the reader is left

    Bytes received(static_cast<size_t>(capacity) + 2000);
    // Empties the FIFO of the cut record, so that the next read starts at the first byte of the
    // following one.
    EXPECT_EQ(::read(reader, received.data(), received.size()), capacity);
    sendOneFragment();
    EXPECT_EQ(descriptorsOn(mFile), 2);
    const ssize_t n = ::read(reader, received.data(), received.size());
    ASSERT_GT(n, 0);
    const std::vector<Record> records = parseRecords(Bytes(received.begin(), received.begin() + n));
    ASSERT_EQ(records.size(), 1u);
    // The cut record had already used number 1.
    EXPECT_EQ(records[0].packet, 2u);
    ::close(reader);
}

// ---- the cache ------------------------------------------------------------------------

TEST_F(MulticoreConsoleTest, CacheKeepsRecordsUntilTheFileAppears)
{
    setOptions({"--mmulticcachesize", "10", "--trccachesize", "1"});
    filter("o");
    for (int i = 0; i < 12; ++i) {
        sendOneFragment();
    }
    EXPECT_EQ(mSlog.linesWith("Option Value MultiCache 10 TraceCache 1").size(), 1u);
    createFile();
    sendOneFragment();
    const std::vector<Record> records = parseRecords(fileBytes());
    // Of the 12 messages sent without a file, 10 fit the cache. The 13th finds the file, and the
    // cached records are written ahead of it, giving 11. Its number is 11, not 13: messages turned
    // away by a full cache take no packet number.
    ASSERT_EQ(records.size(), 11u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].packet, i + 1);
        EXPECT_EQ(records[i].flags, 0x302u);
        EXPECT_EQ(records[i].name, kInterface);
    }
}

struct CacheCase {
    std::vector<std::string> options;
    // How many of the four messages sent before the file exists survive; the fifth, sent
    // afterwards, is the + 1 in the test.
    size_t kept;
    const char* logLine; // null: none
};

std::ostream& operator<<(std::ostream& out, const CacheCase& c)
{
    for (const std::string& option : c.options) {
        out << option << ' ';
    }
    return out;
}

class CacheOptionTest : public MulticoreConsoleTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheOptionTest, GivesTheCacheSize)
{
    setOptions(GetParam().options);
    filter("o");
    for (int i = 0; i < 4; ++i) {
        sendOneFragment();
    }
    createFile();
    sendOneFragment();
    EXPECT_EQ(parseRecords(fileBytes()).size(), GetParam().kept + 1);
    const auto lines = mSlog.linesWith("Option Value MultiCache");
    if (GetParam().logLine == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].text.find(GetParam().logLine), std::string::npos);
        EXPECT_EQ(lines[0].severity, 4);
    }
}

// 20000 is the largest size accepted, and 20001 turns the cache off rather than being cut down to
// the limit. The 20000 row keeps 4 only because no more are sent. A second option of 0 also turns
// it off, and without that option there is neither a cache nor a log line.
INSTANTIATE_TEST_SUITE_P(
    Options, CacheOptionTest,
    ::testing::Values(
        CacheCase{{"--mmulticcachesize=2", "--trccachesize=1"}, 2, "Option Value MultiCache 2 TraceCache 1"},
        CacheCase{{"--mmulticcachesize=20000", "--trccachesize=5"}, 4, "Option Value MultiCache 20000 TraceCache 5"},
        CacheCase{{"--mmulticcachesize=20001", "--trccachesize=1"}, 0, "Option Value MultiCache 0 TraceCache 1"},
        CacheCase{{"--mmulticcachesize=10", "--trccachesize=0"}, 0, "Option Value MultiCache 0 TraceCache 0"},
        CacheCase{{"--mmulticcachesize=10"}, 0, nullptr}, CacheCase{{}, 0, nullptr}));

// A record whose piece could not be copied would carry a byte count its bytes
// do not match; it is dropped whole and the records around it stay readable.
TEST_F(MulticoreConsoleTest, RecordThatCannotBeCopiedIsDropped)
{
    setOptions({"--mmulticcachesize=10", "--trccachesize=1"});
    filter("o");
    sendOneFragment();
    {
        CMulticoreConsole record;
        record.open(kInterface, 3, 1, 1, false);
        // More bytes than any block can hold: the copy fails before anything is read.
        const iovec pieces[] = {piece(mHeader), iovec{mEvent.data(), (size_t(1) << 32) + 16}};
        // Cut to 32 bits the length would read 16, mEvent's real size, so a check on a narrowed
        // value would not notice it.
        record.writev(pieces, 2, true);
    }
    sendOneFragment();
    createFile();
    const std::vector<Record> records = parseRecords(fileBytes());
    // Opening the file happens with the next message; flush it with one.
    sendOneFragment();
    const std::vector<Record> all = parseRecords(fileBytes());
    ASSERT_EQ(all.size(), 3u);
    // The dropped record had already taken number 2, which leaves a gap, unlike messages turned
    // away by a full cache.
    EXPECT_EQ(all[0].packet, 1u);
    EXPECT_EQ(all[1].packet, 3u);
    EXPECT_EQ(all[2].packet, 4u);
    EXPECT_TRUE(records.empty());
}

// A piece list that would not fit on the stack is dropped, not overflowed.
TEST_F(MulticoreConsoleTest, PartTooLargeForTheStackIsDropped)
{
    createFile();
    filter("o");
    CMulticoreConsole record;
    record.open(kInterface, 3, 1, 1, false);
    const iovec one = piece(mHeader);
    // Only one iovec exists behind the pointer, so the call must be refused by its count before
    // the list is walked. At 16 bytes per iovec, 1 << 28 of them would need 4 GiB.
    record.writev(&one, 1 << 28, true);
    EXPECT_TRUE(fileBytes().empty());
}

} // namespace
