// XRB trace filters: the three filter texts, the filter table's answers, the
// filter file and the remote functions of the trace tool.
#include "framework/trace/VQDebug.h"

#include "framework/CVQByteStream.h"
#include "framework/VQCommandLineOptions.h"
#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/CVQTraceMessageData.h"
#include "framework/trace/CVQTraceScopeManager.h"
#include "framework/trace/IVQTraceChannel.h"
#include "tests/framework/FrameworkFixture.h"
#include "tests/framework/FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The filter table sits behind static functions and is shared by the whole process, so the tests
// that expect "Filter added" need a table that does not hold the same key and update id yet.
class VQDebugTest : public FrameworkTest {
protected:
    // Lets the filter scopes write their messages, warnings and errors to the system log.
    static void traceToSlog()
    {
        CVQTraceScopeManager& manager = CVQTraceScopeManager::getInstance();
        // Silence overrides the filters, so both steps are needed before a line reaches the log.
        manager.setSilent(false);
        ASSERT_TRUE(manager.configureScopesByName("XRB_trace_VQDebug", 0x62, 0x04));
    }

    // The texts of the traced lines, without their "[MSG]@time (pid.tid): " prefix.
    std::vector<std::string> tracedTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : mSlog.lines()) {
            // The first "): " ends the prefix, so a text may hold the same characters again. In
            // "[MSG]@12 (7.9): hello" it is found at 13 and the text starts at 16. Log lines
            // without "]@" are no trace lines and are left out.
            const size_t at = line.text.find("): ");
            if (line.text.find("]@") != std::string::npos && at != std::string::npos) {
                texts.push_back(line.text.substr(at + 3));
            }
        }
        return texts;
    }

    // Goes through the remote function, so the three texts are checked and converted on the way. A
    // key and update id already in the table would be answered "Filter updated" and fail here. The
    // assertion leaves this helper only; the calling test goes on.
    static void add(const char* key, const char* updateId, const char* mode)
    {
        ASSERT_EQ(std::string(VQDebug::remoteAddXRBFilter(key, updateId, mode).c_str()), "Filter added")
            << key << " " << updateId << " " << mode;
    }
};

// ---- the three texts -----------------------------------------------------------

struct KeyCase {
    const char* text;
    bool valid;
    // The key after normalising; not looked at when valid is false.
    const char* stored;
};

// Lets a failing case show its text instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const KeyCase& c)
{
    return out << '"' << c.text << '"';
}

class ServiceNameTest : public VQDebugTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ServiceNameTest, IsCheckedAndNormalised)
{
    // The check rewrites its argument in place, so it needs a string of its own that can be
    // compared afterwards.
    CVQString key(GetParam().text);
    EXPECT_EQ(VQDebug::checkServiceName(key), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_STREQ(key.c_str(), GetParam().stored);
    }
}

// A key needs exactly one dot: "ab" and "**" have none, "a.b.c" has two. An empty text and a lone
// "*" are widened to "*.*", and the parts around the dot may be empty, as "." shows. A tab is
// allowed, while the control characters 0x01 and 0x7f and bytes beyond ASCII are refused.
INSTANTIATE_TEST_SUITE_P(
    Keys, ServiceNameTest,
    ::testing::Values(KeyCase{"DABTunerXRBDevice.TKPTunerStation", true, "DABTunerXRBDevice.TKPTunerStation"},
                      KeyCase{"", true, "*.*"}, KeyCase{"*", true, "*.*"}, KeyCase{"*.*", true, "*.*"},
                      KeyCase{"a.*", true, "a.*"}, KeyCase{"*.b", true, "*.b"}, KeyCase{".", true, "."},
                      KeyCase{"a\tb.c", true, "a\tb.c"}, KeyCase{"a.b.c", false, ""}, KeyCase{"ab", false, ""},
                      KeyCase{"**", false, ""}, KeyCase{"a\x01.b", false, ""}, KeyCase{"a\x7f.b", false, ""},
                      KeyCase{"\xc3\xa4.b", false, ""}));

// A conversion of a filter text into a number: the update-id selector or the mode.
struct NumberCase {
    const char* text;
    bool valid;
    // The number expected after the conversion; not looked at when valid is false.
    unsigned int value;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c)
{
    return out << '"' << c.text << '"';
}

// The function under test is a template argument: both conversions have the same signature, so one
// fixture serves them, and each alias below is a suite with its own table of cases.
template <bool (*Convert)(CVQString const&, unsigned int&)>
class ConversionTest : public VQDebugTest, public ::testing::WithParamInterface<NumberCase> {
protected:
    static void check()
    {
        // No case expects this start value, so a conversion that reports success without writing
        // its result fails.
        unsigned int value = 0x12345678;
        EXPECT_EQ(Convert(GetParam().text, value), GetParam().valid);
        if (GetParam().valid) {
            EXPECT_EQ(value, GetParam().value);
        }
    }
};

using UpdateIdTest = ConversionTest<VQDebug::checkUpdateID>;
using ModeTest = ConversionTest<VQDebug::checkModeFlags>;

TEST_P(UpdateIdTest, SelectsItsIds)
{
    check();
}

TEST_P(ModeTest, GivesTheModeBits)
{
    check();
}

// Empty or a leading "*" selects all ids, a leading "A" the attributes. Responses and requests
// need three letters: "RE" is refused. Capitals count, so "att" is no selector. Anything else must
// begin with a digit: "17abc" gives 17, while " 5" and "-1" fail. Numbers past 32 bits, such as
// 4294967296, are refused and not cut.
INSTANTIATE_TEST_SUITE_P(Selectors, UpdateIdTest,
                         ::testing::Values(NumberCase{"", true, 0xFFFFFFFF}, NumberCase{"*", true, 0xFFFFFFFF},
                                           NumberCase{"*anything", true, 0xFFFFFFFF}, NumberCase{"A", true, 0xFFFFFFFE},
                                           NumberCase{"ATT", true, 0xFFFFFFFE}, NumberCase{"RES", true, 0xBFFFFFFE},
                                           NumberCase{"RESPONSES", true, 0xBFFFFFFE},
                                           NumberCase{"REQ", true, 0x7FFFFFFE}, NumberCase{"0x5", true, 5},
                                           NumberCase{"0xC0000001", true, 0xC0000001},
                                           NumberCase{"0xffffffff", true, 0xFFFFFFFF}, NumberCase{"17", true, 17},
                                           NumberCase{"17abc", true, 17}, NumberCase{"4294967295", true, 0xFFFFFFFF},
                                           NumberCase{"0x", false, 0}, NumberCase{"0xg", false, 0},
                                           NumberCase{"abc", false, 0}, NumberCase{"att", false, 0},
                                           NumberCase{"RE", false, 0}, NumberCase{"-1", false, 0},
                                           NumberCase{" 5", false, 0}, NumberCase{"4294967296", false, 0},
                                           NumberCase{"0x100000000", false, 0}));

// Letters are ORed as i=1, o=2, p=4 and unknown ones ignored, so "input" gives 1|4 = 5. Of a
// number only the low three bits count: 9 gives 1, and 18446744073709551623, which is 2^64+7,
// gives 7. A text that leaves no bit set, like "8", "x" or "O", is refused, but the empty text
// means input and output, 3.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(NumberCase{"", true, 3}, NumberCase{"i", true, 1}, NumberCase{"o", true, 2},
                                           NumberCase{"p", true, 4}, NumberCase{"iop", true, 7},
                                           NumberCase{"pi", true, 5}, NumberCase{"input", true, 5},
                                           NumberCase{"9", true, 1}, NumberCase{"0x6", true, 6},
                                           NumberCase{"0x9", true, 1}, NumberCase{"3x", true, 3},
                                           NumberCase{"18446744073709551623", true, 7}, NumberCase{"x", false, 0},
                                           NumberCase{"O", false, 0}, NumberCase{"0", false, 0},
                                           NumberCase{"8", false, 0}, NumberCase{"0x", false, 0}));

// ---- the table's answers --------------------------------------------------------

struct FilterLine {
    const char* key;
    const char* updateId;
    const char* mode;
};

// A question to the table: the flags expected for one full name and one update id.
struct Query {
    const char* name;
    unsigned int updateId;
    unsigned int flags;
};

struct FlagsCase {
    const char* what;
    std::vector<FilterLine> filters; // added in this order
    std::vector<Query> queries;
};

// Prints a failing case by its description.
std::ostream& operator<<(std::ostream& out, const FlagsCase& c)
{
    return out << c.what;
}

class TraceFlagsTest : public VQDebugTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(TraceFlagsTest, AnswerTheQueries)
{
    // The order of adding is part of a case, because among the filters of one key the newest match
    // answers.
    for (const FilterLine& filter : GetParam().filters) {
        add(filter.key, filter.updateId, filter.mode);
    }
    for (const Query& query : GetParam().queries) {
        // The flags are an OR over matching keys, so one wrong filter shows as a missing or an
        // extra bit in the sum.
        EXPECT_EQ(VQDebug::getXRBTraceFlags(query.name, query.updateId), query.flags)
            << query.name << " 0x" << std::hex << query.updateId;
    }
}

// A name is looked up under four keys: itself, role.*, *.service and *.*. Within a key the newest
// matching filter answers, and the four answers are ORed: with "*.* * o" and "a.b * ip", a.b gives
// 2|5 = 7 and a.c gives 2. The two top bits of an id set its class: 10 is a response, 11 an
// attribute, the rest are requests. 0xFFFFFFFF belongs to no class, so only a "*" filter matches
// it.
INSTANTIATE_TEST_SUITE_P(
    Filters, TraceFlagsTest,
    ::testing::Values(
        FlagsCase{"no filters", {}, {{"a.b", 1, 0}, {"a.b", 0xFFFFFFFF, 0}, {"x.y", 0xC0000000, 0}}},
        FlagsCase{
            "every sent message", {{"*.*", "*", "o"}}, {{"a.b", 1, 2}, {"x.y", 0x80000001, 2}, {"x.y", 0xFFFFFFFF, 2}}},
        FlagsCase{
            "newest filter of a key first", {{"a.b", "*", "i"}, {"a.b", "0x5", "p"}}, {{"a.b", 5, 4}, {"a.b", 6, 1}}},
        FlagsCase{"older specific filter hidden by a newer general one",
                  {{"a.b", "0x5", "p"}, {"a.b", "*", "i"}},
                  {{"a.b", 5, 1}}},
        FlagsCase{"the four keys are ORed", {{"*.*", "*", "o"}, {"a.b", "*", "ip"}}, {{"a.b", 7, 7}, {"a.c", 7, 2}}},
        FlagsCase{"role wildcard and responses",
                  {{"a.*", "RES", "i"}},
                  {{"a.x", 0x80000001, 1},
                   {"a.x", 0xBFFFFFFF, 1},
                   {"a.x", 0xC0000000, 0},
                   {"a.x", 0x7FFFFFFF, 0},
                   {"b.x", 0x80000001, 0}}},
        FlagsCase{"service wildcard and requests",
                  {{"*.b", "REQ", "o"}},
                  {{"z.b", 0x10, 2}, {"z.b", 0x80000000, 0}, {"z.bb", 0x10, 0}}},
        FlagsCase{"attributes",
                  {{"a.b", "ATT", "p"}},
                  {{"a.b", 0xC0000000, 4}, {"a.b", 0xFFFFFFFE, 4}, {"a.b", 0xBFFFFFFF, 0}, {"a.b", 0xFFFFFFFF, 0}}},
        FlagsCase{"an id outside every class only for all-filters",
                  {{"a.b", "REQ", "i"}, {"c.d", "*", "o"}},
                  {{"a.b", 0xFFFFFFFF, 0}, {"c.d", 0xFFFFFFFF, 2}}},
        FlagsCase{"one id, hexadecimal and decimal",
                  {{"a.b", "0x80000002", "o"}, {"a.b", "5", "i"}},
                  {{"a.b", 0x80000002, 2}, {"a.b", 0x80000003, 0}, {"a.b", 5, 1}}},
        FlagsCase{"a name with more dots uses its first one",
                  {{"a.*", "*", "i"}, {"*.b", "*", "o"}},
                  {{"a.b.c", 1, 1}, {"x.b", 1, 2}}}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) {
        // Test names may hold only letters, digits and underscores, so "no filters" becomes
        // "no_filters". Two descriptions that differ only in punctuation would give the same name,
        // which the test library refuses.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            // The cast is needed because isalnum is undefined for negative char values.
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

// A name that cannot form the keys is refused with an assertion, never read past its end.
TEST_F(VQDebugTest, NameWithoutDotIsRefused)
{
    // This filter would answer 7 for every name that is accepted, so the zeros below can come only
    // from the refusal.
    add("*.*", "*", "iop");
    EXPECT_EQ(VQDebug::getXRBTraceFlags("nodot", 1), 0u);
    EXPECT_EQ(VQDebug::getXRBTraceFlags("", 1), 0u);
    EXPECT_EQ(VQDebug::getXRBTraceFlags(nullptr, 1), 0u);
    // One assertion for each refused name. The table still answers afterwards.
    EXPECT_EQ(assertionTexts().size(), 3u);
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 1), 7u);
}

TEST_F(VQDebugTest, RemovingAKeyLeavesOtherKeys)
{
    EXPECT_STREQ(VQDebug::addXRBFilter("a.b", 5, 1).c_str(), "Filter added");
    EXPECT_STREQ(VQDebug::addXRBFilter("a.*", 5, 2).c_str(), "Filter added");
    // Key and update id must both match: a.b is in the table, but with id 5 and not 6.
    EXPECT_STREQ(VQDebug::removeXRBFilter("a.b", 6).c_str(), "Filter not found");
    EXPECT_STREQ(VQDebug::removeXRBFilter("a.b", 5).c_str(), "Filter erased");
    // The 2 comes from a.*, which the removal of a.b must not touch.
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 5), 2u);
    EXPECT_STREQ(VQDebug::removeXRBFilter("a.b", 5).c_str(), "Filter not found");
}

TEST_F(VQDebugTest, EmptyKeyRemovesEveryFilter)
{
    add("a.b", "*", "i");
    add("*.*", "REQ", "o");
    // Called directly, an empty key clears the table, and the answer is "Filter not found" all the
    // same, so the text does not tell whether filters went. The remote function treats an empty
    // key differently.
    EXPECT_STREQ(VQDebug::removeXRBFilter(CVQString(), 0).c_str(), "Filter not found");
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 1), 0u);
}

// ---- the remote functions' answers -------------------------------------------------

struct RemoteCall {
    // Selects the function to call. Remove and Check take no mode, so their rows leave it empty.
    enum Op { Add, Remove, Check } op;
    const char* serviceName;
    const char* updateId;
    const char* mode;
    const char* answer;
};

TEST_F(VQDebugTest, RemoteFunctionsAnswer)
{
    // The rows run in order on one table, and each builds on those before it. Adding a.b a second
    // time replaces its mode: the check gives 02 and not 03. With several bad texts the service
    // name is reported first, then the update id, then the mode. An id may be written either way:
    // the filter added as 0x10 is found as 16. Near the end a.b still gives 02, because the "*.*"
    // attribute filter does not match the id of "*".
    const RemoteCall calls[] = {
        {RemoteCall::Add, "a.b", "*", "i", "Filter added"},
        {RemoteCall::Add, "a.b", "*", "o", "Filter updated"},
        {RemoteCall::Check, "a.b", "*", "", "RetVal 02"},
        {RemoteCall::Add, "a.b.c", "*", "i", "Invalid Service Name"},
        {RemoteCall::Add, "ab", "*", "i", "Invalid Service Name"},
        {RemoteCall::Add, "a.b", "zz", "i", "Invalid Update Id"},
        {RemoteCall::Add, "a.b", "*", "x", "Invalid Mode"},
        {RemoteCall::Add, "a.b", "*", "8", "Invalid Mode"},
        {RemoteCall::Add, "a.b.c", "zz", "x", "Invalid Service Name"},
        {RemoteCall::Add, "a.b", "zz", "x", "Invalid Update Id"},
        {RemoteCall::Add, "c.d", "REQ", "io", "Filter added"},
        {RemoteCall::Check, "c.d", "REQ", "", "RetVal 03"},
        {RemoteCall::Check, "c.d", "RES", "", "RetVal 00"},
        {RemoteCall::Add, "e.f", "0x10", "9", "Filter added"},
        {RemoteCall::Check, "e.f", "16", "", "RetVal 01"},
        {RemoteCall::Add, "", "ATT", "p", "Filter added"},
        {RemoteCall::Check, "x.y", "ATT", "", "RetVal 04"},
        {RemoteCall::Check, "ab", "*", "", "Invalid Service Name"},
        {RemoteCall::Check, "a.b", "-", "", "Invalid Update Id"},
        {RemoteCall::Remove, "c.d", "REQ", "", "Filter erased"},
        {RemoteCall::Remove, "c.d", "REQ", "", "Filter not found"},
        {RemoteCall::Remove, "a.b.c", "*", "", "Invalid Service Name"},
        {RemoteCall::Remove, "a.b", "zz", "", "Invalid Update Id"},
        // A remote empty key means "*.*": it never removes every filter.
        {RemoteCall::Remove, "", "*", "", "Filter not found"},
        {RemoteCall::Check, "a.b", "*", "", "RetVal 02"},
        {RemoteCall::Remove, "*", "ATT", "", "Filter erased"},
        {RemoteCall::Remove, "a.b", "*", "", "Filter erased"},
        {RemoteCall::Remove, "a.b", "*", "", "Filter not found"},
    };
    for (const RemoteCall& call : calls) {
        CVQString answer;
        switch (call.op) {
        case RemoteCall::Add:
            answer = VQDebug::remoteAddXRBFilter(call.serviceName, call.updateId, call.mode);
            break;
        case RemoteCall::Remove:
            answer = VQDebug::remoteRemoveXRBFilter(call.serviceName, call.updateId);
            break;
        case RemoteCall::Check:
            answer = VQDebug::remoteCheckXRBFilter(call.serviceName, call.updateId);
            break;
        }
        // The operation shows as its number: 0 add, 1 remove, 2 check.
        EXPECT_STREQ(answer.c_str(), call.answer) << call.op << " " << call.serviceName << " " << call.updateId;
    }
}

// The trace tool's texts arrive with their NUL; the text before it is what counts.
TEST_F(VQDebugTest, RemoteTextsEndAtTheirNul)
{
    // The lengths count the NUL, so the strings really contain it. Taken as part of the text it
    // would be a control character in the service name, which is refused.
    EXPECT_STREQ(VQDebug::remoteAddXRBFilter(CVQString("a.b\0", 4), CVQString("RES\0", 4), CVQString("o\0", 2)).c_str(),
                 "Filter added");
    // 0x80000000 is the lowest response id, so the answer also shows that "RES" was understood.
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 0x80000000), 2u);
}

// ---- traced output ---------------------------------------------------------------------

TEST_F(VQDebugTest, DumpListsTheFiltersInTableOrder)
{
    // Must come before the first dump, or its line about the empty table would be missing from the
    // log.
    traceToSlog();
    VQDebug::dumpXRBFilters();
    add("a.b", "0x5", "o");
    add("b.c", "*", "iop");
    add("a.b", "RES", "i");
    add("*.*", "ATT", "p");
    add("a.b", "REQ", "io");
    VQDebug::dumpXRBFilters();
    VQDebug::printXRBVersion();
    // The dump does not follow the order of adding. The keys run from b.c through a.b to *.*, and
    // within a.b the newest comes first: REQUESTS, RESPONSES, then the single id that was added
    // before both.
    const std::vector<std::string> expected = {
        "No XRB Filters set",
        "XRB Filters:",
        " 0 Name b.c Function ALL (input, output, payload)",
        " 1 Name a.b Function REQUESTS (input, output)",
        " 2 Name a.b Function RESPONSES (input)",
        " 3 Name a.b Function 0x00000005 (output)",
        " 4 Name *.* Function ATTRIBUTES (payload)",
        "XRB Version 4.0",
    };
    // The whole list is compared, so an extra traced line fails as well as a missing one.
    EXPECT_EQ(tracedTexts(), expected);
}

// ---- the filter file ---------------------------------------------------------------------

class FilterFileTest : public VQDebugTest {
protected:
    // Puts the file's path on a made-up command line. It has to run before the first use of the
    // table, because the file is loaded once, on that first use.
    void useFilterFile(const std::string& path)
    {
        // The strings are complete before pointers into them are taken; changing mArgs later would
        // leave mArgv pointing at old text. Both are members, so the pointers stay valid for the
        // length of the test.
        mArgs = {"radiomux", "--xrbtp=" + path};
        mArgv.clear();
        for (std::string& arg : mArgs) {
            mArgv.push_back(arg.data());
        }
        // The list ends with a null pointer as the one given to main does, and the count leaves it
        // out.
        mArgv.push_back(nullptr);
        VQCommandLineOptions::setStartupArguments(static_cast<int>(mArgs.size()), mArgv.data());
    }

    // The first query loads the file; it runs on a thread of its own so that
    // a load that blocks on the filter lock fails the test instead of hanging it.
    static bool firstQueryReturns(const char* name, unsigned int updateId, unsigned int& flags)
    {
        // The thread and this function share the event and the result. If the wait runs out, the
        // thread may still finish later, and its copies of the pointers keep both alive.
        auto done = std::make_shared<testsupport::Event>();
        auto result = std::make_shared<unsigned int>(0);
        std::thread([=] {
            *result = VQDebug::getXRBTraceFlags(name, updateId);
            // Set after the result is written, so whoever sees the event also sees the result.
            done->set();
        }).detach();
        // The thread is detached, since joining one that is stuck would hang the test. On a
        // timeout flags keeps the caller's value.
        if (!done->wait()) {
            return false;
        }
        flags = *result;
        return true;
    }

    testsupport::TempDir mDir;
    std::vector<std::string> mArgs;
    std::vector<char*> mArgv;
};

// One file holds the forms a line can take: two sections of the wanted name, one of another name,
// an unclosed section header, comments, tabs, leading blanks, a line with a field missing and
// three lines with a bad text.
TEST_F(FilterFileTest, LoadsTheFilterSectionOnce)
{
    traceToSlog();
    const std::string path = mDir.write("filters.txt", "# XRB filters\n"
                                                       "a.b * o\n"
                                                       "[XRBFILTERS]\n"
                                                       "DABTunerXRBDevice.TKPTunerStation RES iop\n"
                                                       "*.* * o\n"
                                                       "x.y 0x10\t \tp   # trailing comment\n"
                                                       "two.fields *\n"
                                                       "bad.name.x * i\n"
                                                       "c.d zz i\n"
                                                       "e.f * x\n"
                                                       "  g.h REQ i\n"
                                                       "[OTHER]\n"
                                                       "o.p * i\n"
                                                       "[XRBFILTERS]\n"
                                                       "k.l 5 i\n"
                                                       "[XRBFILTERS\n"
                                                       "q.r * i\n");
    useFilterFile(path);
    unsigned int flags = 0;
    // The response filter gives 7, and the "*.*" filter adds nothing to it.
    ASSERT_TRUE(firstQueryReturns("DABTunerXRBDevice.TKPTunerStation", 0x80000001, flags));
    EXPECT_EQ(flags, 7u);

    // "*.* * o" puts 2 into every answer, so only the rest tells whether a line was taken. x.y
    // gives 4|2 = 6, g.h 1|2 = 3, and k.l 3 as well, so a section that comes again is read again.
    // The plain 2 of o.p, q.r, c.d and two.fields shows that their lines added nothing. The
    // tuner's name gives 2 here because 0xC0000001 is an attribute and its filter takes responses.
    const Query queries[] = {
        {"DABTunerXRBDevice.TKPTunerStation", 0xC0000001, 2},
        {"x.y", 0x10, 6},
        {"two.fields", 1, 2},
        {"g.h", 1, 3},
        {"k.l", 5, 3},
        {"a.b", 1, 2},
        {"o.p", 1, 2},
        {"q.r", 1, 2},
        {"c.d", 1, 2},
    };
    for (const Query& query : queries) {
        EXPECT_EQ(VQDebug::getXRBTraceFlags(query.name, query.updateId), query.flags) << query.name;
    }
    // Each line with a bad text is reported once, naming the first text that fails, and the
    // reading goes on. The line with two fields is skipped without a message, and the exact
    // comparison holds the reader to that.
    const std::vector<std::string> errors = {
        "XRBFilter: Invalid Service Name: bad.name.x",
        "XRBFilter: Invalid Update ID: zz",
        "XRBFilter: Invalid Flags: x",
    };
    EXPECT_EQ(tracedTexts(), errors);

    // Loaded once: a changed file is not read again.
    mDir.write("filters.txt", "[XRBFILTERS]\nz.z * i\n");
    VQDebug::loadXRBTracePersistence();
    // The 2 comes from the old "*.*" filter. If the changed file had been read, z.z would have the
    // input bit as well.
    EXPECT_EQ(VQDebug::getXRBTraceFlags("z.z", 1), 2u);
}

TEST_F(FilterFileTest, FiltersOfTheFileCanBeUpdatedRemotely)
{
    useFilterFile(mDir.write("filters.txt", "[XRBFILTERS]\na.b * i\n"));
    // This is the first use of the table, and the answer "Filter updated" shows that the file was
    // loaded before the filter was put in. Otherwise it would be "Filter added".
    EXPECT_STREQ(VQDebug::remoteAddXRBFilter("a.b", "*", "o").c_str(), "Filter updated");
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 1), 2u);
}

TEST_F(FilterFileTest, MissingFileIsTracedAndSelectsNothing)
{
    traceToSlog();
    const std::string path = mDir.file("missing.txt");
    useFilterFile(path);
    // Starts at a value other than the expected 0, so the answer must really have been written.
    unsigned int flags = 1;
    ASSERT_TRUE(firstQueryReturns("a.b", 1, flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(tracedTexts(), std::vector<std::string>{"Error opening XRB text peristence file: " + path});
}

TEST_F(FilterFileTest, AFurtherFileAddsToTheTable)
{
    useFilterFile(mDir.write("first.txt", "[XRBFILTERS]\na.b * i\n"));
    EXPECT_TRUE(VQDebug::readXRBFilterFile(mDir.write("second.txt", "[XRBFILTERS]\na.b * o\nc.d RES p\n").c_str()));
    // The second file's line for a.b replaces the one of the start-up file, so the answer is 2 and
    // not 3. It also needs the start-up file to be in the table first: loaded later, it would turn
    // the answer into 1.
    EXPECT_EQ(VQDebug::getXRBTraceFlags("a.b", 1), 2u);
    EXPECT_EQ(VQDebug::getXRBTraceFlags("c.d", 0x80000000), 4u);
    // A file that cannot be opened is reported to the caller by false.
    EXPECT_FALSE(VQDebug::readXRBFilterFile(mDir.file("none.txt").c_str()));
}

// ---- through the trace tool's callback calls ---------------------------------------------

// Keeps the frames the helper sends, as the trace server would receive them.
class CapturingChannel : public IVQTraceChannel {
public:
    // Type, subtype and body of one message; the rest of its header is not kept.
    struct Frame {
        uint8_t type;
        uint8_t subtype;
        std::vector<uint8_t> body;
    };

    void writeMessage(CVQTraceMessageData const& message) override
    {
        // The stream starts with a header of 8 bytes, so the body begins at wire + 8 and its
        // length does not count the header. The bytes are copied and outlive the message.
        const uint8_t* wire = message.getStreamPtr();
        mFrames.push_back(Frame{message.getType(), message.getSubtype(),
                                std::vector<uint8_t>(wire + 8, wire + 8 + message.getBodyLength())});
    }
    // The remaining functions are there to satisfy the interface. There is no device behind this
    // channel, so connecting always succeeds and no server version is given.
    bool connect(unsigned long long) override { return true; }
    void disconnect() override {}
    bool getTraceServerVersion(CVQVersion&, unsigned long long) override { return false; }

    std::vector<Frame> mFrames;
};

class RemoteCallbackTest : public VQDebugTest {
protected:
    void SetUp() override { CVQTraceHelper::getInstance().setChannel(&mChannel); }
    // The channel is a member of the fixture and dies with it, so the helper has to let go of it
    // first.
    void TearDown() override { CVQTraceHelper::getInstance().setChannel(nullptr); }

    // Finds a callback by its full name, because its index depends on what else is registered. It
    // returns -1 for an unknown name, which callers must check before they use it as an index.
    static int indexOf(const char* name)
    {
        CVQTraceCallbackManager& manager = CVQTraceCallbackManager::getInstance();
        for (unsigned int i = 0; i < manager.getNumberOfCallbacks(); ++i) {
            if (std::strcmp(manager.getCallbackDef(i).mpName, name) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Calls the callback with string parameters in row 0; returns the string
    // return values it sent.
    std::vector<std::string> call(const char* name, const std::vector<std::string>& texts)
    {
        const int index = indexOf(name);
        // A function that returns a value cannot use the ASSERT macros, so a missing callback is
        // only noted here and the call goes on.
        EXPECT_GE(index, 0) << name;
        // The payload is one 32-bit argument followed by an entry for each text: one byte
        // parameter number, two bytes row, two bytes length, then the text. "a.b" takes 5 + 4 = 9
        // bytes.
        CVQByteStream payload;
        const int32_t argument = 0;
        (void)payload.write(&argument, sizeof(argument));
        for (size_t i = 0; i < texts.size(); ++i) {
            const uint8_t param = static_cast<uint8_t>(i);
            const uint16_t row = 0;
            // The length includes the closing NUL, which is sent along as the trace tool does;
            // c_str() provides it.
            const uint16_t length = static_cast<uint16_t>(texts[i].size() + 1);
            (void)payload.write(&param, 1);
            (void)payload.write(&row, 2);
            (void)payload.write(&length, 2);
            (void)payload.write(texts[i].c_str(), length);
        }
        // Frames of earlier calls must not count as answers to this one.
        mChannel.mFrames.clear();
        int result = -1;
        // 7 is the token of this call; the answers have to carry it back.
        EXPECT_TRUE(CVQTraceCallbackManager::getInstance().executeCallback(7, static_cast<unsigned short>(index),
                                                                           payload, result));
        EXPECT_EQ(result, 0);
        std::vector<std::string> returned;
        for (const auto& frame : mChannel.mFrames) {
            // Other frames, traced lines for instance, can be among those sent. A body of four
            // bytes or fewer has no room for a text.
            if (frame.type == 31 && frame.body.size() > 4) {
                EXPECT_EQ(frame.body[2] | frame.body[3] << 8, 7); // the call's token
                // The text starts after the first four bytes of the body and is read up to its
                // NUL.
                returned.emplace_back(reinterpret_cast<const char*>(frame.body.data() + 4));
            }
        }
        return returned;
    }

    CapturingChannel mChannel;
};

// Looks each function up by name and compares its description, parameters and return values. Other
// callbacks may be registered beside them, so their total is not checked.
TEST_F(RemoteCallbackTest, SevenFunctionsAreRegistered)
{
    struct Expected {
        const char* name;
        const char* description;
        std::vector<std::string> params;
        std::vector<std::string> results;
    };
    // Removing and checking share this text, while adding has a longer one that also explains the
    // mode.
    const char* const kKeyAndId = "rolename.servicename - * means all components/services\r\n"
                                  "updateID - *, ATT, REQ or RES";
    const Expected expected[] = {
        {"VQDebug_addXRBFilter",
         "rolename.servicename - * means all components/services\r\nupdateID - *, ATT, REQ or RES\r\n"
         "mode - i:input, o:output, p:payload",
         {"servicename", "updateID", "mode"},
         {"result"}},
        {"VQDebug_removeXRBFilter", kKeyAndId, {"servicename", "updateID"}, {"result"}},
        {"VQDebug_checkXRBFilter", kKeyAndId, {"servicename", "updateID"}, {"result"}},
        {"VQDebug_removeAllXRBFilters", "Removes all XRB filters", {}, {}},
        {"VQDebug_dumpXRBFilters", "Dumps all XRB filters", {}, {}},
        {"VQDebug_printXRBVersion", "print XRB Version ", {}, {}},
        {"VQDebug_storeXRBPersistence", "Store XRB Trace Filters persistent", {}, {}},
    };
    CVQTraceCallbackManager& manager = CVQTraceCallbackManager::getInstance();
    for (const Expected& e : expected) {
        const int index = indexOf(e.name);
        // Stops here for a missing function, since -1 turned into an unsigned index would be far
        // outside the table.
        ASSERT_GE(index, 0) << e.name;
        CVQTraceCallbackDef& def = manager.getCallbackDef(static_cast<unsigned int>(index));
        EXPECT_STREQ(def.mpDescription, e.description);
        std::vector<std::string> params;
        for (unsigned int i = 0; i < def.getParamCount(); ++i) {
            params.emplace_back(def.getParam(i)->getName());
            // Every parameter is a string, the update id and the mode too, so the functions do the
            // conversion and can answer with a text when it fails.
            EXPECT_EQ(def.getParam(i)->getType(), VQTraceCallbackType::eString);
        }
        std::vector<std::string> results;
        for (unsigned int i = 0; i < def.getRetValCount(); ++i) {
            results.emplace_back(def.getRetVal(i)->getName());
            EXPECT_EQ(def.getRetVal(i)->getType(), VQTraceCallbackType::eString);
        }
        // Comparing the lists checks the number and the order of the names as well, and the order
        // matters because a call addresses its parameters by number.
        EXPECT_EQ(params, e.params) << e.name;
        EXPECT_EQ(results, e.results) << e.name;
    }
}

TEST_F(RemoteCallbackTest, CallsAnswerWithTheirResultText)
{
    using Texts = std::vector<std::string>;
    EXPECT_EQ(call("VQDebug_addXRBFilter", {"a.b", "REQ", "io"}), Texts{"Filter added"});
    EXPECT_EQ(call("VQDebug_addXRBFilter", {"a.b", "REQ", "x"}), Texts{"Invalid Mode"});
    // Still 03: the refused mode of the call before left the existing filter as it was.
    EXPECT_EQ(call("VQDebug_checkXRBFilter", {"a.b", "REQ"}), Texts{"RetVal 03"});
    EXPECT_EQ(call("VQDebug_removeXRBFilter", {"a.b.c", "REQ"}), Texts{"Invalid Service Name"});
    EXPECT_EQ(call("VQDebug_removeXRBFilter", {"a.b", "REQ"}), Texts{"Filter erased"});
    EXPECT_EQ(call("VQDebug_addXRBFilter", {"c.d", "*", "p"}), Texts{"Filter added"});
    // A function without return values sends no text, so the list is empty. This is how the tool
    // clears the table, as an empty key in a remote removal means "*.*".
    EXPECT_EQ(call("VQDebug_removeAllXRBFilters", {}), Texts{});
    EXPECT_EQ(VQDebug::getXRBTraceFlags("c.d", 1), 0u);
}

TEST_F(RemoteCallbackTest, StoreOnlyWarns)
{
    // The warning is traced and not returned to the caller, so without this nothing could be seen
    // of it.
    traceToSlog();
    EXPECT_EQ(call("VQDebug_storeXRBPersistence", {}), std::vector<std::string>{});
    EXPECT_EQ(tracedTexts(), std::vector<std::string>{"XRB filters NOT stored (XRB persistency not set)"});
}

} // namespace
