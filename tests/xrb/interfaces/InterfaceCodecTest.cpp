// Wire forms of the interface value types: byte-exact encodings, decoding of
// the same bytes back to equal values, and the list and string rules.
#include "tests/support/VectorOf.h"
#include "tests/support/XRBTestStreams.h"
#include "xrb/interfaces/TKPDabTunerControl.h"
#include "xrb/interfaces/TKPTunerAnnouncement.h"
#include "xrb/interfaces/TKPTunerAudioControl.h"
#include "xrb/interfaces/TKPTunerFollowingMaster.h"
#include "xrb/interfaces/TKPTunerFollowingSlave.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

using testsupport::Bytes;
using testsupport::encode;
using testsupport::listOf;
using testsupport::PayloadIStream;

// Buffers compare by their bytes here; the framework's buffer has no equality.
static bool operator==(const CVQBuffer& a, const CVQBuffer& b)
{
    // Two empty buffers are equal without a look at their data pointers, which memcmp must not
    // receive as null. The operator stands in the global namespace because the tuple comparison in
    // wireCase finds it by argument-dependent lookup, which searches the namespace of CVQBuffer.
    return a.getSize() == b.getSize() && (a.getSize() == 0 || std::memcmp(a.getData(), b.getData(), a.getSize()) == 0);
}

namespace {

// One row of the wire table. The two functions hide the value types, so that rows of different
// types and numbers of values fit into one vector. The name also becomes part of the test's name
// and has to be unique and made of letters, digits or underscores.
struct WireCase {
    std::string name;
    Bytes expected;
    std::function<Bytes()> encoded;
    // Decodes expected into fresh values: true when they equal the originals
    // and the whole payload was used.
    std::function<bool(const Bytes&)> decodesBack;
};

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds a row from the expected bytes and the values in wire order. The value types must be
// default constructible, copyable and comparable with ==.
template <class... A>
WireCase wireCase(const std::string& name, Bytes expected, const A&... values)
{
    WireCase c;
    c.name = name;
    c.expected = std::move(expected);
    // Captures copies, because the functions run long after the locals of wireCases are gone.
    c.encoded = [=] { return encode(values...); };
    c.decodesBack = [=](const Bytes& bytes) {
        PayloadIStream s(bytes);
        // The tuple value-initialises its members, so plain numbers start at 0 and not at
        // leftovers that might happen to match.
        std::tuple<A...> fresh;
        const bool clean = std::apply([&s](auto&... v) { return XRBCodec::readAll(s, v...); }, fresh);
        // The end check catches a reader that stops early and still gets equal values, for
        // instance by skipping a trailing field that is zero.
        return clean && s.atEnd() && fresh == std::make_tuple(values...);
    };
    return c;
}

// Builds the rows. The values are chosen so that neighbouring fields differ where possible, which
// makes a swapped pair or a wrong width visible in the bytes.
std::vector<WireCase> wireCases()
{
    using namespace TKPDabTunerControl;
    namespace Station = TKPTunerStation;
    namespace Ann = TKPTunerAnnouncement;
    namespace Slave = TKPTunerFollowingSlave;
    namespace Master = TKPTunerFollowingMaster;

    Station::Metadata m1;
    m1.type = 4;
    m1.str = "ab";
    Station::Metadata m2;
    m2.type = 1;
    m2.str = "c";

    VersionNumber v1;
    v1.majorVersion = 1;
    v1.minorVersion = 2;
    v1.patchVersion = 3;
    VersionNumber v2;
    // Two different bytes show the order: 0x0102 is written as 02 01.
    v2.majorVersion = 0x0102;
    v2.minorVersion = 0;
    v2.patchVersion = 0xFFFF;

    // The year 2024 is 0x07E8, written E8 07. The second sits at offset 6, so one zero byte
    // follows it to bring the 4-byte fraction to offset 8. The offset of -2 takes a single byte,
    // FE, and nothing is padded after it.
    DateAndTime dt;
    dt.date.year = 2024;
    dt.date.month = 5;
    dt.date.day = 17;
    dt.time.hour = 13;
    dt.time.minute = 45;
    dt.time.second = 9;
    dt.time.fraction = 0x01020304;
    dt.localTimeOffset = -2;

    // A single flag is set, so its place shows: the 1 stands at offset 8, with zeros around it for
    // the fields left at their defaults.
    ModuleError me;
    me.moduleId = 9;
    me.spiCommunicationFailed = true;

    Ann::Filter filter;
    filter.source.deviceType = 1;
    filter.source.frequency = 2;
    filter.type = static_cast<Ann::AnnouncementType>(3);
    filter.enable = true;
    filter.priority = 7;

    Slave::Station slaveStation;
    slaveStation.sel.deviceType = 0xFF;
    slaveStation.sel.frequency = 87500;
    slaveStation.sel.id = listOf<unsigned int>({7});
    slaveStation.quality = static_cast<Slave::AudioQuality>(2);
    slaveStation.signalQuality = 5;
    slaveStation.followingAllowed = true;
    slaveStation.followingForced = true;

    // The label "5A" is written with length 3, counting its terminator, and ends at offset 18. One
    // zero byte then brings the next frequency to offset 20. The second label is empty and is just
    // a zero length, without a terminator.
    FrequencyElement f1;
    f1.frequency = 174928;
    f1.label = "5A";
    FrequencyElement f2;
    f2.frequency = 175000;

    // Lists of different length in the two selectors: the first writes its count 3 and three ids,
    // the second only a count of 0, so the shorts after them start at offset 36.
    Master::CorrelationData cd;
    cd.sel1.deviceType = 0x3F00;
    cd.sel1.frequency = 1;
    cd.sel1.id = listOf<unsigned int>({10, 11, 12});
    cd.sel2.deviceType = 0xFF;
    cd.delay = -1;
    cd.reliability = 2;
    cd.volumeAdaption = 3;

    Ber ber;
    ber.ber = 1.0f;
    ber.viterbi = true;

    CVQBuffer debugData;
    const unsigned char raw[] = {0xAA, 0xBB, 0xCC};
    debugData.copyTo(raw, sizeof raw, 0);

    // Numbers are little-endian and start at a multiple of their own size, counted from the start
    // of the payload, with zero bytes filling the gap. In MetadataList the first type is the
    // single byte at 4, its string length waits until 8 and the text ends at 14; the second type
    // follows at once at 15 and its length at 16 needs no gap. A bool takes four bytes. Lists and
    // buffers start with a 4-byte count, and the bytes of a buffer follow without a terminator.
    return {
        wireCase("MetadataList", {2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 1, 2, 0, 0, 0, 'c', 0},
                 listOf({m1, m2})),
        wireCase("TwoVersionNumbers", {2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 2, 1, 0, 0, 0xFF, 0xFF}, listOf({v1, v2})),
        wireCase("DateAndTime", {0xE8, 0x07, 5, 17, 13, 45, 9, 0, 4, 3, 2, 1, 0xFE}, dt),
        wireCase("ModuleError", {9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, me),
        wireCase("SetSourceActivity", {2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}, Station::SourceActivity(2),
                 static_cast<unsigned char>(1), 7u),
        wireCase("FilterAndHandle",
                 {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}, filter, 9u),
        wireCase("SlaveStation", {0xFF, 0, 0, 0, 0xCC, 0x55, 0x01, 0, 1, 0, 0, 0, 7, 0, 0, 0,
                                  2,    0, 0, 0, 5,    0,    0,    0, 1, 0, 0, 0, 1, 0, 0, 0},
                 slaveStation),
        wireCase("InformationCorrelation", {0xFB, 0xFF, 0, 0, 1, 0, 0, 0}, static_cast<short>(-5), true),
        wireCase("SetFrequencyTable", {3, 0, 0,   0,   2, 0, 0,    0,    0x50, 0xAB, 0x02, 0, 3, 0,
                                       0, 0, '5', 'A', 0, 0, 0x98, 0xAB, 0x02, 0,    0,    0, 0, 0},
                 BandType(3), listOf({f1, f2})),
        wireCase("EmptyTableAndLabel", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, BandType(3), TVQVector<FrequencyElement>(),
                 CVQString()),
        wireCase("CorrelationData", {0x00, 0x3F, 0, 0,    1, 0, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0,    11,   0, 0, 0, 12,
                                     0,    0,    0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0xFF, 0xFF, 2, 0, 3, 0},
                 cd),
        wireCase("Ber", {0, 0, 0x80, 0x3F, 1, 0, 0, 0}, ber),
        wireCase("DebugEvent", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}, -1, 2, debugData),
        wireCase("EmptyDebugEvent", {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 1, 2, CVQBuffer()),
        wireCase("AudioSourceAndMute", {1, 0, 0, 0, 1, 0, 0, 0}, TKPTunerAudioControl::AudioSource(1), true),
    };
}

class WireFormTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireFormTest, EncodesExactlyAndDecodesBack)
{
    const WireCase& c = GetParam();
    EXPECT_EQ(c.encoded(), c.expected);
    EXPECT_TRUE(c.decodesBack(c.expected));
}

// Cuts the payload at each length from 0 to one byte less than full. Even a cut that removes only
// zero bytes, such as the upper part of a bool, has to fail instead of being read as if the zeros
// were there.
TEST_P(WireFormTest, EveryShorterPayloadFailsTheRead)
{
    const WireCase& c = GetParam();
    for (size_t n = 0; n < c.expected.size(); ++n) {
        const Bytes cut(c.expected.begin(), c.expected.begin() + static_cast<long>(n));
        EXPECT_FALSE(c.decodesBack(cut)) << "cut at " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, WireFormTest, ::testing::ValuesIn(wireCases()),
                         [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

TEST(InterfaceCodecTest, DecodingRulesOfScalars)
{
    // A negative time offset, a bool with any non-zero byte, a short read as signed.
    PayloadIStream s({0xE8, 0x07, 5, 17, 13, 45, 9, 0, 4, 3, 2, 1, 0xFE, 0, 0, 0, 0, 2, 0, 0, 0xFF, 0xFF});
    TKPDabTunerControl::DateAndTime dt;
    bool flag = false;
    short delay = 0;
    // The date ends with FE at offset 12, and three bytes are skipped to reach the bool at 16. Its
    // bytes are 00 02 00 00, so a reader that looked at the first byte alone would get false. The
    // short follows at 20.
    ASSERT_TRUE(XRBCodec::readAll(s, dt, flag, delay));
    EXPECT_EQ(dt.localTimeOffset, -2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(delay, -1);
}

// Entries of a string list lose the white space at both ends on their way through the codec, but
// keep what is inside them; a single string arrives unchanged. An entry of blanks becomes an empty
// string and still counts as an entry.
TEST(InterfaceCodecTest, OnlyStringListsAreTrimmed)
{
    const Bytes payload = encode(listOf<CVQString>({" \tBBC 1\r\n", "   ", "Radio  X"}), CVQString("  Name "));
    PayloadIStream s(payload);
    TVQVector<CVQString> names;
    CVQString single;
    ASSERT_TRUE(XRBCodec::readAll(s, names, single));
    ASSERT_EQ(names.getSize(), 3);
    EXPECT_STREQ(names.get(0)->c_str(), "BBC 1");
    EXPECT_STREQ(names.get(1)->c_str(), "");
    EXPECT_STREQ(names.get(2)->c_str(), "Radio  X");
    EXPECT_STREQ(single.c_str(), "  Name ");

    // The station's name list is a string list; an announcement's name is a single string.
    TKPTunerStation::Station station;
    station.name = listOf<CVQString>({" Jazz "});
    TKPTunerAnnouncement::Announcement announcement;
    announcement.name = " Traffic ";
    // Both values share one payload, so the second is read correctly only if the first consumed
    // exactly its own bytes.
    PayloadIStream both(encode(station, announcement));
    TKPTunerStation::Station stationBack;
    TKPTunerAnnouncement::Announcement announcementBack;
    ASSERT_TRUE(XRBCodec::readAll(both, stationBack, announcementBack));
    EXPECT_STREQ(stationBack.name.get(0)->c_str(), "Jazz");
    EXPECT_STREQ(announcementBack.name.c_str(), " Traffic ");
}

// Reading replaces the old elements. With 2 elements read into a list of 10 the capacity drops to
// 2, while 5 read into a list of 8 keep the storage there is.
TEST(InterfaceCodecTest, ListReaderReplacesAndGivesBackSpareCapacity)
{
    TVQVector<unsigned int> ten;
    for (unsigned int i = 0; i < 10; ++i) {
        ten.push_back(100 + i);
    }
    PayloadIStream two(encode(listOf<unsigned int>({1, 2})));
    TVQVector<unsigned int> list = ten;
    TKPTunerTypes::XRBReadUInt32s(two, list);
    EXPECT_EQ(list, listOf<unsigned int>({1, 2}));
    EXPECT_EQ(list.getCapacity(), 2);

    TVQVector<unsigned int> eight;
    for (unsigned int i = 0; i < 8; ++i) {
        eight.push_back(i);
    }
    // Taken before the read, so the test does not depend on how the vector grows.
    const int capacity = eight.getCapacity();
    PayloadIStream five(encode(listOf<unsigned int>({5, 4, 3, 2, 1})));
    TKPTunerTypes::XRBReadUInt32s(five, eight);
    EXPECT_EQ(eight, listOf<unsigned int>({5, 4, 3, 2, 1}));
    EXPECT_EQ(eight.getCapacity(), capacity);

    PayloadIStream none(encode(TVQVector<unsigned int>()));
    TKPTunerTypes::XRBReadUInt32s(none, eight);
    EXPECT_EQ(eight.getSize(), 0);
    // A count of zero is a valid list, not an error.
    EXPECT_EQ(none.getError(), 0);
}

// Counts that the rest of the payload cannot hold are refused before any
// allocation, with the stream's range error, and leave the list empty.
TEST(InterfaceCodecTest, ImpossibleCountsFailBeforeAllocating)
{
    struct CountCase {
        const char* name;
        Bytes payload;
    };
    // The counts are -1, 2147483647 and 3. The last one is followed by 8 bytes, room for only two
    // 4-byte elements.
    const CountCase cases[] = {
        {"negative", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"huge", {0xFF, 0xFF, 0xFF, 0x7F}},
        {"one more than the bytes", {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
    };
    for (const CountCase& c : cases) {
        PayloadIStream s(c.payload);
        // Starts filled, so that an empty list afterwards proves the reader cleared it.
        TVQVector<unsigned int> list = listOf<unsigned int>({9, 9, 9});
        TKPTunerTypes::XRBReadUInt32s(s, list);
        EXPECT_EQ(s.getError(), ERANGE) << c.name;
        EXPECT_EQ(list.getSize(), 0) << c.name;
    }

    // Element sizes count: 3 selectors need at least 36 bytes, 32 are there.
    Bytes selectors = {3, 0, 0, 0};
    // A selector takes at least 12 bytes: device type, frequency and the count of its ids. A check
    // of the count against the bytes alone would let 3 pass with 32 left.
    selectors.resize(4 + 32, 0);
    PayloadIStream s(selectors);
    TVQVector<TKPTunerFollowingSlave::StationSelector> list;
    TKPTunerFollowingSlave::XRBReadStationSelectors(s, list);
    EXPECT_EQ(s.getError(), ERANGE);
    EXPECT_EQ(list.getSize(), 0);

    // A buffer size beyond the payload.
    PayloadIStream b(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 2});
    int type = 0;
    int tuner = 0;
    CVQBuffer data;
    // Both numbers can be read; the size of 9 then meets only 2 remaining bytes, and the buffer
    // must stay empty instead of taking a part.
    EXPECT_FALSE(XRBCodec::readAll(b, type, tuner, data));
    EXPECT_EQ(data.getSize(), 0u);
}

TEST(InterfaceCodecTest, ReaderEnteredInErrorEmptiesTheList)
{
    PayloadIStream s(Bytes{1, 0});
    int first = 0;
    // Two bytes cannot fill an int, which leaves the stream in error before the list reader is
    // called.
    XRBCodec::read(s, first);
    ASSERT_EQ(s.getError(), ERANGE);
    TVQVector<unsigned int> list = listOf<unsigned int>({1, 2, 3});
    TKPTunerTypes::XRBReadUInt32s(s, list);
    // A caller that looks at the list before the error must not find the old elements.
    EXPECT_EQ(list.getSize(), 0);
}

TEST(InterfaceCodecTest, DefaultsAndEquality)
{
    EXPECT_TRUE(TKPTunerAnnouncement::Announcement().repeated);
    EXPECT_EQ(TKPTunerFollowingSlave::TunerValues().bandwidth, 10000);
    EXPECT_EQ(TKPTunerFollowingSlave::TunerValues().channelSeparation, 0);

    TKPTunerFollowingSlave::Station a;
    TKPTunerFollowingSlave::Station b;
    EXPECT_EQ(a, b);
    b.followingForced = true;
    EXPECT_NE(a, b);
    b = a;
    // The flag is equal again after the assignment, so only the id list inside the selector can
    // make the difference.
    b.sel.id.push_back(1);
    EXPECT_NE(a, b);

    TKPDabTunerControl::TunerState s1;
    TKPDabTunerControl::TunerState s2;
    s2.service.label = "x";
    EXPECT_NE(s1, s2);
    s1.service.label = "x";
    // By now both states hold equal labels, so the lists compare equal by content, and in the next
    // check only the length differs.
    EXPECT_EQ(listOf({s1}), listOf({s2}));
    EXPECT_NE(listOf({s1}), listOf({s1, s2}));
}

} // namespace
