// The request parameter reader: an object's members against a table of expected keys, the
// two rules for keys of no member and for commas, what the outcome says (whole, malformed,
// out of range, unknown key met, members read), nested objects and arrays as the services
// read them; the range check of numbers by key; and each service's unknown-key report text
// where it goes.
#include "app/json/RequestParameters.h"
#include "app/json/JSONTKPTunerStation.h"
#include "app/json/JSONTKPTunerTypes.h"
#include "app/json/RequestReports.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "tests/support/SlogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using RequestParameters::Commas;
using RequestParameters::member;
using RequestParameters::Member;
using RequestParameters::Outcome;
using RequestParameters::Result;
using RequestParameters::Rules;
using RequestParameters::UnknownKey;

// A checking reader: values above 10 are read but do not fit.
bool readSmall(CJSONIStream& s, int& value)
{
    s >> value;
    return value <= 10;
}

void collect(const void* context, std::string_view key)
{
    auto& keys = *static_cast<std::vector<std::string>*>(const_cast<void*>(context));
    keys.emplace_back(key);
}

// The members of one read and what they hold afterwards, as one line.
struct Targets {
    bool flag = false;
    unsigned int word = 99;
    CVQString text;
    unsigned char narrow = 7;
    int small = 0;
    TKPTunerStation::StationSelector station;
    TVQVector<CVQString> props;

    std::string summary() const
    {
        std::ostringstream out;
        out << "flag=" << flag << " word=" << word << " text=" << text.c_str() << " narrow=" << int(narrow)
            << " small=" << small << " station=" << station.frequency << "/" << station.id.getSize() << " props=";
        for (int i = 0; i < props.getSize(); ++i) {
            out << (i > 0 ? "," : "") << props.get(i)->c_str();
        }
        return out.str();
    }
};

const char* const kUntouched = "flag=0 word=99 text= narrow=7 small=0 station=0/0 props=";

struct Case {
    const char* name;
    const char* text;
    UnknownKey unknown;
    Commas commas;
    Result result;
    unsigned int membersRead; // bits in the order flag, word, text, narrow, small, station, props
    const char* reported;     // the reported keys, joined by "|"
    const char* values;       // Targets::summary afterwards; null: as untouched
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name << " " << c.text;
}

class RequestParametersRead : public testing::TestWithParam<Case> {};

TEST_P(RequestParametersRead, OutcomeReportsAndValues)
{
    const Case& c = GetParam();
    Targets t;
    const Member members[] = {member("flag", t.flag),
                              member("word", t.word),
                              member("text", t.text),
                              member("narrow", t.narrow),
                              member("small", t.small, readSmall),
                              member("station", t.station),
                              member("props", t.props, TKPTunerTypes::fromJSON)};
    std::vector<std::string> reported;
    CJSONIStream s(c.text);
    const Outcome outcome = RequestParameters::read(s, members, 7, Rules(c.unknown, c.commas), {&collect, &reported});

    EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result));
    EXPECT_EQ(outcome.membersRead, c.membersRead);
    std::string joined;
    for (const std::string& key : reported) {
        joined += (joined.empty() ? "" : "|") + key;
    }
    EXPECT_EQ(joined, c.reported);
    EXPECT_EQ(outcome.unknownKey, !reported.empty());
    EXPECT_EQ(t.summary(), c.values != nullptr ? c.values : kUntouched);
    // A malformed text leaves the stream's error set; a read object leaves it just past "}".
    if (c.result == Result::Malformed) {
        EXPECT_NE(s.mErrorPos, nullptr);
    } else {
        ASSERT_EQ(s.mErrorPos, nullptr);
        EXPECT_EQ(s.mPos[-1], '}');
    }
}

constexpr UnknownKey kAsKey = UnknownKey::ValueAsKey;
constexpr UnknownKey kFails = UnknownKey::Fails;
constexpr Commas kOptional = Commas::Optional;
constexpr Commas kRequired = Commas::Required;
constexpr Result kWhole = Result::Whole;
constexpr Result kMalformed = Result::Malformed;
constexpr Result kOutOfRange = Result::OutOfRange;

INSTANTIATE_TEST_SUITE_P(
    Rules, RequestParametersRead,
    testing::Values(
        // Members in any order, white space, nested object and array; a key left out keeps
        // the caller's value; null reads as 0; a repeated key overwrites.
        Case{"Empty", " { } ", kAsKey, kRequired, kWhole, 0, "", nullptr},
        Case{"AllInAnyOrder",
             R"( {"props":["a","b"], "station":{"frequency":5,"id":[1,2,3]},"small":10,"narrow":255,)"
             R"("text":"x\"y","word":0xFFFFFFFF,"flag":true} )",
             kAsKey, kRequired, kWhole, 0x7F, "",
             "flag=1 word=4294967295 text=x\"y narrow=255 small=10 station=5/3 props=a,b"},
        Case{"NullAndRepeat", R"({"word":null,"small":3,"small":4})", kAsKey, kRequired, kWhole, 0x12, "",
             "flag=0 word=0 text= narrow=7 small=4 station=0/0 props="},
        Case{"TextAfterTheObjectNotRead", R"({"word":1} trailing)", kFails, kOptional, kWhole, 0x2, "",
             "flag=0 word=1 text= narrow=7 small=0 station=0/0 props="},
        // Commas: optional anywhere between members, or required exactly between them.
        Case{"CommasLeftOutOrDoubled", R"({,"word":1 "flag":true,,})", kAsKey, kOptional, kWhole, 0x3, "",
             "flag=1 word=1 text= narrow=7 small=0 station=0/0 props="},
        Case{"RequiredCommaMissing", R"({"word":1 "flag":true})", kAsKey, kRequired, kMalformed, 0x2, "",
             "flag=0 word=1 text= narrow=7 small=0 station=0/0 props="},
        Case{"RequiredNoTrailingComma", R"({"word":1,})", kAsKey, kRequired, kMalformed, 0x2, "",
             "flag=0 word=1 text= narrow=7 small=0 station=0/0 props="},
        Case{"RequiredNoLeadingComma", R"({,"word":1})", kAsKey, kRequired, kMalformed, 0, "", nullptr},
        // Not such an object.
        Case{"Array", "[1]", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"EmptyText", "", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"Nonsense", "nonsense", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"BrokenOff", R"({"word":3)", kAsKey, kOptional, kMalformed, 0x2, "",
             "flag=0 word=3 text= narrow=7 small=0 station=0/0 props="},
        Case{"KeyNotAString", R"({word:3})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"NumberAsKey", R"({3:3})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"ColonMissing", R"({"word" 3})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"ValueMissing", R"({"word":})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        // Values of the wrong type, or beyond a narrow field: the reading fails there.
        Case{"BoolAsNumber", R"({"flag":1})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"WordAsText", R"({"word":"7"})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"TextAsNumber", R"({"text":5})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"NarrowBeyond", R"({"narrow":256})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"ObjectAsArray", R"({"station":[1]})", kAsKey, kOptional, kMalformed, 0, "", nullptr},
        Case{"ArrayAsObject", R"({"props":{"a":1}})", kAsKey, kOptional, kMalformed, 0, "",
             "flag=0 word=99 text= narrow=7 small=0 station=0/0 props="},
        // A nested object's unknown key is its codec's to report, not the parameter reader's.
        Case{"NestedUnknownKey", R"({"station":{"frequency":5,"x":1}})", kAsKey, kOptional, kMalformed, 0, "",
             "flag=0 word=99 text= narrow=7 small=0 station=5/0 props="},
        // A member read and then read again wrongly no longer counts as read.
        Case{"RereadFails", R"({"narrow":3,"narrow":"x"})", kAsKey, kOptional, kMalformed, 0, "",
             "flag=0 word=99 text= narrow=3 small=0 station=0/0 props="},
        // A value that parses but does not fit: the reading goes on, the outcome says so.
        Case{"OutOfRange", R"({"small":11,"word":2})", kAsKey, kOptional, kOutOfRange, 0x12, "",
             "flag=0 word=2 text= narrow=7 small=11 station=0/0 props="},
        Case{"OutOfRangeThenMalformed", R"({"small":11,"word":"x"})", kAsKey, kOptional, kMalformed, 0x10, "",
             "flag=0 word=99 text= narrow=7 small=11 station=0/0 props="},
        // Unknown keys, value read as the next key: only a string followed by ":" goes on.
        Case{"UnknownValueIsKey", R"({"x":"word":4})", kAsKey, kRequired, kWhole, 0x2, "x",
             "flag=0 word=4 text= narrow=7 small=0 station=0/0 props="},
        Case{"UnknownNumberValue", R"({"word":4,"x":1})", kAsKey, kRequired, kMalformed, 0x2, "x",
             "flag=0 word=4 text= narrow=7 small=0 station=0/0 props="},
        Case{"UnknownStringValueThenEnd", R"({"x":"y"})", kAsKey, kOptional, kMalformed, 0, "x", nullptr},
        Case{"UnknownEmptyValue", R"({"x":})", kAsKey, kOptional, kMalformed, 0, "x", nullptr},
        Case{"UnknownCommaValue", R"({"x":,"word":1})", kAsKey, kOptional, kMalformed, 0, "x", nullptr},
        Case{"UnknownChain", R"({"x":"y":"z":2})", kAsKey, kOptional, kMalformed, 0, "x|y|z", nullptr},
        Case{"UnknownKeyAsWritten", R"({"w\u006frd":1})", kAsKey, kOptional, kMalformed, 0, "w\\u006frd", nullptr},
        Case{"CaseMatters", R"({"Word":"word":1})", kAsKey, kOptional, kWhole, 0x2, "Word",
             "flag=0 word=1 text= narrow=7 small=0 station=0/0 props="},
        // Unknown keys that fail the reading: what was read before stays.
        Case{"UnknownFails", R"({"word":4,"x":"word":5})", kFails, kOptional, kMalformed, 0x2, "x",
             "flag=0 word=4 text= narrow=7 small=0 station=0/0 props="},
        Case{"UnknownFirstFails", R"({"x":1,"word":5})", kFails, kOptional, kMalformed, 0, "x", nullptr}));

TEST(RequestParameters, NullTextAndManyMembers)
{
    int unused = 0;
    const Member one[] = {member("unused", unused)};
    const Outcome none = RequestParameters::read(static_cast<const char*>(nullptr), one, UnknownKey::Fails, {});
    EXPECT_EQ(static_cast<int>(none.result), static_cast<int>(Result::Malformed));

    // Members past the 32nd are read, only not recorded.
    std::vector<unsigned int> values(40, 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("k" + std::to_string(i));
    }
    std::vector<Member> members;
    for (int i = 0; i < 40; ++i) {
        members.push_back(member(names[i].c_str(), values[i]));
    }
    const Outcome outcome =
        RequestParameters::read(R"({"k0":1,"k31":2,"k39":3})", members.data(), members.size(), UnknownKey::Fails, {});
    EXPECT_TRUE(outcome.whole());
    EXPECT_EQ(outcome.membersRead, 0x80000001u);
    EXPECT_TRUE(outcome.has(31));
    EXPECT_FALSE(outcome.has(39));
    EXPECT_EQ(values[39], 3u);
}

TEST(RequestParameters, NumbersInRangeByKey)
{
    using namespace RequestParameters;
    const Range ranges[] = {u32("frequency"), i32("mode"), i16("delay")};
    const struct {
        const char* text;
        bool inRange;
    } cases[] = {
        {R"({"frequency":4294967295,"mode":-2147483648,"delay":-32768})", true},
        {R"({"frequency":0xFFFFFFFF,"delay":32767,"mode":2147483647})", true},
        {R"({"frequency":-0,"delay":null})", true},
        {R"({"frequency":4294967296})", false},
        {R"({"frequency":0x100000000})", false},
        {R"({"frequency":-1})", false},
        {R"({"mode":2147483648})", false},
        {R"({"delay":-32769})", false},
        // At any depth, and a number in an array stands under the array's key.
        {R"({"station":{"frequency":99999999999}})", false},
        {R"({"delay":[1,2,-32769]})", false},
        {R"({"list":[{"delay":1},{"delay":40000}]})", false},
        // A key of no range, a value no number, or text that is not JSON: left to the reader.
        {R"({"other":-99999999999,"frequency":"-1"})", true},
        {R"({"frequency":1.5})", true},
        {"nonsense", true},
        {"", true},
        // Nesting deeper than any parameter object is refused.
        {"[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]", false},
        {"[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbersInRange(c.text, ranges), c.inRange) << c.text;
    }
    EXPECT_TRUE(numbersInRange(nullptr, ranges));
}

// With the reader's members, the walk pairs the keys and values of the outermost object as
// the reader does: after a key of no member its value is the next key (so the number after
// it stands under that key), a member's string value is no key, and with commas optional
// a key may follow a value directly. It once took such values and keys for one another,
// and numbers beyond their fields passed unchecked.
TEST(RequestParameters, NumbersInRangePairsKeysAsTheReaderDoes)
{
    using namespace RequestParameters;
    const Range ranges[] = {u32("frequency"), i32("mode")};
    unsigned int frequency = 0;
    int mode = 0;
    CVQString label;
    const Member members[] = {member("frequency", frequency), member("mode", mode), member("label", label)};
    const struct {
        const char* text;
        UnknownKey rule;
        bool inRange;
    } cases[] = {
        {R"({"x":"frequency":4294967296})", UnknownKey::ValueAsKey, false},
        {R"({"x":"y":"mode":2147483648,"frequency":1})", UnknownKey::ValueAsKey, false},
        {R"({"frequency":1 "mode":2147483648})", UnknownKey::ValueAsKey, false},
        {R"({"frequency":1 "x":"mode":-2147483649})", UnknownKey::ValueAsKey, false},
        {R"({"x":"frequency":4294967295,"mode":-2147483648})", UnknownKey::ValueAsKey, true},
        {R"({"label":"frequency","mode":1})", UnknownKey::ValueAsKey, true},
        {R"({"label":"mode":99999999999})", UnknownKey::ValueAsKey, true},
        // Where the reader fails at an unknown key, its value is a value: left to the reader.
        {R"({"x":"frequency":4294967296})", UnknownKey::Fails, true},
        // A number after an unknown key stands under that key, as before.
        {R"({"frequency":4294967296,"x":1})", UnknownKey::ValueAsKey, false},
        {R"({"x":1,"frequency":4294967296})", UnknownKey::ValueAsKey, false},
        // Nested objects are read by their own readers: an unknown key there fails.
        {R"({"station":{"x":"frequency":4294967296}})", UnknownKey::ValueAsKey, true},
        {R"({"station":{"frequency":1 "mode":2147483648}})", UnknownKey::ValueAsKey, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbersInRange(c.text, ranges, members, c.rule), c.inRange) << c.text;
    }
}

// Each service's unknown-key text: trace warnings or messages (seen through the trace's
// system-log medium) or straight system-log lines, with the key cut where the service
// cuts it.
TEST(RequestParameters, UnknownKeyReportsKeepTheirServicesTexts)
{
    testsupport::SlogCapture slog;
    CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
    manager.setSilent(false);
    for (const char* group :
         {"radiomux_CVIVIZUTKPTunerStationServer", "radiomux_CVIVIZUTKPDabTunerControlServer",
          "radiomux_CVIVIZUTKPTunerFollowingMasterServer", "radiomux_CVIVIZUTKPTunerAnnouncementServer"}) {
        ASSERT_TRUE(manager.configureScopesByName(group, VQTraceLevel::eMessage | VQTraceLevel::eWarning,
                                                  VQTraceMedia::eSysLog))
            << group;
    }
    const std::string longKey(300, 'k');
    const struct {
        void (*report)(const void*, std::string_view);
        const char* context;
        std::string key;
        std::string message;
        const char* medium; // the trace's warning or message mark, or "" for a system-log line
    } cases[] = {
        {RequestReports::station, "CVIVIZUTKPTunerStationServer::requestStartTune", "stationx",
         "Unknown Parameter CVIVIZUTKPTunerStationServer::requestStartTune - stationx", "[WRN]"},
        {RequestReports::station, "CVIVIZUTKPTunerStationServer::request", longKey,
         "Unknown Parameter CVIVIZUTKPTunerStationServer::request - " + longKey.substr(0, 200), "[WRN]"},
        {RequestReports::tunerControlTraced, "requestSwapTunerRoles", "role3",
         "Unknown Parameter CVIVIZUTKPDabTunerControlServer::requestSwapTunerRoles - role3", "[WRN]"},
        {RequestReports::tunerControlLogged, "requestSetDiagSwitch", longKey,
         "Unknown Parameter CVIVIZUTKPDabTunerControlServer::requestSetDiagSwitch - " + longKey.substr(0, 127), ""},
        {RequestReports::tunerControlValidateForm, "requestValidateFrequencyLabel", "lbl",
         "CVIVIZUTKPDabTunerControlServer::requestValidateFrequencyLabel: Unknown Parameter - lbl", "[WRN]"},
        {RequestReports::followingMaster, "requestSetFollowingSwitch", "enabled",
         "Unknown Parameter CVIVIZUTKPTunerFollowingMasterServer::requestSetFollowingSwitch - enabled", "[MSG]"},
        {RequestReports::announcement, "requestAbortTune", "handle",
         "Unknown Parameter CVIVIZUTKPTunerAnnouncementServer::requestAbortTune - handle", "[MSG]"},
    };
    for (const auto& c : cases) {
        // The key arrives as it stands in a longer text: only its own bytes are written.
        const std::string text = c.key + "\":tail";
        c.report(c.context, std::string_view(text.data(), c.key.size()));
        const auto lines = slog.linesWith(c.message);
        ASSERT_EQ(1u, lines.size()) << c.message;
        const bool warning = std::string(c.medium) == "[WRN]";
        EXPECT_EQ(warning || c.medium[0] == '\0' ? 4 : 5, lines[0].severity) << c.message;
        if (c.medium[0] != '\0') {
            EXPECT_NE(std::string::npos, lines[0].text.find(std::string(c.medium) + "@")) << lines[0].text;
        } else {
            EXPECT_EQ(std::string::npos, lines[0].text.find("]@")) << lines[0].text;
        }
        EXPECT_EQ(std::string::npos, lines[0].text.find(c.message + "k")) << "key not cut";
        EXPECT_EQ(std::string::npos, lines[0].text.find("tail")) << lines[0].text;
    }
}

TEST(RequestParameters, FollowingSlaveSignalReportGoesToStandardOutput)
{
    testing::internal::CaptureStdout();
    const std::string text = "occupation\":1";
    RequestReports::followingSlaveSignal("occupationState", std::string_view(text.data(), 10));
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CVIVIZUTKPTunerFollowingSlaveClient: unexpected member occupation in occupationState\n");
}

} // namespace
