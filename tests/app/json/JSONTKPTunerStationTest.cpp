// JSON of the shared tuner types and the station types: texts written byte for
// byte, texts read with each reader rule, the programme-type names, the
// narrow-integer readers and a long station list written and read back.
#include "app/json/JSONTKPTunerStation.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "tests/app/json/JSONTestSupport.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

using namespace jsontest;
using TKPTunerStation::Metadata;
using TKPTunerStation::Station;
using TKPTunerStation::StationList;
using TKPTunerStation::StationSelector;

namespace {

// The values are picked for their edge cases: a quote and a tab inside strings, a genre of 40 that
// lies past the 32-entry name table, and ids in hex that come out as decimal, such as 0xE1C2 as
// 57794. kSampleStation spells out the same values, so the two must change together.
Station sampleStation()
{
    Station s;
    s.sel = StationSelector(0x3F00, 225648, numbers({0xE1C2, 0xD210, 1}));
    s.stationType = 0x1D;
    s.name = texts({"BBC Radio", "R\t1"});
    s.meta.push_back(Metadata{5, "Now: \"Song\""});
    s.genre = numbers({10, 40});
    s.flags = 3;
    s.quality = numbers({1, 2, 99});
    return s;
}

// The exact text expected for sampleStation(). Genre 10 appears as Pop_Music and 40 as None, so
// reading this text back gives 0 in place of 40. Several cases splice the string into longer
// texts, one of them by cutting off its last brace.
const std::string kSampleStation =
    R"({"sel":{"deviceType":16128,"frequency":225648,"id":[57794,53776,1]},"stationType":29,)"
    R"("name":["BBC Radio","R\t1"],"meta":[{"type":5,"str":"Now: \"Song\""}],"genre":["Pop_Music","None"],)"
    R"("flags":3,"quality":[1,2,99]})";

Station withGenre(std::initializer_list<unsigned int> genre)
{
    Station s;
    s.genre = numbers(genre);
    return s;
}

// The genre argument is pasted in unquoted and unescaped, so it has to be a complete JSON array.
// The other keys show that empty lists and zero numbers are still written rather than left out.
std::string emptyStationWithGenre(const std::string& genre)
{
    return R"({"sel":{"deviceType":0,"frequency":0,"id":[]},"stationType":0,"name":[],"meta":[],"genre":)" + genre +
           R"(,"flags":0,"quality":[]})";
}

// ------------------------------------------------------------------ writers

class StationTextsWritten : public ::testing::TestWithParam<WriteCase> {};

// The comparison covers the whole output, so key order, spacing and escaping are all part of the
// contract here. Adding, moving or renaming a key in a writer breaks these cases.
TEST_P(StationTextsWritten, ByteForByte)
{
    EXPECT_EQ(GetParam().expected, written(GetParam().write));
}

INSTANTIATE_TEST_SUITE_P(
    Station, StationTextsWritten,
    ::testing::Values(
        WriteCase{"Selector",
                  [](CJSONOStream& os) {
                      TKPTunerStation::toJSON(os, StationSelector(1, 174928, numbers({1, 2, 3})));
                  },
                  R"({"deviceType":1,"frequency":174928,"id":[1,2,3]})"},
        WriteCase{"SelectorLargestNumbers",
                  [](CJSONOStream& os) {
                      // The largest unsigned value shows that all three fields are written as
                      // unsigned numbers; a signed path would print -1.
                      TKPTunerStation::toJSON(os, StationSelector(UINT_MAX, UINT_MAX, numbers({UINT_MAX})));
                  },
                  R"({"deviceType":4294967295,"frequency":4294967295,"id":[4294967295]})"},
        WriteCase{"Metadata",
                  [](CJSONOStream& os) {
                      TKPTunerStation::toJSON(os, Metadata{255, "a/b"});
                  },
                  R"({"type":255,"str":"a\/b"})"},
        WriteCase{"MetadataList",
                  [](CJSONOStream& os) {
                      TKPTunerStation::toJSON(os, listOf<Metadata>({Metadata{1, "x"}, Metadata{2, ""}}));
                  },
                  R"([{"type":1,"str":"x"},{"type":2,"str":""}])"},
        WriteCase{"EmptyMetadataList", [](CJSONOStream& os) { TKPTunerStation::toJSON(os, TVQVector<Metadata>()); },
                  "[]"},
        WriteCase{"SeekData",
                  [](CJSONOStream& os) {
                      TKPTunerStation::SeekData d;
                      // The cast builds the mode from a bare number, and the expected text shows
                      // the enum written as that number. The frequency of 3000000000 is above
                      // INT_MAX, so it would come out negative if it went through a signed int.
                      d.mode = static_cast<TKPTunerStation::SeekMode>(9);
                      d.frequency = 3000000000u;
                      TKPTunerStation::toJSON(os, d);
                  },
                  R"({"mode":9,"frequency":3000000000})"},
        WriteCase{"Station", [](CJSONOStream& os) { TKPTunerStation::toJSON(os, sampleStation()); }, kSampleStation},
        WriteCase{"GenreAboveTable",
                  [](CJSONOStream& os) {
                      // 31 is the last index of the name table and 32 the first one past it. Both
                      // must give None, the first from the table and the second from the range
                      // check.
                      TKPTunerStation::toJSON(os, withGenre({31, 32}));
                  },
                  emptyStationWithGenre(R"(["None","None"])")},
        WriteCase{"GenreOnlyTwoOfThree",
                  [](CJSONOStream& os) {
                      // The writer puts out exactly two genre names. 29 and 18 fill those places
                      // and the third entry, 1, is dropped, so News must not appear.
                      TKPTunerStation::toJSON(os, withGenre({29, 18, 1}));
                  },
                  emptyStationWithGenre(R"(["Documentary","Children's"])")},
        // Fewer than two programme types: the missing ones are "None", never
        // whatever lies behind the vector.
        WriteCase{"GenreOfOne", [](CJSONOStream& os) { TKPTunerStation::toJSON(os, withGenre({1})); },
                  emptyStationWithGenre(R"(["News","None"])")},
        WriteCase{"GenreOfNone", [](CJSONOStream& os) { TKPTunerStation::toJSON(os, withGenre({})); },
                  emptyStationWithGenre(R"(["None","None"])")},
        WriteCase{"StationListWritesStationsOnly",
                  [](CJSONOStream& os) {
                      StationList l;
                      // Both type fields get non-zero values so that a writer that put them out
                      // would change the text. The list reader does accept these two keys, so what
                      // is written is only a part of what can be read.
                      l.deviceType = 0x3F00;
                      l.stationType = 7;
                      l.stations.push_back(sampleStation());
                      l.stations.push_back(sampleStation());
                      TKPTunerStation::toJSON(os, l);
                  },
                  R"({"stations":[)" + kSampleStation + "," + kSampleStation + "]}"},
        WriteCase{"EmptyStationList", [](CJSONOStream& os) { TKPTunerStation::toJSON(os, StationList()); },
                  R"({"stations":[]})"},
        WriteCase{"StationVector",
                  [](CJSONOStream& os) { TKPTunerStation::toJSON(os, listOf<Station>({sampleStation()})); },
                  "[" + kSampleStation + "]"},
        WriteCase{"StationWithListExtras",
                  [](CJSONOStream& os) {
                      // This overload adds its three extra keys inside the station's own object,
                      // after quality. The expected text is therefore kSampleStation without its
                      // closing brace, then the extras and a new brace.
                      TKPTunerStation::toJSON(os, sampleStation(), 1u, TKPTunerStation::RECEPTION_STATE_NOT_RECEIVABLE,
                                              CVQString("Radio \"1\"\\"));
                  },
                  kSampleStation.substr(0, kSampleStation.size() - 1) +
                      R"(,"autoSeekContinuedFlag":1,"receptionState":3,"displayName":"Radio \"1\"\\"})"}));

INSTANTIATE_TEST_SUITE_P(
    TunerTypes, StationTextsWritten,
    ::testing::Values(
        WriteCase{"Feedback", [](CJSONOStream& os) { TKPTunerTypes::toJSON(os, TKPTunerTypes::FEEDBACK_DELAYED); },
                  "5"},
        WriteCase{"DeviceType", [](CJSONOStream& os) { TKPTunerTypes::toJSON(os, TKPTunerTypes::DEVICE_TYPE_DAB); },
                  "16128"},
        WriteCase{"NumberList",
                  [](CJSONOStream& os) {
                      TKPTunerTypes::toJSON(os, numbers({0, 7, 4294967295u}));
                  },
                  "[0,7,4294967295]"},
        WriteCase{"EmptyNumberList", [](CJSONOStream& os) { TKPTunerTypes::toJSON(os, numbers({})); }, "[]"},
        WriteCase{"StringList",
                  [](CJSONOStream& os) {
                      TKPTunerTypes::toJSON(os, texts({"a", "", "c\n"}));
                  },
                  R"(["a","","c\n"])"},
        WriteCase{"EmptyStringList", [](CJSONOStream& os) { TKPTunerTypes::toJSON(os, texts({})); }, "[]"}));

// The tuner string writer, one rule per case.
struct StringCase {
    const char* name;
    std::string text;
    // The test adds the surrounding quotes itself, so a case lists only what the escaping rules
    // produce.
    std::string expected; // between the quotes
};

// googletest finds this overload by argument-dependent lookup and uses it to print a parameter.
// Failure messages then show the case name instead of the raw bytes of the struct.
void PrintTo(const StringCase& c, std::ostream* os)
{
    *os << c.name;
}

class TunerStringWriter : public ::testing::TestWithParam<StringCase> {};

TEST_P(TunerStringWriter, WritesQuotedEscapedText)
{
    // The text goes through c_str(), so a case text ends at its first zero byte and an embedded
    // zero cannot be tested this way.
    const std::string out =
        written([](CJSONOStream& os) { TKPTunerTypes::toJSON(os, CVQString(GetParam().text.c_str())); });
    EXPECT_EQ("\"" + GetParam().expected + "\"", out);
}

// A backslash is doubled only when it does not already start a known escape. The two characters
// backslash and n pass through unchanged, while in a\xb the backslash becomes two. A real newline
// and a written-out backslash n therefore give the same output. Control characters without a short
// escape turn into one space each, so \x0B\x1F gives two spaces. The control-character literal is
// split in pieces because a hex escape swallows every hex digit after it, and \x01b would be one
// character.
INSTANTIATE_TEST_SUITE_P(
    Rules, TunerStringWriter,
    ::testing::Values(StringCase{"Empty", "", ""}, StringCase{"Plain", "Radio 1", "Radio 1"},
                      StringCase{"ControlsWithEscapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
                      StringCase{"OtherControlsAsSpace",
                                 "a\x01"
                                 "b\x0B\x1F"
                                 "c",
                                 "a b  c"},
                      StringCase{"QuoteAndSlash", "\"a/b\"", R"(\"a\/b\")"},
                      StringCase{"EscapesInTextKept", R"(a\nb\"c\\d\/e\b\t\f\r)", R"(a\nb\"c\\d\/e\b\t\f\r)"},
                      StringCase{"LoneBackslashDoubled", R"(a\xb)", R"(a\\xb)"},
                      StringCase{"BackslashAtEndDoubled", "ab\\", R"(ab\\)"},
                      StringCase{"Utf8AndDelCopied", "K\xC3\xB6ln \xE2\x82\xAC\x7F", "K\xC3\xB6ln \xE2\x82\xAC\x7F"}));

// A text that outgrows the inline buffer in the middle of a string lands whole.
TEST(TunerStringWriterGrowth, StringCrossingInlineBufferIsWrittenWhole)
{
    // Each quote grows to two characters, so 150 of them become 300 plus the surrounding pair. The
    // growth thus comes from escaping and not from the length of the source text.
    const std::string quotes(150, '"');
    CJSONOStream os;
    // These 200 characters and their two quotes fill the stream first, so that the next string
    // starts well into the buffer.
    os << std::string(200, 'x').c_str();
    TKPTunerTypes::toJSON(os, CVQString(quotes.c_str()));
    std::string escaped;
    for (int i = 0; i < 150; ++i) {
        escaped += "\\\"";
    }
    // Two values written one after the other at top level get no separator, which is why the
    // closing quote of the first meets the opening quote of the second.
    EXPECT_EQ("\"" + std::string(200, 'x') + "\"\"" + escaped + "\"", textOf(os));
    // After the growth the write position has to rest on a terminating zero and still lie below
    // the limit. Pointers left over from the old buffer would fail here even if the text looked
    // right.
    EXPECT_EQ('\0', *os.mCursor);
    EXPECT_LT(os.mCursor, os.mLimit);
}

// ------------------------------------------------------------------ programme types

TEST(ProgrammeTypes, NumbersToNames)
{
    // clang-format off
    const char* const names[32] = {"None", "News", "Current_Affairs", "Information", "Sport", "Education", "Drama",
                                   "Arts", "Science", "Talk", "Pop_Music", "Rock_Music", "Easy_Listening",
                                   "Light_Classical", "Classical_Music", "Other_Music", "Weather", "Finance",
                                   "Children's", "Factual", "Religion", "Phone_In", "Travel", "Leisure",
                                   "Jazz_and_Blues", "Country_Music", "National_Music", "Oldies_Music", "Folk_Music",
                                   "Documentary", "None", "None"};
    // clang-format on
    for (unsigned int n = 0; n < 32; ++n) {
        EXPECT_STREQ(names[n], TKPTunerStation::PTyNumbertoString(n)) << n;
        // The lookup function and the public table are checked against the same list, so neither
        // can be changed without the other.
        EXPECT_STREQ(names[n], TKPTunerStation::PROGRAMTYPESTR[n]) << n;
        // Names of the table map back to the first number that has them.
        EXPECT_EQ(n >= 30 ? 0u : n, TKPTunerStation::PTyStringToNumber(names[n])) << n;
    }
    // 32 is the first number outside the table, and 4294967295 is what -1 becomes as an unsigned
    // value. Numbers this large must not be used as an index.
    for (unsigned int n : {32u, 33u, 255u, 4294967295u}) {
        EXPECT_STREQ("None", TKPTunerStation::PTyNumbertoString(n)) << n;
    }
}

TEST(ProgrammeTypes, NamesOutsideTableGiveZero)
{
    // The match is exact: a different case, a trailing space or newline, a missing last letter and
    // a space in place of the underscore all fail. The result 0 is also the number of None, so it
    // does not tell an unknown name from a real None; the genre reader has to keep the two apart,
    // as the GenreAppends case expects.
    for (const char* name : {"news", "", "News ", "Documentar", "Documentary\n", "Pop Music"}) {
        EXPECT_EQ(0u, TKPTunerStation::PTyStringToNumber(name)) << name;
    }
    // A null name is accepted and treated like an unknown one.
    EXPECT_EQ(0u, TKPTunerStation::PTyStringToNumber(nullptr));
    // 29 is the last name that is not None, so finding it shows that the search reaches the end of
    // the distinct names.
    EXPECT_EQ(29u, TKPTunerStation::PTyStringToNumber("Documentary"));
}

// ------------------------------------------------------------------ readers

class StationTextsRead : public ::testing::TestWithParam<ReadCase> {};

// Each readCase gives the text, the zero-based offset of the failure or -1 for success, the target
// before the read, the target expected afterwards, and the reader. The expected target matters for
// failing texts too, because the readers keep what they stored before the error.
TEST_P(StationTextsRead, TargetAndErrorPosition)
{
    const ReadOutcome r = GetParam().readAndCheck(GetParam().text);
    EXPECT_EQ(GetParam().errorAt, r.errorAt) << GetParam().text;
}

const auto readSelector = [](CJSONIStream& is, StationSelector& v) { TKPTunerStation::fromJSON(is, v); };
// Every field differs from its default, so a field that was left alone can be told from one that
// was reset. A missing key keeps the 9 in deviceType, while an explicit null turns it into 0.
const StationSelector kPrefilled(9, 8, numbers({7, 6}));

// The error offset depends on the kind of failure. A number that is refused is reported where it
// starts: in {"frequency":1e5} that is offset 13, although the leading 1 has already been stored.
// A token of the wrong kind is reported past what was consumed, so the quoted "1" that begins at
// offset 14 gives 15, just behind its opening quote. Array elements are appended before they are
// read, which is why [1,"x",3] leaves 1 and 0 behind.
INSTANTIATE_TEST_SUITE_P(
    Selector, StationTextsRead,
    ::testing::Values(
        readCase("Whole", R"({"deviceType":1,"frequency":174928,"id":[1,2,3]})", -1, StationSelector(),
                 StationSelector(1, 174928, numbers({1, 2, 3})), readSelector),
        readCase("MissingKeysLeaveFields", R"({"deviceType":5})", -1, kPrefilled,
                 StationSelector(5, 8, numbers({7, 6})), readSelector),
        readCase("EmptyObject", " { } ", -1, kPrefilled, kPrefilled, readSelector),
        readCase("AnyOrderWhiteSpaceHexNull",
                 "{ \"id\" : [ 0x10 ,null ] , \"frequency\":0xFFFFFFFF,\"deviceType\":null}", -1, kPrefilled,
                 StationSelector(0, 0xFFFFFFFF, numbers({16, 0})), readSelector),
        readCase("CommasOptionalAndTrailing", R"({"deviceType":1 "frequency":2,,"id":[3 4 5],})", -1, StationSelector(),
                 StationSelector(1, 2, numbers({3, 4, 5})), readSelector),
        readCase("RepeatedKeyOverwrites", R"({"frequency":1,"frequency":2})", -1, StationSelector(),
                 StationSelector(0, 2, numbers({})), readSelector),
        readCase("ArrayEmptiedFirst", R"({"id":[]})", -1, kPrefilled, StationSelector(9, 8, numbers({})), readSelector),
        // Fails at the unknown key's value; what came before stays read.
        readCase("UnknownKeyFails", R"({"deviceType":5,"bogus":1,"frequency":3})", 24, kPrefilled,
                 StationSelector(5, 8, numbers({7, 6})), readSelector),
        // A string value after an unknown key is not taken as the next key.
        readCase("UnknownKeyWithKeyLikeValue", R"({"bogus":"frequency":3})", 9, kPrefilled, kPrefilled, readSelector),
        readCase("NotAnObject", R"(["deviceType",1])", 1, kPrefilled, kPrefilled, readSelector),
        readCase("KeyNotAString", R"({deviceType:1})", 1, kPrefilled, kPrefilled, readSelector),
        readCase("MissingColon", R"({"deviceType" 1})", 15, kPrefilled, kPrefilled, readSelector),
        readCase("ValueNotANumber", R"({"deviceType":"1"})", 15, kPrefilled, kPrefilled, readSelector),
        readCase("PartialNumber", R"({"frequency":1e5})", 13, kPrefilled, StationSelector(9, 1, numbers({7, 6})),
                 readSelector),
        readCase("UnclosedObject", R"({"deviceType":1)", 15, kPrefilled, StationSelector(1, 8, numbers({7, 6})),
                 readSelector),
        // A failed element stays as far as it was read.
        readCase("BadArrayElement", R"({"id":[1,"x",3]})", 10, kPrefilled, StationSelector(9, 8, numbers({1, 0})),
                 readSelector),
        readCase("EmptyText", "", 0, kPrefilled, kPrefilled, readSelector)));

const auto readStation = [](CJSONIStream& is, Station& v) { TKPTunerStation::fromJSON(is, v); };

// Sets only the two lists that the genre and name cases look at; the other fields keep their
// defaults.
Station stationWith(std::initializer_list<unsigned int> genre, std::initializer_list<const char*> name = {})
{
    Station s;
    s.genre = numbers(genre);
    s.name = texts(name);
    return s;
}

// Genre differs from the other lists: it is not emptied first. Starting from 3, the names
// Rock_Music, Unknown and None give 3, 11, 0, whereas the name list drops its old entry before it
// is filled. A caller that reuses a Station therefore collects genres from every read.
INSTANTIATE_TEST_SUITE_P(
    Station, StationTextsRead,
    ::testing::Values(
        readCase(
            "WrittenTextReadsBack", kSampleStation, -1, Station(),
            [] {
                Station s = sampleStation();
                s.genre = numbers({10, 0}); // 40 was written as "None"
                return s;
            }(),
            readStation),
        // Names append to the numbers already there; unknown names add nothing.
        readCase("GenreAppends", R"({"genre":["Rock_Music","Unknown","None"]})", -1, stationWith({3}),
                 stationWith({3, 11, 0}), readStation),
        readCase("GenreNamesAreExact", R"({"genre":["rock_music","Rock_Music ","Children's"]})", -1, stationWith({}),
                 stationWith({18}), readStation),
        readCase("GenreNotAnArray", R"({"genre":"News"})", 15, stationWith({1}), stationWith({1}), readStation),
        readCase("GenreNamesBeforeFailureCount", R"({"genre":["News",7]})", 17, stationWith({}), stationWith({1}),
                 readStation),
        readCase("NamesUnescaped", R"({"name":["a\tb","\"q\"",null]})", -1, stationWith({}, {"old"}),
                 stationWith({}, {"a\tb", "\"q\"", ""}), readStation),
        readCase(
            "MetadataTypeInRange", R"({"meta":[{"type":255,"str":"x"},{"type":"0x10"}]})", 41, Station(),
            [] {
                Station s;
                s.meta.push_back(Metadata{255, "x"});
                // The second element is appended before its fields are read, so it stays in the
                // list with default values when its type fails. A hex number is accepted only
                // without quotes; here the failure lies just behind the opening quote, at offset
                // 41.
                s.meta.push_back(Metadata{});
                return s;
            }(),
            readStation),
        readCase(
            "MetadataTypeOutOfRangeFails", R"({"meta":[{"type":256,"str":"x"}]})", 17, Station(),
            [] {
                Station s;
                // 256 does not fit the byte that holds the type, so the read stops at offset 17,
                // the start of the number. The str key behind it is never reached, and the
                // appended element stays at its defaults instead of holding x.
                s.meta.push_back(Metadata{});
                return s;
            }(),
            readStation),
        readCase(
            "ListExtrasAreNotStationKeys", R"({"flags":1,"displayName":"x"})", 25, Station(),
            [] {
                // displayName is written by the station writer with list extras, but the station
                // reader does not know it. Text from that overload therefore does not read back as
                // a Station; flags survives because it came before the failing key.
                Station s;
                s.flags = 1;
                return s;
            }(),
            readStation),
        readCase(
            "UnknownKeyInNestedSelector", R"({"stationType":2,"sel":{"frequency":3,"fre":4}})", 44, Station(),
            [] {
                // A failure inside the nested selector ends the outer read as well, with the
                // offset counted from the start of the whole text. The key fre shows that names
                // are compared in full, since a prefix of frequency is not enough.
                Station s;
                s.stationType = 2;
                s.sel.frequency = 3;
                return s;
            }(),
            readStation)));

const auto readList = [](CJSONIStream& is, StationList& v) { TKPTunerStation::fromJSON(is, v); };

// The stations are default ones, because the cases that use this helper only care about how many
// there are and about the two type fields.
StationList listOfTypes(unsigned int deviceType, unsigned int stationType, int stations)
{
    StationList l;
    l.deviceType = deviceType;
    l.stationType = stationType;
    for (int i = 0; i < stations; ++i) {
        l.stations.push_back(Station());
    }
    return l;
}

// The list reader takes deviceType and stationType from the text although the list writer never
// puts them out. Vectors are emptied before filling, so two old Metadata entries shrink to the
// single one in the text, and the comma between elements may be missing.
INSTANTIATE_TEST_SUITE_P(
    StationList, StationTextsRead,
    ::testing::Values(readCase("AllKeys", R"({"deviceType":16128,"stationType":1,"stations":[{},{}]})", -1,
                               StationList(), listOfTypes(16128, 1, 2), readList),
                      readCase("StationsEmptiedFirst", R"({"stations":[]})", -1, listOfTypes(1, 2, 3),
                               listOfTypes(1, 2, 0), readList),
                      readCase("UnknownKey", R"({"station":[]})", 11, listOfTypes(1, 2, 1), listOfTypes(1, 2, 1),
                               readList),
                      readCase(
                          "StationVector", R"([{"flags":1} {"flags":2}])", -1, TVQVector<Station>(),
                          [] {
                              TVQVector<Station> v;
                              v.push_back(Station());
                              v.push_back(Station());
                              v.get(0)->flags = 1;
                              v.get(1)->flags = 2;
                              return v;
                          }(),
                          [](CJSONIStream& is, TVQVector<Station>& v) { TKPTunerStation::fromJSON(is, v); }),
                      readCase("MetadataVector", R"([{"type":1,"str":"a"}])", -1,
                               listOf<Metadata>({Metadata{}, Metadata{}}), listOf<Metadata>({Metadata{1, "a"}}),
                               [](CJSONIStream& is, TVQVector<Metadata>& v) { TKPTunerStation::fromJSON(is, v); }),
                      readCase("SingleMetadata", R"({"str":"\/x","type":0x7F})", -1, Metadata{}, Metadata{127, "/x"},
                               [](CJSONIStream& is, Metadata& v) { TKPTunerStation::fromJSON(is, v); })));

// The enums are read as plain numbers, so null gives the enumerator with value 0, and a quoted
// number is refused with the target unchanged.
const auto readActivity = [](CJSONIStream& is, TKPTunerStation::SourceActivity& v) {
    TKPTunerStation::fromJSON(is, v);
};
const auto readDevice = [](CJSONIStream& is, TKPTunerTypes::DeviceType& v) { TKPTunerTypes::fromJSON(is, v); };

// Array elements are appended before they are read, so an unclosed or comma-ended array leaves one
// extra default behind: [1,] fails at offset 3 with 1 and 0 in the vector. A trailing comma is
// thus refused in an array, although the selector cases accept one in an object. The old content
// is gone in these failing cases too, because the vector is emptied at the start.
INSTANTIATE_TEST_SUITE_P(
    Scalars, StationTextsRead,
    ::testing::Values(
        readCase("ActivityOn", "2", -1, TKPTunerStation::SOURCE_ACTIVITY_OFF, TKPTunerStation::SOURCE_ACTIVITY_ON,
                 readActivity),
        readCase("ActivityNull", "null", -1, TKPTunerStation::SOURCE_ACTIVITY_ON, TKPTunerStation::SOURCE_ACTIVITY_OFF,
                 readActivity),
        readCase("ActivityNotANumber", R"("2")", 1, TKPTunerStation::SOURCE_ACTIVITY_ON,
                 TKPTunerStation::SOURCE_ACTIVITY_ON, readActivity),
        readCase("DeviceHex", "0x3F00", -1, TKPTunerTypes::DeviceType{}, TKPTunerTypes::DEVICE_TYPE_DAB, readDevice),
        readCase("DeviceTrue", "true", 0, TKPTunerTypes::DEVICE_TYPE_DAB, TKPTunerTypes::DEVICE_TYPE_DAB, readDevice),
        readCase("NumberList", "[1 0x2,null,0xFFFFFFFF]", -1, numbers({9}), numbers({1, 2, 0, 4294967295u}),
                 [](CJSONIStream& is, TVQVector<unsigned int>& v) { TKPTunerTypes::fromJSON(is, v); }),
        readCase("NumberListNotClosed", "[1,2", 4, numbers({9}), numbers({1, 2, 0}),
                 [](CJSONIStream& is, TVQVector<unsigned int>& v) { TKPTunerTypes::fromJSON(is, v); }),
        readCase("NumberListTrailingComma", "[1,]", 3, numbers({}), numbers({1, 0}),
                 [](CJSONIStream& is, TVQVector<unsigned int>& v) { TKPTunerTypes::fromJSON(is, v); }),
        readCase("StringList", R"(["a" "b\n",null])", -1, texts({"x"}), texts({"a", "b\n", ""}),
                 [](CJSONIStream& is, TVQVector<CVQString>& v) { TKPTunerTypes::fromJSON(is, v); }),
        readCase("StringListOfNumber", R"(["a",1])", 5, texts({"x"}), texts({"a", ""}),
                 [](CJSONIStream& is, TVQVector<CVQString>& v) { TKPTunerTypes::fromJSON(is, v); })));

// A stream already failed is left alone: not even the vector is emptied.
TEST(StationReaders, FailedStreamChangesNothing)
{
    const char* text = "[1]";
    CJSONIStream is(text);
    // A non-null mErrorPos is what marks the stream as failed. Setting it by hand keeps the text
    // valid, so the array would be read if the reader did not check for the failure first.
    is.mErrorPos = text;
    TVQVector<unsigned int> v = numbers({4, 5});
    TKPTunerTypes::fromJSON(is, v);
    Station st = sampleStation();
    // The sample has a non-empty value in its lists, so a reader that emptied them before looking
    // at the stream state would be caught.
    TKPTunerStation::fromJSON(is, st);
    EXPECT_EQ(numbers({4, 5}), v);
    EXPECT_EQ(sampleStation(), st);
    // The read position must not move either; the stream stays where it was when it failed.
    EXPECT_EQ(text, is.mPos);
}

// ------------------------------------------------------------------ narrow integers

struct NarrowCase {
    const char* text;
    bool good;
    int value;       // the stored value when good
    // A failing case that leaves this out expects the error at the very start of the text.
    int errorAt = 0; // where the read fails otherwise
};

template <class N>
void checkNarrow(const NarrowCase& c)
{
    const std::string text = c.text;
    // 42 is not the result of any good case, so finding it afterwards proves that nothing was
    // stored, and finding another value proves that something was.
    N value = static_cast<N>(42);
    // The type of the captured value selects the fromJSON overload, so the template argument alone
    // decides which range is checked.
    const ReadOutcome r = runReader(text, [&](CJSONIStream& is) { JSON::fromJSON(is, value); });
    if (c.good) {
        EXPECT_TRUE(r.good()) << text;
        // The conversion to int makes a failure print a number; a byte-sized value would be
        // printed as a character.
        EXPECT_EQ(c.value, static_cast<int>(value)) << text;
    } else {
        // Refused at the value's token, the target untouched.
        EXPECT_EQ(c.errorAt, r.errorAt) << text;
        EXPECT_EQ(42, static_cast<int>(value)) << text;
    }
}

TEST(NarrowReaders, UnsignedByte)
{
    // The refused numbers are ones that cutting down to a byte would hide: 0x100 and 4294967296
    // would both become 0, and -1 would become 255. The leading space in the 256 case shows that
    // the error points at the number and not at the blank before it. The quoted 1 fails one place
    // behind its opening quote.
    for (const NarrowCase& c :
         {NarrowCase{"0", true, 0}, NarrowCase{"255", true, 255}, NarrowCase{"0xFF", true, 255},
          NarrowCase{"null", true, 0}, NarrowCase{" 256", false, 0, 1}, NarrowCase{"-1", false, 0},
          NarrowCase{"0x100", false, 0}, NarrowCase{"4294967296", false, 0}, NarrowCase{"\"1\"", false, 0, 1}}) {
        checkNarrow<unsigned char>(c);
    }
}

TEST(NarrowReaders, UnsignedShort)
{
    // Cut to 16 bits, 65536 would become 0 and -1 would become 65535, both of which look like
    // proper values.
    for (const NarrowCase& c :
         {NarrowCase{"65535", true, 65535}, NarrowCase{"0xFFFF", true, 65535}, NarrowCase{"65536", false, 0},
          NarrowCase{"-1", false, 0}, NarrowCase{"true", false, 0}}) {
        checkNarrow<unsigned short>(c);
    }
}

TEST(NarrowReaders, SignedByte)
{
    // 0xFF means 255 and is out of range here. It is not taken as the bit pattern of -1.
    for (const NarrowCase& c :
         {NarrowCase{"-128", true, -128}, NarrowCase{"127", true, 127}, NarrowCase{"128", false, 0},
          NarrowCase{"-129", false, 0}, NarrowCase{"0xFF", false, 0}}) {
        checkNarrow<signed char>(c);
    }
}

TEST(NarrowReaders, SignedShort)
{
    // Cut to 16 bits, 40000 would turn into -25536, so a wrapped result would even change its
    // sign.
    for (const NarrowCase& c :
         {NarrowCase{"-32768", true, -32768}, NarrowCase{"32767", true, 32767}, NarrowCase{"-40", true, -40},
          NarrowCase{"32768", false, 0}, NarrowCase{"40000", false, 0}, NarrowCase{"-32769", false, 0}}) {
        checkNarrow<short>(c);
    }
}

TEST(NarrowReaders, IntAsTheStreamReadsIt)
{
    // Plain int is the exception among these readers: a number that is too large is clamped and
    // the read succeeds. 0xFFFFFFFF gives INT_MAX, neither -1 nor an error. Callers that must
    // notice such input have to use fromJSONInRange, which the next test covers.
    for (const NarrowCase& c : {NarrowCase{"-2147483648", true, INT_MIN}, NarrowCase{"0xFFFFFFFF", true, INT_MAX},
                                NarrowCase{"99999999999", true, INT_MAX}, NarrowCase{"null", true, 0}}) {
        checkNarrow<int>(c);
    }
}

// A signed 32-bit request field takes exactly its range: what the stream would clamp is
// refused at its token, never sent as INT_MAX or INT_MIN; the stream's leniencies stay.
TEST(NarrowReaders, IntOfARequestTakesExactlyItsRange)
{
    // The first two rows are the exact limits, and the two numbers one step beyond them are
    // refused. 0xFFFFFFFF and 99999999999 are the same texts that the plain int reader clamps to
    // INT_MAX.
    const NarrowCase cases[] = {
        {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX},
        {"0x7FFFFFFF", true, INT_MAX},
        {"null", true, 0},
        {"-0", true, 0},
        {"007", true, 7},
        {"2147483648", false, 0, 0},
        {"-2147483649", false, 0, 0},
        {"0xFFFFFFFF", false, 0, 0},
        {"99999999999", false, 0, 0},
        {"true", false, 0, 0},
    };
    for (const NarrowCase& c : cases) {
        const std::string text = c.text;
        int value = 42;
        const ReadOutcome r = runReader(text, [&](CJSONIStream& is) { JSON::fromJSONInRange(is, value); });
        EXPECT_EQ(r.good(), c.good) << text;
        EXPECT_EQ(value, c.good ? c.value : 42) << text;
        // On success the outcome holds -1 as its offset while the good rows carry the default 0,
        // so the offsets may be compared only for refused texts.
        if (!c.good) {
            EXPECT_EQ(r.errorAt, c.errorAt) << text;
        }
    }
}

// A preset id of 256 must not come out as slot 0: the read fails and the
// caller's value stays.
TEST(NarrowReaders, PresetIdBeyondByteIsRefusedNotWrapped)
{
    const std::string text = R"({"presetID":256})";
    CJSONIStream is(text.c_str());
    JSONToken token;
    // These reads take the brace, the key and the colon off the stream in that order, leaving it
    // in front of the value just as a field reader would find it. ASSERT ends the test if one
    // fails, because the later checks would then say nothing about the number.
    ASSERT_TRUE(is.read(JSONToken::BEGIN_OBJECT));
    ASSERT_TRUE(is.read(token));
    ASSERT_TRUE(is.read(JSONToken::COLON));
    unsigned char slot = 3;
    JSON::fromJSON(is, slot);
    EXPECT_EQ(3, slot);
    ASSERT_NE(nullptr, is.mErrorPos);
    // The number starts at offset 12, after the brace, the ten characters of the quoted key and
    // the colon. The null check above has to come first, since the subtraction needs a real
    // position.
    EXPECT_EQ(12, is.mErrorPos - text.c_str());
    // The failure sticks to the stream: the next read on it stores nothing either. A caller may
    // therefore read several fields in a row and check for an error once at the end.
    unsigned char later = 7;
    JSON::fromJSON(is, later);
    EXPECT_EQ(7, later);
}

// ------------------------------------------------------------------ messages

TEST(StationReaders, UnknownKeyIsTracedWithTypeAndKey)
{
    testsupport::SlogCapture slog;
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    // The capture above and this set-up both come before the first read. The checks count captured
    // syslog lines, so the scope must be unsilenced and sent to the syslog at message level, or
    // nothing would be counted.
    manager.setSilent(false);
    ASSERT_TRUE(
        manager.configureScopesByName("radiomux_JSONTKPTunerStation", VQTraceLevel::eMessage, VQTraceMedia::eSysLog));
    struct Case {
        std::function<void(CJSONIStream&)> read;
        const char* text;
        const char* message;
    };
    // The expected messages contain the type exactly as the trace spells it, including the space
    // and ampersand of the reference, followed by the unknown key.
    const Case cases[] = {
        {[](CJSONIStream& is) {
             StationSelector v;
             TKPTunerStation::fromJSON(is, v);
         },
         R"({"deviceTyp":1})", "Unknown Struct Member TKPTunerStation::StationSelector &::deviceTyp"},
        {[](CJSONIStream& is) {
             Metadata v;
             TKPTunerStation::fromJSON(is, v);
         },
         R"({"text":"x"})", "Unknown Struct Member TKPTunerStation::Metadata &::text"},
        {[](CJSONIStream& is) {
             Station v;
             TKPTunerStation::fromJSON(is, v);
         },
         R"({"receptionState":1})", "Unknown Struct Member TKPTunerStation::Station &::receptionState"},
        {[](CJSONIStream& is) {
             StationList v;
             TKPTunerStation::fromJSON(is, v);
         },
         R"({"list":[]})", "Unknown Struct Member TKPTunerStation::StationList &::list"},
        // Nested: the innermost type names the key.
        {[](CJSONIStream& is) {
             StationList v;
             TKPTunerStation::fromJSON(is, v);
         },
         R"({"stations":[{"sel":{"ids":[]}}]})", "Unknown Struct Member TKPTunerStation::StationSelector &::ids"},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        EXPECT_FALSE(runReader(text, c.read).good()) << text;
        // Exactly one line per text: the reader stops at the unknown key and does not report it a
        // second time.
        EXPECT_EQ(1u, slog.linesWith(c.message).size()) << c.message;
    }
    // Five texts must give five lines in total. In the nested case this means that the station and
    // list readers around the selector pass the failure on without a message of their own.
    EXPECT_EQ(5u, slog.linesWith("Unknown Struct Member").size());
}

// ------------------------------------------------------------------ long list

Station numberedStation(unsigned int i)
{
    Station s;
    // The remainder keeps the frequency between 174928 and 238272, the latter being 174928 + 1712
    // * 37, so frequencies repeat after 38 stations while the ids keep the stations distinct.
    s.sel = StationSelector(0x3F00, 174928 + 1712 * (i % 38), numbers({0xE000 + i, 0xD000 + i * 7, i % 3}));
    s.stationType = i % 4 == 0 ? 0x1D : 0x1F;
    char name[64];
    // The backslash stands before a real tab and not before a letter. The writer would keep a
    // backslash followed by the letter t as an escape, and the reader would turn the pair into a
    // tab, so such a name would not come back equal.
    std::snprintf(name, sizeof name, "Station %u \"/\\\t\xC3\xA9", i);
    s.name = texts({"", name, "Radio", name});
    // Gives no, one or two entries in turn, so empty metadata lists are mixed in with filled ones.
    for (unsigned int m = 0; m < i % 3; ++m) {
        char text[32];
        std::snprintf(text, sizeof text, "DLS %u/%u", i, m);
        s.meta.push_back(Metadata{static_cast<unsigned char>((i + m) % 256), text});
    }
    // Both numbers stay below 30 because 30 and 31 are also named None and would read back as 0.
    // There are exactly two because the writer puts out two, no more and no fewer.
    s.genre = numbers({i % 30, (i * 7) % 30});
    // The unsigned product wraps modulo 2^32 by definition and spreads the flags over the whole
    // range; i = 2, for example, gives 1013904226.
    s.flags = i * 2654435761u;
    s.quality = numbers({i % 101, 0, 99});
    return s;
}

TEST(StationListRoundTrip, TwoHundredStationsReadBackEqual)
{
    StationList list;
    for (unsigned int i = 0; i < 200; ++i) {
        list.stations.push_back(numberedStation(i));
    }
    CJSONOStream os;
    TKPTunerStation::toJSON(os, list);
    ASSERT_NE(nullptr, os.mBegin);
    const std::string text = textOf(os);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that does not scan the long text.
    EXPECT_EQ(0u, text.rfind(R"({"stations":[{"sel":{"deviceType":16128,)", 0));

    StationList back;
    // The written text has only the stations key, so these two values must still be there after
    // the read. Left at their defaults, they could not show whether the reader had touched them.
    back.deviceType = 1;
    back.stationType = 2;
    const ReadOutcome r = runReader(text, [&](CJSONIStream& is) { TKPTunerStation::fromJSON(is, back); });
    EXPECT_TRUE(r.good()) << r.errorAt;
    EXPECT_EQ(1u, back.deviceType);
    EXPECT_EQ(2u, back.stationType);
    // This has to be an ASSERT, since the loop below dereferences one element of the read list for
    // each index up to 199.
    ASSERT_EQ(200, back.stations.getSize());
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(*list.stations.get(i), *back.stations.get(i)) << "station " << i;
    }
}

} // namespace
