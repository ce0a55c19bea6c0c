// JSON of the following-master, announcement and following-slave types: texts
// written byte for byte, texts read with the reader rules (true/false
// booleans, 16-bit correlation values, narrow slave values), and where each
// reader's message about an unknown key goes.
#include "app/json/JSONTKPTunerAnnouncement.h"
#include "app/json/JSONTKPTunerFollowingMaster.h"
#include "app/json/JSONTKPTunerFollowingSlave.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "tests/app/json/JSONTestSupport.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace jsontest;

namespace FM = TKPTunerFollowingMaster;
namespace AN = TKPTunerAnnouncement;
namespace FS = TKPTunerFollowingSlave;

namespace {

// The selector types of the three namespaces have the same field names but are separate types, so
// the wanted one is named explicitly at each call and the fields are filled at compile time
// without a common base.
template <class Selector>
Selector selector(unsigned int deviceType, unsigned int frequency, std::initializer_list<unsigned int> id)
{
    Selector s;
    s.deviceType = deviceType;
    s.frequency = frequency;
    s.id = numbers(id);
    return s;
}

// This is the written form of selector(0x3F00, 174928, {0xE1C2, 1}): the hexadecimal values come
// out in decimal, 0x3F00 as 16128 and 0xE1C2 as 57794. Text and values have to be changed
// together, in every helper that builds this selector.
const std::string kSelector = R"({"deviceType":16128,"frequency":174928,"id":[57794,1]})";

// Only the three signed values vary between the cases. The two selectors are fixed and differ in
// all their fields, so a mix-up of sel1 and sel2 shows, and the second has an empty id list to
// cover "id":[].
FM::CorrelationData correlation(short delay, short reliability, short volumeAdaption)
{
    FM::CorrelationData c;
    c.sel1 = selector<FM::StationSelector>(0x3F00, 174928, {0xE1C2, 1});
    c.sel2 = selector<FM::StationSelector>(0x100, 98500, {});
    c.delay = delay;
    c.reliability = reliability;
    c.volumeAdaption = volumeAdaption;
    return c;
}

// The counterpart of correlation(): the selectors are fixed here as well, and the caller passes
// the remaining members as finished JSON without the braces. The argument is placed after a comma,
// so it must not be empty.
std::string correlationText(const std::string& numbers)
{
    return R"({"sel1":)" + kSelector + R"(,"sel2":{"deviceType":256,"frequency":98500,"id":[]},)" + numbers + "}";
}

// The casts let a case use whole numbers such as 0xFFFFFFFF as device types, whether or not an
// enumerator has that value. The same helper serves the modes of the master and the slave
// namespace.
template <class Mode>
Mode mode(unsigned int master, unsigned int slave)
{
    Mode m;
    m.master = static_cast<TKPTunerTypes::DeviceType>(master);
    m.slave = static_cast<TKPTunerTypes::DeviceType>(slave);
    return m;
}

// Type 2 and state 1 are fixed, so every expected announcement text contains "type":2,"state":1.
// Only the name and the repeated flag are left to the caller.
AN::Announcement announcement(const char* name, bool repeated)
{
    AN::Announcement a;
    a.source = selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1});
    a.type = static_cast<AN::AnnouncementType>(2);
    a.state = static_cast<AN::AnnouncementState>(1);
    a.name = name;
    a.repeated = repeated;
    return a;
}

// Type 7 is fixed. The priority is an unsigned 16-bit value, and the cases use both of its ends, 0
// and 65535.
AN::Filter filter(unsigned short priority, bool enable)
{
    AN::Filter f;
    f.source = selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1});
    f.type = static_cast<AN::AnnouncementType>(7);
    f.enable = enable;
    f.priority = priority;
    return f;
}

// ------------------------------------------------------------------ writers

class FollowingTextsWritten : public ::testing::TestWithParam<WriteCase> {};

// The comparison is on the plain string, so the order of the members, the absence of blanks and
// the 0/1 form of booleans are all part of what is checked. An equivalent JSON text in another
// layout fails.
TEST_P(FollowingTextsWritten, ByteForByte)
{
    EXPECT_EQ(GetParam().expected, written(GetParam().write));
}

// The correlation values are written with their sign, up to both ends of the 16-bit range, 32767
// and -32768. A list puts commas between its elements and an empty one is "[]". An
// EngineeringParam is no object: it is written as the bare number.
INSTANTIATE_TEST_SUITE_P(
    FollowingMaster, FollowingTextsWritten,
    ::testing::Values(
        WriteCase{"Selector",
                  [](CJSONOStream& os) {
                      FM::toJSON(os, selector<FM::StationSelector>(0x3F00, 174928, {0xE1C2, 1}));
                  },
                  kSelector},
        WriteCase{"FollowingState",
                  [](CJSONOStream& os) {
                      FM::FollowingState st;
                      st.master = static_cast<TKPTunerTypes::DeviceType>(1);
                      st.slave = static_cast<TKPTunerTypes::DeviceType>(2);
                      FM::toJSON(os, st);
                  },
                  R"({"master":1,"slave":2})"},
        WriteCase{"FollowingModes",
                  [](CJSONOStream& os) {
                      // The second mode has zero in both fields and is still written in full, so
                      // no member is left out for being zero.
                      FM::toJSON(os, listOf<FM::FollowingMode>(
                                         {mode<FM::FollowingMode>(0x3F00, 0x100), mode<FM::FollowingMode>(0, 0)}));
                  },
                  R"([{"master":16128,"slave":256},{"master":0,"slave":0}])"},
        WriteCase{"NoFollowingModes", [](CJSONOStream& os) { FM::toJSON(os, TVQVector<FM::FollowingMode>()); }, "[]"},
        WriteCase{"CorrelationSigned", [](CJSONOStream& os) { FM::toJSON(os, correlation(-40, 32767, -32768)); },
                  correlationText(R"("delay":-40,"reliability":32767,"volumeAdaption":-32768)")},
        WriteCase{"CorrelationList",
                  [](CJSONOStream& os) { FM::toJSON(os, listOf<FM::CorrelationData>({correlation(1, 2, 3)})); },
                  "[" + correlationText(R"("delay":1,"reliability":2,"volumeAdaption":3)") + "]"},
        WriteCase{"EngineeringParam", [](CJSONOStream& os) { FM::toJSON(os, static_cast<FM::EngineeringParam>(12)); },
                  "12"}));

// Booleans are written as 1 and 0, not as true and false. In the name case the text ends with byte
// 2 followed by a backslash and an n: the byte becomes a blank, while the backslash is not
// doubled, so the result ends in a blank and \n. A slash in a name is written as \/.
INSTANTIATE_TEST_SUITE_P(
    Announcement, FollowingTextsWritten,
    ::testing::Values(
        WriteCase{"Selector",
                  [](CJSONOStream& os) {
                      AN::toJSON(os, selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1}));
                  },
                  kSelector},
        WriteCase{"TunerState",
                  [](CJSONOStream& os) {
                      AN::TunerState t;
                      t.sel = selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1});
                      // All 32 bits are set to show that the flags are written unsigned, as
                      // 4294967295 and not as -1.
                      t.flags = 0xFFFFFFFFu;
                      AN::toJSON(os, t);
                  },
                  R"({"sel":)" + kSelector + R"(,"flags":4294967295})"},
        WriteCase{"Station",
                  [](CJSONOStream& os) {
                      AN::Station st;
                      st.sel = selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1});
                      st.activeSource = true;
                      AN::toJSON(os, st);
                  },
                  R"({"sel":)" + kSelector + R"(,"activeSource":1})"},
        // The name goes through the tuner string writer: a quote gets its
        // backslash, a control byte becomes a space, an escape in the text stays.
        WriteCase{"AnnouncementName",
                  [](CJSONOStream& os) { AN::toJSON(os, announcement("Traffic \"A1\"\x02\\n", false)); },
                  R"({"source":)" + kSelector + R"(,"type":2,"state":1,"name":"Traffic \"A1\" \n","repeated":0})"},
        WriteCase{"Announcements",
                  [](CJSONOStream& os) {
                      AN::toJSON(os, listOf<AN::Announcement>({announcement("", true), announcement("/", true)}));
                  },
                  R"([{"source":)" + kSelector + R"(,"type":2,"state":1,"name":"","repeated":1},)" + R"({"source":)" +
                      kSelector + R"(,"type":2,"state":1,"name":"\/","repeated":1}])"},
        WriteCase{"FilterPriority65535", [](CJSONOStream& os) { AN::toJSON(os, filter(65535, true)); },
                  R"({"source":)" + kSelector + R"(,"type":7,"enable":1,"priority":65535})"},
        WriteCase{"Filters", [](CJSONOStream& os) { AN::toJSON(os, listOf<AN::Filter>({filter(0, false)})); },
                  R"([{"source":)" + kSelector + R"(,"type":7,"enable":0,"priority":0}])"},
        WriteCase{"NoFilters", [](CJSONOStream& os) { AN::toJSON(os, TVQVector<AN::Filter>()); }, "[]"}));

// The mode has its two device types the other way round than in the master cases, 0x100 as master
// and 0x3F00 as slave, giving 256 and 16128. A writer that swapped the two members would be
// noticed.
INSTANTIATE_TEST_SUITE_P(
    FollowingSlave, FollowingTextsWritten,
    ::testing::Values(WriteCase{"Selector",
                                [](CJSONOStream& os) {
                                    FS::toJSON(os, selector<FS::StationSelector>(0x3F00, 174928, {0xE1C2, 1}));
                                },
                                kSelector},
                      WriteCase{"FollowingMode",
                                [](CJSONOStream& os) { FS::toJSON(os, mode<FS::FollowingMode>(0x100, 0x3F00)); },
                                R"({"master":256,"slave":16128})"},
                      WriteCase{"OccupationPriority",
                                [](CJSONOStream& os) { FS::toJSON(os, static_cast<FS::OccupationPriority>(3)); },
                                "3"}));

// ------------------------------------------------------------------ readers

class FollowingTextsRead : public ::testing::TestWithParam<ReadCase> {};

// Each case gives a name, a text, the expected error position, the value the target has before
// reading, the value it must have afterwards, and the reader. The target is checked after a failed
// read too, because what was read before the error stays in it.
TEST_P(FollowingTextsRead, TargetAndErrorPosition)
{
    const ReadOutcome r = GetParam().readAndCheck(GetParam().text);
    // Positions count from 0 and -1 stands for a read without error. In {"master":true} the
    // refused token starts at 10, right behind the colon. An unknown key is also reported at its
    // value and not at the key: {"master":1} read as a selector fails at 10 as well.
    EXPECT_EQ(GetParam().errorAt, r.errorAt) << GetParam().text;
}

// fromJSON is overloaded, so its bare name cannot be handed on as a reader. The lambda picks the
// overload by its parameter type.
const auto readCorrelation = [](CJSONIStream& is, FM::CorrelationData& v) { FM::fromJSON(is, v); };

// A value outside the signed 16-bit range stops the read. With 40000 as delay, reliability has
// already become 5, delay keeps 1, and volumeAdaption keeps 3 although its member follows in the
// text. null sets a number to 0, whereas a key that is absent leaves the old value alone. Device
// types take the full unsigned range: 4294967295 is read, 4294967296 and -1 are refused and the
// earlier value stays.
INSTANTIATE_TEST_SUITE_P(
    FollowingMaster, FollowingTextsRead,
    ::testing::Values(
        readCase("CorrelationWrittenTextReadsBack",
                 correlationText(R"("delay":-40,"reliability":32767,"volumeAdaption":-32768)"), -1,
                 FM::CorrelationData(), correlation(-40, 32767, -32768), readCorrelation),
        readCase("CorrelationHexAndNull", R"({"delay":0x7FFF,"reliability":null})", -1, correlation(1, 2, 3),
                 correlation(32767, 0, 3), readCorrelation),
        // Beyond the signed 16-bit range: refused, never wrapped to -25536.
        readCase("CorrelationDelayBeyond16Bits", R"({"reliability":5,"delay":40000,"volumeAdaption":6})", 25,
                 correlation(1, 2, 3), correlation(1, 5, 3), readCorrelation),
        readCase("CorrelationBelow16Bits", R"({"volumeAdaption":-32769})", 18, correlation(1, 2, 3),
                 correlation(1, 2, 3), readCorrelation),
        readCase(
            "CorrelationSelectorsInAnyOrder", R"({"sel2":{"frequency":7},"sel1":{"id":[]}})", -1, correlation(1, 2, 3),
            [] {
                // The expected value starts from the old one because a nested selector is updated
                // in place: sel2 gets the new frequency and keeps its device type, and sel1 loses
                // only its ids.
                FM::CorrelationData c = correlation(1, 2, 3);
                c.sel2.frequency = 7;
                c.sel1.id = numbers({});
                return c;
            }(),
            readCorrelation),
        readCase(
            "CorrelationListEmptiedFirst", R"([{"delay":9}])", -1,
            listOf<FM::CorrelationData>({correlation(1, 2, 3), correlation(4, 5, 6)}),
            [] {
                // The expected element starts from a default object and not from correlation(1, 2,
                // 3): both old elements are removed before reading, so nothing of them may show up
                // in the new one.
                FM::CorrelationData c;
                c.delay = 9;
                return listOf<FM::CorrelationData>({c});
            }(),
            [](CJSONIStream& is, TVQVector<FM::CorrelationData>& v) { FM::fromJSON(is, v); }),
        readCase("FollowingMode", R"({"slave":256,"master":0x3F00})", -1, FM::FollowingMode(),
                 mode<FM::FollowingMode>(0x3F00, 256),
                 [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); }),
        readCase("FollowingModeBoolean", R"({"master":true})", 10, mode<FM::FollowingMode>(1, 2),
                 mode<FM::FollowingMode>(1, 2), [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); }),
        readCase("FollowingStateKeysAreNotSelectorKeys", R"({"master":1})", 10, FM::StationSelector(),
                 FM::StationSelector(), [](CJSONIStream& is, FM::StationSelector& v) { FM::fromJSON(is, v); }),
        // Device types and engineering parameters are whole unsigned words: -1 is refused,
        // never sent as 4294967295, while 4294967295 itself is read.
        readCase("FollowingModeMasterNegativeRefused", R"({"master":-1})", 10, mode<FM::FollowingMode>(1, 2),
                 mode<FM::FollowingMode>(1, 2), [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); }),
        readCase("FollowingModeWholeWords", R"({"master":4294967295,"slave":0xFFFFFFFF})", -1, FM::FollowingMode(),
                 mode<FM::FollowingMode>(0xFFFFFFFFu, 0xFFFFFFFFu),
                 [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); }),
        readCase("FollowingModeSlaveBeyond32Bits", R"({"slave":4294967296})", 9, mode<FM::FollowingMode>(1, 2),
                 mode<FM::FollowingMode>(1, 2), [](CJSONIStream& is, FM::FollowingMode& v) { FM::fromJSON(is, v); }),
        readCase("EngineeringParam", "4294967295", -1, FM::EngineeringParam{},
                 static_cast<FM::EngineeringParam>(0xFFFFFFFFu),
                 [](CJSONIStream& is, FM::EngineeringParam& v) { FM::fromJSON(is, v); }),
        readCase("EngineeringParamNegativeRefused", "-1", 0, static_cast<FM::EngineeringParam>(3),
                 static_cast<FM::EngineeringParam>(3),
                 [](CJSONIStream& is, FM::EngineeringParam& v) { FM::fromJSON(is, v); })));

// Serves the station cases below in the way readCorrelation serves the correlation cases.
const auto readSlaveStation = [](CJSONIStream& is, FS::Station& v) { FS::fromJSON(is, v); };

// The selector is the same in every station, with 0xD210 standing as 53776 in the full text. Cases
// whose text has no "sel" therefore also check that the selector in the target is left untouched.
FS::Station slaveStation(unsigned int quality, unsigned char signal, bool allowed, bool forced)
{
    FS::Station s;
    s.sel = selector<FS::StationSelector>(0x100, 98500, {0xD210});
    s.quality = static_cast<FS::AudioQuality>(quality);
    s.signalQuality = signal;
    s.followingAllowed = allowed;
    s.followingForced = forced;
    return s;
}

// The order of the arguments is separation, then bandwidth. A default TunerValues is not all zero:
// the case with the missing key expects a bandwidth of 10000 to remain.
FS::TunerValues tunerValues(unsigned short separation, unsigned short bandwidth)
{
    FS::TunerValues v;
    v.channelSeparation = separation;
    v.bandwidth = bandwidth;
    return v;
}

// These readers take true, false or null for a boolean and refuse 1, although the writers above
// put out 0 and 1. In the refused text followingForced is already true when the read stops at
// position 43. Narrow values are refused and not cut down: 256 as signalQuality leaves 9 in place.
// The comma between list entries may be missing, so [2 3] gives two ids, and the three old
// alternatives are replaced by the two read.
INSTANTIATE_TEST_SUITE_P(
    FollowingSlave, FollowingTextsRead,
    ::testing::Values(
        readCase("Station",
                 R"({"sel":{"deviceType":256,"frequency":98500,"id":[53776]},"quality":2,"signalQuality":255,)"
                 R"("followingAllowed":true,"followingForced":false})",
                 -1, FS::Station(), slaveStation(2, 255, true, false), readSlaveStation),
        readCase("BooleansMustBeTrueOrFalse", R"({"followingForced":true,"followingAllowed":1})", 43,
                 slaveStation(1, 1, false, false), slaveStation(1, 1, false, true), readSlaveStation),
        readCase("BooleanNullIsFalse", R"({"followingAllowed":null})", -1, slaveStation(1, 1, true, true),
                 slaveStation(1, 1, false, true), readSlaveStation),
        readCase("SignalQualityBeyondByte", R"({"signalQuality":256})", 17, slaveStation(1, 9, false, false),
                 slaveStation(1, 9, false, false), readSlaveStation),
        readCase("TunerValues", R"({"bandwidth":0xFFFF,"channelSeparation":100})", -1, FS::TunerValues(),
                 tunerValues(100, 65535), [](CJSONIStream& is, FS::TunerValues& v) { FS::fromJSON(is, v); }),
        readCase("TunerValuesMissingKeyKeepsDefault", R"({"channelSeparation":7})", -1, FS::TunerValues(),
                 tunerValues(7, 10000), [](CJSONIStream& is, FS::TunerValues& v) { FS::fromJSON(is, v); }),
        readCase("TunerValuesBeyond16Bits", R"({"bandwidth":65536})", 13, tunerValues(1, 2), tunerValues(1, 2),
                 [](CJSONIStream& is, FS::TunerValues& v) { FS::fromJSON(is, v); }),
        readCase("TunerValuesNegative", R"({"channelSeparation":-1})", 21, tunerValues(1, 2), tunerValues(1, 2),
                 [](CJSONIStream& is, FS::TunerValues& v) { FS::fromJSON(is, v); }),
        readCase("Alternatives", R"([{"frequency":1},{"deviceType":256,"id":[2 3]}])", -1,
                 listOf<FS::StationSelector>({FS::StationSelector(), FS::StationSelector(), FS::StationSelector()}),
                 listOf<FS::StationSelector>({selector<FS::StationSelector>(0, 1, {}),
                                              selector<FS::StationSelector>(256, 0, {2, 3})}),
                 [](CJSONIStream& is, TVQVector<FS::StationSelector>& v) { FS::fromJSON(is, v); }),
        readCase("NoAlternatives", " [ ] ", -1, listOf<FS::StationSelector>({FS::StationSelector()}),
                 TVQVector<FS::StationSelector>(),
                 [](CJSONIStream& is, TVQVector<FS::StationSelector>& v) { FS::fromJSON(is, v); })));

// Enumerations are read from a bare number, decimal or hexadecimal, so 0x1F gives 31. A quoted "1"
// is refused just behind its opening quote, and the old value 4 stays. The selector keeps the
// frequency 5 it read before it met the unknown key.
INSTANTIATE_TEST_SUITE_P(
    Announcement, FollowingTextsRead,
    ::testing::Values(readCase("Selector", kSelector, -1, AN::StationSelector(),
                               selector<AN::StationSelector>(0x3F00, 174928, {0xE1C2, 1}),
                               [](CJSONIStream& is, AN::StationSelector& v) { AN::fromJSON(is, v); }),
                      readCase("SelectorUnknownKey", R"({"frequency":5,"sel":{}})", 21, AN::StationSelector(),
                               selector<AN::StationSelector>(0, 5, {}),
                               [](CJSONIStream& is, AN::StationSelector& v) { AN::fromJSON(is, v); }),
                      readCase("AnnouncementType", "0x1F", -1, AN::AnnouncementType{},
                               static_cast<AN::AnnouncementType>(31),
                               [](CJSONIStream& is, AN::AnnouncementType& v) { AN::fromJSON(is, v); }),
                      readCase("AnnouncementTypeString", R"("1")", 1, static_cast<AN::AnnouncementType>(4),
                               static_cast<AN::AnnouncementType>(4),
                               [](CJSONIStream& is, AN::AnnouncementType& v) { AN::fromJSON(is, v); })));

// ------------------------------------------------------------------ messages

// Each reader names its type and the key; some messages are trace messages
// (seen here through the trace's system-log medium, severity 5), the others go
// straight to the system log at severity 4.
TEST(FollowingReaders, UnknownKeysReportedWhereEachTypeSays)
{
    // The capture has to be in place before the first reader runs, since the messages are looked
    // up in it afterwards.
    testsupport::SlogCapture slog;
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    for (const char* group : {"radiomux_JSONTKPTunerFollowingMaster", "radiomux_JSONTKPTunerAnnouncement",
                              "radiomux_JSONTKPTunerFollowingSlave"}) {
        // Without these scopes open towards the system log the traced messages would not show up
        // in the capture. A group that cannot be configured ends the test here instead of failing
        // each traced case later.
        ASSERT_TRUE(manager.configureScopesByName(group, VQTraceLevel::eMessage, VQTraceMedia::eSysLog)) << group;
    }
    struct Case {
        std::function<void(CJSONIStream&)> read;
        const char* text;
        // The message ends with the unknown key itself, which ties a captured line to its case.
        const char* message;
        // Selects the way the message is expected to take: true for the trace, false for the
        // direct entry in the system log.
        bool traced;
    };
    // The way depends on the type and not on the namespace: in the master namespace FollowingMode
    // and StationSelector report through the trace, while CorrelationData writes directly. The
    // slave types listed here all write directly.
    const Case cases[] = {
        {[](CJSONIStream& is) {
             FM::FollowingMode v;
             FM::fromJSON(is, v);
         },
         R"({"mastr":1})", "Unknown Struct Member TKPTunerFollowingMaster::FollowingMode &::mastr", true},
        {[](CJSONIStream& is) {
             FM::StationSelector v;
             FM::fromJSON(is, v);
         },
         R"({"freq":1})", "Unknown Struct Member TKPTunerFollowingMaster::StationSelector &::freq", true},
        {[](CJSONIStream& is) {
             FM::CorrelationData v;
             FM::fromJSON(is, v);
         },
         R"({"sel3":{}})", "Unknown Struct Member TKPTunerFollowingMaster::CorrelationData &::sel3", false},
        {[](CJSONIStream& is) {
             // The unknown key sits inside sel1, so the selector's reader reports it, through the
             // trace, even though the surrounding CorrelationData reports its own unknown keys
             // directly.
             FM::CorrelationData v;
             FM::fromJSON(is, v);
         },
         R"({"sel1":{"idx":[]}})", "Unknown Struct Member TKPTunerFollowingMaster::StationSelector &::idx", true},
        {[](CJSONIStream& is) {
             // The message names the type as TKPTunerStation::StationSelector, although it is
             // reached through the announcement namespace.
             AN::StationSelector v;
             AN::fromJSON(is, v);
         },
         R"({"ids":[]})", "Unknown Struct Member TKPTunerStation::StationSelector &::ids", true},
        {[](CJSONIStream& is) {
             FS::TunerValues v;
             FS::fromJSON(is, v);
         },
         R"({"width":1})", "Unknown Struct Member TKPTunerFollowingSlave::TunerValues &::width", false},
        {[](CJSONIStream& is) {
             FS::StationSelector v;
             FS::fromJSON(is, v);
         },
         R"({"device":1})", "Unknown Struct Member TKPTunerFollowingSlave::StationSelector &::device", false},
        {[](CJSONIStream& is) {
             // activeSource is a member of the announcement Station and is not known to the slave
             // Station, so the two types do not share their keys.
             FS::Station v;
             FS::fromJSON(is, v);
         },
         R"({"activeSource":true})", "Unknown Struct Member TKPTunerFollowingSlave::Station &::activeSource", false},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        EXPECT_FALSE(runReader(text, c.read).good()) << text;
        const auto lines = slog.linesWith(c.message);
        // Exactly one line is expected, so an outer reader must not report the error of a nested
        // one again. The capture gathers the lines of all cases, which works because each case has
        // its own key. The assertion also guards the access to lines[0] below.
        ASSERT_EQ(1u, lines.size()) << c.message;
        if (c.traced) {
            EXPECT_EQ(5, lines[0].severity) << c.message;
            // The tag tells the two ways apart in addition to the severity: it is expected in
            // traced lines and must be missing from direct ones.
            EXPECT_NE(std::string::npos, lines[0].text.find("[MSG]")) << lines[0].text;
        } else {
            EXPECT_EQ(4, lines[0].severity) << c.message;
            EXPECT_EQ(std::string::npos, lines[0].text.find("[MSG]")) << lines[0].text;
        }
    }
}

} // namespace
