// JSON of the tuner-control types: every writer's text byte for byte (0/1
// booleans, "%f" error rates, signed offsets, labels with the JSON writer's
// escaping) and the frequency-table and enumeration readers.
#include "app/json/JSONTKPDabTunerControl.h"
#include "tests/app/json/JSONTestSupport.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace jsontest;
using namespace TKPDabTunerControl;

namespace {

// The rate is a float and is written with six decimals, so the cases use values whose decimal text
// is certain at that precision.
Ber ber(float value, bool viterbi)
{
    Ber b;
    b.ber = value;
    b.viterbi = viterbi;
    return b;
}

TunerQuality quality(unsigned int role, Ber b, unsigned char ensemble, unsigned char audio, unsigned char following)
{
    TunerQuality q;
    q.role = static_cast<TunerRole>(role);
    q.berFic = b;
    q.ensemble = ensemble;
    q.audio = audio;
    q.following = following;
    return q;
}

// Date and time are fixed and only the offset varies. It is a signed char, so the cases can go
// from -128 to 127.
DateAndTime dateAndTime(signed char offset)
{
    DateAndTime t;
    t.date.year = 2026;
    t.date.month = 12;
    t.date.day = 16;
    t.time.hour = 23;
    t.time.minute = 59;
    t.time.second = 58;
    // The fraction is above 2147483647, the largest signed 32-bit number, so a writer that treated
    // it as signed would put out a negative number.
    t.time.fraction = 4000000000u;
    t.localTimeOffset = offset;
    return t;
}

// Every member gets a value of its own kind, so that a swapped or forgotten one shows in the text.
// The result belongs to kTunerState, and a change to one needs the same change in the other.
TunerState tunerState()
{
    TunerState t;
    t.role = static_cast<TunerRole>(1);
    t.frequency.frequency = 174928;
    t.frequency.label = "5A";
    t.frequency.locked = true;
    t.ensemble.id = 0xE1C2;
    t.ensemble.ecc = 0xE0;
    t.ensemble.label = "BBC National";
    t.ensemble.charSet = 4;
    t.service.id = 0xF2F8;
    t.service.label = "Radio 1";
    t.service.charSet = 0;
    t.component.id = 65535;
    t.component.label = "Main";
    t.component.charSet = 15;
    t.audio.muted = false;
    t.audio.valid = true;
    return t;
}

// The pieces are joined by the compiler without anything between them, so the text has no line
// breaks. The ids stand in decimal: 0xE1C2 is 57794, 0xE0 is 224 and 0xF2F8 is 62200.
const std::string kTunerState =
    R"({"role":1,"frequency":{"frequency":174928,"label":"5A","locked":1},)"
    R"("ensemble":{"id":57794,"ecc":224,"label":"BBC National","charSet":4},)"
    R"("service":{"id":62200,"label":"Radio 1","charSet":0},"component":{"id":65535,"label":"Main","charSet":15},)"
    R"("audio":{"muted":0,"valid":1}})";

class TunerControlTextsWritten : public ::testing::TestWithParam<WriteCase> {};

// One body serves both groups of cases, the values and the labels, and compares the complete
// strings, so member order and spacing count.
TEST_P(TunerControlTextsWritten, ByteForByte)
{
    EXPECT_EQ(GetParam().expected, written(GetParam().write));
}

// Enumerations are written as bare numbers and error rates with six decimals: 0.001f becomes
// 0.001000, and 1e10f is written out in full without an exponent. Byte-sized members such as
// ensemble appear as numbers and not as characters, so 255 is the text 255.
INSTANTIATE_TEST_SUITE_P(
    Values, TunerControlTextsWritten,
    ::testing::Values(
        WriteCase{"Tuner", [](CJSONOStream& os) { toJSON(os, static_cast<Tuner>(3)); }, "3"},
        WriteCase{"DeviceState", [](CJSONOStream& os) { toJSON(os, static_cast<DeviceState>(2)); }, "2"},
        WriteCase{"BerWithViterbi", [](CJSONOStream& os) { toJSON(os, ber(0.5f, true)); },
                  R"({"ber":0.500000,"viterbi":1})"},
        WriteCase{"BerNegativeAndLarge",
                  [](CJSONOStream& os) {
                      // Two objects written one after the other stand directly side by side. A
                      // single object's writer adds no separator; the commas come from the list
                      // writers.
                      toJSON(os, ber(-1.25f, false));
                      toJSON(os, ber(1e10f, false));
                  },
                  R"({"ber":-1.250000,"viterbi":0}{"ber":10000000000.000000,"viterbi":0})"},
        WriteCase{"TunerQuality", [](CJSONOStream& os) { toJSON(os, quality(2, ber(0.001f, false), 255, 0, 17)); },
                  R"({"role":2,"berFic":{"ber":0.001000,"viterbi":0},"ensemble":255,"audio":0,"following":17})"},
        WriteCase{"TunerQualities",
                  [](CJSONOStream& os) {
                      toJSON(os, listOf<TunerQuality>(
                                     {quality(0, ber(0, false), 1, 2, 3), quality(1, ber(0.25f, true), 4, 5, 6)}));
                  },
                  R"([{"role":0,"berFic":{"ber":0.000000,"viterbi":0},"ensemble":1,"audio":2,"following":3},)"
                  R"({"role":1,"berFic":{"ber":0.250000,"viterbi":1},"ensemble":4,"audio":5,"following":6}])"},
        WriteCase{"NoTunerQualities", [](CJSONOStream& os) { toJSON(os, TVQVector<TunerQuality>()); }, "[]"},
        WriteCase{"AudioState",
                  [](CJSONOStream& os) {
                      AudioState a;
                      // valid is not set here, so the expected 0 also fixes its default.
                      a.muted = true;
                      toJSON(os, a);
                  },
                  R"({"muted":1,"valid":0})"},
        WriteCase{"Time", [](CJSONOStream& os) { toJSON(os, dateAndTime(0).time); },
                  R"({"hour":23,"minute":59,"second":58,"fraction":4000000000})"},
        WriteCase{"DateLargestYear",
                  [](CJSONOStream& os) {
                      Date d = dateAndTime(0).date;
                      d.year = 65535;
                      toJSON(os, d);
                  },
                  R"({"year":65535,"month":12,"day":16})"},
        WriteCase{"DateAndTimeNegativeOffset", [](CJSONOStream& os) { toJSON(os, dateAndTime(-2)); },
                  R"({"date":{"year":2026,"month":12,"day":16},)"
                  R"("time":{"hour":23,"minute":59,"second":58,"fraction":4000000000},"localTimeOffset":-2})"},
        WriteCase{"DateAndTimeOffsetExtremes",
                  [](CJSONOStream& os) {
                      // Adding 0 turns the signed char into an int before it reaches the stream,
                      // so that it is written as the number -128. The addition binds tighter than
                      // <<, so no brackets are needed.
                      os << dateAndTime(-128).localTimeOffset + 0;
                      toJSON(os, dateAndTime(127));
                  },
                  R"(-128{"date":{"year":2026,"month":12,"day":16},)"
                  R"("time":{"hour":23,"minute":59,"second":58,"fraction":4000000000},"localTimeOffset":127})"},
        WriteCase{"ModuleErrors",
                  [](CJSONOStream& os) {
                      ModuleError e;
                      e.moduleId = 200;
                      e.wrongFirmware = true;
                      e.uartCommunicationFailed = true;
                      // The second element is a default ModuleError and must come out with all its
                      // members, each as 0. In the first, the SPI flag is left unset between two
                      // set ones, which shows a mix-up of neighbours.
                      toJSON(os, listOf<ModuleError>({e, ModuleError()}));
                  },
                  R"([{"moduleId":200,"wrongFirmware":1,"spiCommunicationFailed":0,"uartCommunicationFailed":1},)"
                  R"({"moduleId":0,"wrongFirmware":0,"spiCommunicationFailed":0,"uartCommunicationFailed":0}])"},
        WriteCase{"CodingData",
                  [](CJSONOStream& os) {
                      CodingData c;
                      c.regionCode = static_cast<RegionCode>(3);
                      // The top bit is set, so the flags have to be written unsigned, as
                      // 2147483649.
                      c.codingFlags = 0x80000001u;
                      toJSON(os, c);
                  },
                  R"({"regionCode":3,"codingFlags":2147483649})"},
        WriteCase{"VersionNumbers",
                  [](CJSONOStream& os) {
                      VersionNumber v;
                      v.majorVersion = 1;
                      v.minorVersion = 65535;
                      toJSON(os, v);
                      // The same value is written alone and then as a list of one, so the expected
                      // text holds the object twice, the second time in brackets. patchVersion is
                      // left at its default of 0.
                      toJSON(os, listOf<VersionNumber>({v}));
                  },
                  R"({"majorVersion":1,"minorVersion":65535,"patchVersion":0})"
                  R"([{"majorVersion":1,"minorVersion":65535,"patchVersion":0}])"},
        WriteCase{"TunerState", [](CJSONOStream& os) { toJSON(os, tunerState()); }, kTunerState},
        WriteCase{"TunerStates",
                  [](CJSONOStream& os) {
                      toJSON(os, listOf<TunerState>({tunerState(), tunerState()}));
                  },
                  "[" + kTunerState + "," + kTunerState + "]"}));

// Labels go through the JSON writer's escaping, not the tuner string writer:
// control bytes other than \t \n \f \r stay raw, an escape already in the text
// has its backslash doubled.
INSTANTIATE_TEST_SUITE_P(Labels, TunerControlTextsWritten,
                         ::testing::Values(WriteCase{"FrequencyStateTabAndQuote",
                                                     [](CJSONOStream& os) {
                                                         // The label holds a real tab and real quotes, which
                                                         // are written as \t and \". locked is not set and
                                                         // comes out as 0.
                                                         FrequencyState f;
                                                         f.frequency = 174928;
                                                         f.label = "5A\t\"x\"";
                                                         toJSON(os, f);
                                                     },
                                                     R"({"frequency":174928,"label":"5A\t\"x\"","locked":0})"},
                                           WriteCase{"ComponentStateEscapeInText",
                                                     [](CJSONOStream& os) {
                                                         ComponentState c;
                                                         // The label is an a, a backslash, an n, a b, byte 1
                                                         // and a slash. The backslash is doubled, byte 1
                                                         // passes through as it is, and the slash becomes \/.
                                                         // The expected text is an ordinary literal because a
                                                         // raw one could not express byte 1 as an escape.
                                                         c.label = "a\\nb\x01/";
                                                         toJSON(os, c);
                                                     },
                                                     "{\"id\":0,\"label\":\"a\\\\nb\x01\\/\",\"charSet\":0}"},
                                           WriteCase{"ServiceStateLargeId",
                                                     [](CJSONOStream& os) {
                                                         ServiceState sv;
                                                         sv.id = 0xE0F2F8A1u;
                                                         sv.label = "K\xC3\xB6ln";
                                                         sv.charSet = 65535;
                                                         toJSON(os, sv);
                                                     },
                                                     "{\"id\":3774019745,\"label\":\"K\xC3\xB6ln\",\"charSet\":65535}"},
                                           WriteCase{"EnsembleState",
                                                     [](CJSONOStream& os) {
                                                         EnsembleState e;
                                                         e.id = 1;
                                                         e.ecc = 255;
                                                         e.label = "\r\n";
                                                         toJSON(os, e);
                                                     },
                                                     R"({"id":1,"ecc":255,"label":"\r\n","charSet":0})"}));

// ------------------------------------------------------------------ readers

class TunerControlTextsRead : public ::testing::TestWithParam<ReadCase> {};

// The position is compared here, while the target is compared inside readAndCheck, which is why a
// case gives both a starting and an expected value.
TEST_P(TunerControlTextsRead, TargetAndErrorPosition)
{
    const ReadOutcome r = GetParam().readAndCheck(GetParam().text);
    EXPECT_EQ(GetParam().errorAt, r.errorAt) << GetParam().text;
}

FrequencyElement element(unsigned int frequency, const char* label)
{
    FrequencyElement e;
    e.frequency = frequency;
    e.label = label;
    return e;
}

// The lambdas fix which overload of fromJSON is meant, one for the whole table and one for a
// single element.
const auto readTable = [](CJSONIStream& is, TVQVector<FrequencyElement>& v) { fromJSON(is, v); };
const auto readElement = [](CJSONIStream& is, FrequencyElement& v) { fromJSON(is, v); };

INSTANTIATE_TEST_SUITE_P(
    FrequencyTable, TunerControlTextsRead,
    ::testing::Values(
        readCase("OneElement", R"([{"frequency":174928,"label":"5A"}])", -1, TVQVector<FrequencyElement>(),
                 listOf<FrequencyElement>({element(174928, "5A")}), readTable),
        readCase("EmptiedFirst", "[]", -1, listOf<FrequencyElement>({element(1, "x")}), TVQVector<FrequencyElement>(),
                 readTable),
        readCase("HexNullEscapesAnyOrder", R"([{"label":"5\tA\u0041","frequency":0x2AB50} {"frequency":null}])", -1,
                 TVQVector<FrequencyElement>(), listOf<FrequencyElement>({element(174928, "5\tA0041"), element(0, "")}),
                 readTable),
        // The first element stays complete, the second as far as it was read.
        readCase("UnknownKeyInSecond", R"([{"frequency":174928,"label":"5A"},{"frequency":176640,"lab":"5B"}])", 61,
                 TVQVector<FrequencyElement>(), listOf<FrequencyElement>({element(174928, "5A"), element(176640, "")}),
                 readTable),
        readCase("NotAnArray", R"({"frequency":1})", 1, listOf<FrequencyElement>({element(1, "x")}),
                 TVQVector<FrequencyElement>(), readTable),
        readCase("LabelNotAString", R"({"label":5})", 9, element(1, "x"), element(1, "x"), readElement),
        // A negative frequency would reach the device wrapped: refused at its token.
        readCase("FrequencyNegativeRefused", R"({"frequency":-1})", 13, FrequencyElement(), element(0, ""),
                 readElement)));

// null resets the value to 0, which differs from a refused token, where the old value stays: 5
// becomes 0 with null, but 7 survives the quoted "3". Hexadecimal is accepted, so 0x10 gives 16. A
// boolean is no number here and is refused at its first character.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, TunerControlTextsRead,
    ::testing::Values(readCase("BandType", "3", -1, BandType{}, static_cast<BandType>(3),
                               [](CJSONIStream& is, BandType& v) { fromJSON(is, v); }),
                      readCase("BandTypeNotANumber", R"("3")", 1, static_cast<BandType>(7), static_cast<BandType>(7),
                               [](CJSONIStream& is, BandType& v) { fromJSON(is, v); }),
                      readCase("TunerRoleHex", "0x10", -1, TunerRole{}, static_cast<TunerRole>(16),
                               [](CJSONIStream& is, TunerRole& v) { fromJSON(is, v); }),
                      readCase("TunerRoleNull", "null", -1, static_cast<TunerRole>(5), TunerRole{},
                               [](CJSONIStream& is, TunerRole& v) { fromJSON(is, v); }),
                      // A whole unsigned word: -1 is refused, never read as 4294967295.
                      readCase("RegionCodeNegative", "-1", 0, static_cast<RegionCode>(2), static_cast<RegionCode>(2),
                               [](CJSONIStream& is, RegionCode& v) { fromJSON(is, v); }),
                      readCase("RegionCodeWholeWord", "4294967295", -1, RegionCode{},
                               static_cast<RegionCode>(0xFFFFFFFFu),
                               [](CJSONIStream& is, RegionCode& v) { fromJSON(is, v); }),
                      readCase("RegionCodeBoolean", "true", 0, static_cast<RegionCode>(2), static_cast<RegionCode>(2),
                               [](CJSONIStream& is, RegionCode& v) { fromJSON(is, v); })));

TEST(FrequencyElementReader, UnknownKeyIsLoggedAtNotice)
{
    testsupport::SlogCapture slog;
    // The unknown key "labels" begins with the known "label", so the text also checks that keys
    // are compared in full.
    const std::string text = R"([{"frequency":1},{"frequency":2,"labels":"x"}])";
    TVQVector<FrequencyElement> table;
    // An unknown key makes the read fail; it is not merely logged and skipped.
    EXPECT_FALSE(runReader(text, [&](CJSONIStream& is) { fromJSON(is, table); }).good());
    const auto lines = slog.linesWith("Unknown Struct Member TKPDabTunerControl::FrequencyElement &::labels");
    // This has to be an assertion that ends the test, because the next line uses the first entry.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(4, lines[0].severity);
}

} // namespace
