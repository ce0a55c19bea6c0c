// The XRB message recorder over a real connection: a request between a client
// and a server of one process is written to the multicore console file exactly
// as the trace filters select it, and not at all when no filter does.
#include "tests/xrb/XRBTestPeers.h"

#include "framework/trace/CMulticoreConsole.h"
#include "framework/trace/VQDebug.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/TempPlatformRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace xrbtest;

struct Record {
    uint32_t flags = 0;
    uint32_t packet = 0;
    std::string name; // first records only
    int major = -1;
    int minor = -1;
    std::vector<unsigned char> bytes;
};

// Splits the file into records; false when a record runs past the end.
bool parseRecords(const std::string& file, std::vector<Record>& records)
{
    size_t at = 0;
    while (at < file.size()) {
        CMulticoreConsole::SRecordHeader header;
        if (file.size() - at < sizeof(header)) {
            return false;
        }
        std::memcpy(&header, file.data() + at, sizeof(header));
        at += sizeof(header);
        if (std::memcmp(header.mMagic, "XRB", 3) != 0 || header.mVersion != 4 ||
            header.mProcessId != static_cast<uint32_t>(getpid())) {
            return false;
        }
        Record r;
        r.flags = header.mFlags;
        r.packet = header.mPacketNumber;
        if ((header.mFlags & CMulticoreConsole::kFlagFirst) != 0) {
            CMulticoreConsole::SDescriptor d;
            if (file.size() - at < sizeof(d)) {
                return false;
            }
            std::memcpy(&d, file.data() + at, sizeof(d));
            at += sizeof(d);
            if (d.mNameLength == 0 || file.size() - at < d.mNameLength) {
                return false;
            }
            r.name.assign(file.data() + at, d.mNameLength - 1);
            at += d.mNameLength;
            r.major = d.mMajor;
            r.minor = d.mMinor;
        }
        if (file.size() - at < header.mByteCount) {
            return false;
        }
        r.bytes.assign(file.data() + at, file.data() + at + header.mByteCount);
        at += header.mByteCount;
        records.push_back(r);
    }
    return true;
}

struct RecordCase {
    const char* key; // nullptr: no filter at all
    const char* mode;
    std::vector<uint32_t> flags; // of the records, in file order
    std::vector<size_t> lengths; // their byte counts
};

std::ostream& operator<<(std::ostream& out, const RecordCase& c)
{
    return out << (c.key != nullptr ? c.key : "(none)") << " " << c.mode;
}

const unsigned int kPayload = 8;
const size_t kHead = sizeof(XRB::MessageHeader) + sizeof(XRB::EventInfo);

class XRBMessageRecorder : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBroker.startInTempRoot(testsupport::brokerExecutable()));
        mDir = testsupport::makeTempDir("xrbrecord");
        testsupport::makeDirs(mDir + "/navi");
        mFile = mDir + "/navi/M";
        const int fd = ::open(mFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_NE(-1, fd);
        ::close(fd);
        ASSERT_EQ(0, setenv("MULTICORE_PATH", mDir.c_str(), 1));
    }
    void TearDown() override { testsupport::removeTree(mDir); }

    testsupport::BrokerProcess mBroker;
    std::string mDir;
    std::string mFile;
};

TEST_P(XRBMessageRecorder, RecordsTheRequestAsTheFiltersSelect)
{
    const RecordCase& c = GetParam();
    if (c.key != nullptr) {
        ASSERT_STREQ("Filter added", VQDebug::remoteAddXRBFilter(c.key, "REQ", c.mode).c_str());
    }
    EchoLink link;
    ASSERT_TRUE(link.up());
    std::vector<unsigned char> payload(kPayload);
    for (unsigned int i = 0; i < kPayload; ++i) {
        payload[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // The response follows the request's records on both sides.
    const int seq = link.echoOnce(payload);
    ASSERT_GT(seq, 0);
    link.rc.stop();

    std::vector<Record> all;
    ASSERT_TRUE(parseRecords(testsupport::readFile(mFile), all));
    if (c.flags.empty()) {
        EXPECT_TRUE(all.empty());
        return;
    }
    // The echo request's records. A received connect request is recorded as
    // well: its event info carries no update id, so the class filter takes
    // whatever stands in that place.
    uint32_t packet = 0;
    for (const Record& r : all) {
        XRB::MessageHeader header;
        XRB::EventInfo info;
        if ((r.flags & CMulticoreConsole::kFlagFirst) != 0 && r.bytes.size() >= kHead) {
            std::memcpy(&header, r.bytes.data(), sizeof(header));
            std::memcpy(&info, r.bytes.data() + sizeof(header), sizeof(info));
            if (header.command == XRB::DataRequest && info.updateId == kEcho) {
                EXPECT_EQ(0u, packet) << "the request is recorded once";
                packet = r.packet;
                EXPECT_EQ(static_cast<unsigned int>(seq), info.sequence);
                EXPECT_EQ(XRB::EVENT_INFO_SIZE + kPayload, header.bodyLength);
                EXPECT_EQ("test.Echo", r.name);
                EXPECT_EQ(1, r.major);
                EXPECT_EQ(0, r.minor);
            }
        }
    }
    std::vector<Record> records;
    for (const Record& r : all) {
        if (r.packet == packet) {
            records.push_back(r);
        }
    }
    ASSERT_EQ(c.flags.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.flags[i], records[i].flags);
        ASSERT_EQ(c.lengths[i], records[i].bytes.size());
        // The payload travels in the first record with "p" on send, in a part of its own on receive.
        const std::vector<unsigned char>& bytes = records[i].bytes;
        if (bytes.size() == kHead + kPayload || bytes.size() == kPayload) {
            EXPECT_EQ(payload, std::vector<unsigned char>(bytes.end() - kPayload, bytes.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, XRBMessageRecorder,
                         ::testing::Values(
                             // Sent: one record of header and event info, first and last.
                             RecordCase{"test.Echo", "o", {0x302}, {kHead}},
                             RecordCase{"test.Echo", "op", {0x306}, {kHead + kPayload}},
                             // Received: the payload is a part of its own.
                             RecordCase{"test.Echo", "i", {0x301}, {kHead}},
                             RecordCase{"test.Echo", "ip", {0x205, 0x105}, {kHead, kPayload}},
                             RecordCase{"test.*", "o", {0x302}, {kHead}},
                             // Nothing selects the message: the file stays empty.
                             RecordCase{"other.Service", "iop", {}, {}}, RecordCase{nullptr, "", {}, {}}));

} // namespace
