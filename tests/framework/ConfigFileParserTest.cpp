/*
 * Checks which lines of a configuration file reach a section callback, and in what form. Each test
 * registers Recorder objects for section names and runs the parser over a path in a temporary
 * directory. Recorder keeps the section id and text of each line it gets, so a test compares the
 * whole delivery, order included, with an expected list. The table covers the text rules; the
 * single tests cover an early stop, a repeated name and an absent file.
 */
#include "framework/CVQConfigFileParser.h"
#include "tests/framework/FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<unsigned short, std::string>;
using Entries = std::vector<Entry>;

// Records every line it is handed; refuses (stops the parse) at line stopAt.
class Recorder : public CVQConfigFileParser::ICallback {
public:
    bool processConfigFileEntry(unsigned short sectionId, char const* line) override
    {
        // Recorded before the stop is decided, so the refused line is in the list too: with
        // mStopAt 2 the list ends at two entries. The default -1 never equals a size, so nothing
        // is refused.
        mEntries.emplace_back(sectionId, line);
        return static_cast<int>(mEntries.size()) != mStopAt;
    }

    Entries mEntries;
    int mStopAt = -1;
};

struct ParseCase {
    const char* name;
    std::string content;
    Entries expected;
};

void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConfigFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigFileParse, HandsTheLinesOfRegisteredSectionsToTheirCallbacks)
{
    const ParseCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.write("settings.cfg", c.content);
    Recorder recorder;
    CVQConfigFileParser parser;
    parser.addSectionCallback("ALPHA", 1, &recorder);
    parser.addSectionCallback("BETA", 2, &recorder);
    EXPECT_TRUE(parser.parse(path.c_str()));
    EXPECT_EQ(c.expected, recorder.mEntries);
}

const std::string kLongLine(3000, 'x');

// An unescaped # cuts the rest of the line, while \# becomes a plain #: x\#y\#z#w loses only w and
// arrives as x#y#z. A header lacking its ] still ends the current section, so b after [BETA goes
// nowhere. The UTF-8 literals are split before the e because the hex escape would otherwise take
// it as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileParse,
    ::testing::Values(
        ParseCase{"Sections", "[ALPHA]\na=1\n[BETA]\nb=2\n[ALPHA]\nc=3\n", {{1, "a=1"}, {2, "b=2"}, {1, "c=3"}}},
        ParseCase{"LinesBeforeFirstHeaderIgnored", "loose\n[ALPHA]\nkept\n", {{1, "kept"}}},
        ParseCase{"UnknownSectionIgnored", "[ALPHA]\na\n[GAMMA]\ng\n[BETA]\nb\n", {{1, "a"}, {2, "b"}}},
        ParseCase{"CommentAndTrailingBlanksCut", "[ALPHA]\nvalue  # the comment\n", {{1, "value"}}},
        ParseCase{"HashInFirstColumnEmptiesLine", "[ALPHA]\n# whole line\n#[BETA]\nx\n", {{1, "x"}}},
        ParseCase{"EscapedHashKept", "[ALPHA]\na\\#b\n\\#c # d\nx\\#y\\#z#w\n", {{1, "a#b"}, {1, "#c"}, {1, "x#y#z"}}},
        ParseCase{"LeadingBlanksKeptAndNoHeader", "[ALPHA]\n  [BETA]\n\tb\n", {{1, "  [BETA]"}, {1, "\tb"}}},
        ParseCase{"HeaderWithoutCloseIgnoresFollowingLines", "[ALPHA]\na\n[BETA\nb\n[BETA]\nc\n", {{1, "a"}, {2, "c"}}},
        ParseCase{"HeaderNameEndsAtFirstClose", "[ALPHA]]trailing\na\n", {{1, "a"}}},
        ParseCase{"EmptyAndBlankLinesSkipped", "[ALPHA]\n\n   \n\r\na\n", {{1, "a"}}},
        ParseCase{"CarriageReturnsAndControlsTrimmed", "[ALPHA]\r\na\r\nb\x01\x1f\n", {{1, "a"}, {1, "b"}}},
        ParseCase{"TrailingUtf8Kept",
                  "[ALPHA]\nStra\xC3\x9F"
                  "e\nK\xC3\xB6ln\xE2\x82\xAC \n",
                  {{1, "Stra\xC3\x9F"
                       "e"},
                   {1, "K\xC3\xB6ln\xE2\x82\xAC"}}},
        ParseCase{"LastLineWithoutLineFeed", "[BETA]\nend", {{2, "end"}}},
        // A line above the old 1023-byte reading limit reaches its callback
        // whole, and the text after it is never mistaken for a new line.
        ParseCase{
            "LongLineWhole", "[ALPHA]\n" + kLongLine + "[BETA]\nnext\n", {{1, kLongLine + "[BETA]"}, {1, "next"}}},
        ParseCase{"LongCommentedLine", "[ALPHA]\na #" + kLongLine + "\n[BETA]\nb\n", {{1, "a"}, {2, "b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal ends the whole parse, not just the section: neither three nor four from BETA is
// delivered. parse still returns true, so its result does not tell a stopped run from a complete
// one.
TEST(ConfigFileParser, CallbackReturningFalseStopsTheParse)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("f.cfg", "[ALPHA]\none\ntwo\nthree\n[BETA]\nfour\n");
    Recorder recorder;
    recorder.mStopAt = 2;
    CVQConfigFileParser parser;
    parser.addSectionCallback("ALPHA", 1, &recorder);
    parser.addSectionCallback("BETA", 2, &recorder);
    EXPECT_TRUE(parser.parse(path.c_str()));
    EXPECT_EQ((Entries{{1, "one"}, {1, "two"}}), recorder.mEntries);
}

// The later registration neither replaces the first nor joins it: the line arrives once, with id
// 1, and the recorder registered with id 9 stays empty.
TEST(ConfigFileParser, FirstRegistrationOfANameIsKept)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("f.cfg", "[ALPHA]\na\n");
    Recorder first;
    Recorder second;
    CVQConfigFileParser parser;
    parser.addSectionCallback("ALPHA", 1, &first);
    parser.addSectionCallback("ALPHA", 9, &second);
    EXPECT_TRUE(parser.parse(path.c_str()));
    EXPECT_EQ((Entries{{1, "a"}}), first.mEntries);
    EXPECT_TRUE(second.mEntries.empty());
}

TEST(ConfigFileParser, MissingFileGivesFalse)
{
    testsupport::TempDir dir;
    Recorder recorder;
    CVQConfigFileParser parser;
    parser.addSectionCallback("ALPHA", 1, &recorder);
    // file only joins the path and creates nothing, so the parser finds no file to open.
    EXPECT_FALSE(parser.parse(dir.file("missing.cfg").c_str()));
    EXPECT_TRUE(recorder.mEntries.empty());
}

} // namespace
