// What one request may carry: unsigned 32-bit fields refuse numbers they cannot hold
// (the stream's own reader would wrap or clamp them), a selector's id list and the
// station's property names refuse elements past their bounds, and a parameter text
// longer than its service reads is refused before any of it is read.
#include "app/json/RequestBounds.h"
#include "app/json/JSONTKPDabTunerControl.h"
#include "app/json/JSONTKPTunerAnnouncement.h"
#include "app/json/JSONTKPTunerFollowingMaster.h"
#include "app/json/JSONTKPTunerStation.h"
#include "app/json/JSONTKPTunerTypes.h"
#include "app/json/RequestParameters.h"
#include "tests/app/json/JSONTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using jsontest::runReader;

constexpr unsigned int kUntouched = 77;

struct UIntCase {
    const char* text;
    bool fits;
    unsigned int value; // the target afterwards (kUntouched when refused)
};

// Each text read alone and as the value of every kind of unsigned 32-bit field: a field
// of a selector (codec), an element of an id list, and a plain request member.
TEST(RequestBounds, UnsignedThirtyTwoBitFieldsRefuseWhatTheyCannotHold)
{
    const UIntCase cases[] = {
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"0x00000000FFFFFFFF", true, 0xFFFFFFFFu},
        {"000000000004294967295", true, 4294967295u},
        {"-0", true, 0},
        {"null", true, 0},
        {"174928", true, 174928},
        {"4294967296", false, kUntouched},
        {"0x100000000", false, kUntouched},
        {"99999999999999999999999", false, kUntouched},
        {"-1", false, kUntouched},
        {"-4294967295", false, kUntouched},
        {"1e5", false, kUntouched},
    };
    for (const UIntCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;

        unsigned int alone = kUntouched;
        const jsontest::ReadOutcome r = runReader(text, [&](CJSONIStream& s) { JSON::fromJSON(s, alone); });
        EXPECT_EQ(r.good(), c.fits);
        if (c.fits) {
            EXPECT_EQ(alone, c.value);
        } else {
            EXPECT_EQ(r.errorAt, 0);
            // "1e5" keeps the stream's own rule (the part it converted stays); the range
            // refusals leave the target alone.
            EXPECT_EQ(alone, text == "1e5" ? 1u : kUntouched);
        }

        TKPTunerStation::StationSelector station;
        const std::string selector = "{\"frequency\":" + text + ",\"id\":[1," + text + "]}";
        EXPECT_EQ(runReader(selector, [&](CJSONIStream& s) { TKPTunerStation::fromJSON(s, station); }).good(), c.fits);
        TKPTunerAnnouncement::StationSelector announcement;
        EXPECT_EQ(runReader(selector, [&](CJSONIStream& s) { TKPTunerAnnouncement::fromJSON(s, announcement); }).good(),
                  c.fits);
        TKPTunerFollowingMaster::StationSelector master;
        EXPECT_EQ(runReader(selector, [&](CJSONIStream& s) { TKPTunerFollowingMaster::fromJSON(s, master); }).good(),
                  c.fits);
        TVQVector<TKPDabTunerControl::FrequencyElement> table;
        const std::string frequencies = "[{\"frequency\":" + text + ",\"label\":\"5A\"}]";
        EXPECT_EQ(runReader(frequencies, [&](CJSONIStream& s) { TKPDabTunerControl::fromJSON(s, table); }).good(),
                  c.fits);

        unsigned int handle = kUntouched;
        const RequestParameters::Member members[] = {RequestParameters::member("handle", handle)};
        const std::string request = "{\"handle\":" + text + "}";
        EXPECT_EQ(RequestParameters::read(request.c_str(), members, RequestParameters::UnknownKey::Fails, {}).whole(),
                  c.fits);
        if (text != "1e5") {
            EXPECT_EQ(handle, c.fits ? c.value : kUntouched);
        }
    }
}

std::string idList(int count)
{
    std::string text = "{\"id\":[";
    for (int i = 0; i < count; ++i) {
        text += i > 0 ? ",4294967295" : "4294967295";
    }
    return text + "]}";
}

std::string nameList(int count)
{
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += i > 0 ? ",\"informationPresetList\"" : "\"informationPresetList\"";
    }
    return text + "]";
}

struct ListCase {
    const char* name;
    int count;
    bool fits;
};

TEST(RequestBounds, SelectorIdsAndPropertyNamesStopAtTheirBounds)
{
    const int ids = RequestBounds::kMaxSelectorIds;
    const int names = RequestBounds::kMaxPropertyNames;
    EXPECT_EQ(ids, 1006);
    // The announcement's start-tune and abort carry a word more beside their selector.
    const int announcementIds = RequestBounds::kMaxAnnouncementSelectorIds;
    EXPECT_EQ(announcementIds, 1005);
    const ListCase idCases[] = {{"none", 0, true},
                                {"three", 3, true},
                                {"announcement bound", announcementIds, true},
                                {"bound", ids, true},
                                {"one more", ids + 1, false}};
    for (const ListCase& c : idCases) {
        SCOPED_TRACE(c.name);
        const std::string text = idList(c.count);
        TKPTunerStation::StationSelector station;
        const jsontest::ReadOutcome r =
            runReader(text, [&](CJSONIStream& s) { TKPTunerStation::fromJSON(s, station); });
        EXPECT_EQ(r.good(), c.fits);
        EXPECT_EQ(station.id.getSize(), c.fits ? c.count : ids);
        if (!c.fits) {
            // Refused where the first id too many starts.
            EXPECT_EQ(r.errorAt, static_cast<int>(idList(ids).size()) - 2 + 1);
        }
        TKPTunerAnnouncement::StationSelector announcement;
        EXPECT_EQ(runReader(text, [&](CJSONIStream& s) { TKPTunerAnnouncement::fromJSON(s, announcement); }).good(),
                  c.count <= announcementIds);
        TKPTunerFollowingMaster::StationSelector master;
        EXPECT_EQ(runReader(text, [&](CJSONIStream& s) { TKPTunerFollowingMaster::fromJSON(s, master); }).good(),
                  c.fits);
    }
    const ListCase nameCases[] = {{"none", 0, true}, {"bound", names, true}, {"one more", names + 1, false}};
    for (const ListCase& c : nameCases) {
        SCOPED_TRACE(c.name);
        TVQVector<CVQString> list;
        EXPECT_EQ(
            runReader(nameList(c.count), [&](CJSONIStream& s) { TKPTunerTypes::fromJSON(s, list, names); }).good(),
            c.fits);
        EXPECT_LE(list.getSize(), names);
    }
}

struct LengthCase {
    const char* name;
    std::size_t length;
    bool read;
};

// A text one byte past its service's bound is refused unread (its member keeps its value);
// a text of the bound itself is read as usual.
TEST(RequestBounds, TextLongerThanItsServiceReadsIsRefusedUnread)
{
    const std::size_t bounds[] = {RequestBounds::kStationRequestBytes, RequestBounds::kAnnouncementRequestBytes,
                                  RequestBounds::kTunerControlRequestBytes,
                                  RequestBounds::kFollowingMasterRequestBytes};
    for (std::size_t bound : bounds) {
        const LengthCase cases[] = {{"short", 40, true}, {"bound", bound, true}, {"one more", bound + 1, false}};
        for (const LengthCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(bound));
            // {"handle":7 and blanks up to the length, then "}".
            std::string text = "{\"handle\":7";
            text += std::string(c.length - text.size() - 1, ' ') + "}";
            ASSERT_EQ(text.size(), c.length);
            unsigned int handle = kUntouched;
            const RequestParameters::Member members[] = {RequestParameters::member("handle", handle)};
            const RequestParameters::Outcome outcome = RequestParameters::read(
                text.c_str(), members,
                {RequestParameters::UnknownKey::ValueAsKey, RequestParameters::Commas::Optional, bound}, {});
            EXPECT_EQ(outcome.result, c.read ? RequestParameters::Result::Whole : RequestParameters::Result::Malformed);
            EXPECT_EQ(RequestParameters::withinLength(text.c_str(), bound), c.read);
            EXPECT_EQ(handle, c.read ? 7u : kUntouched);
        }
    }
    // Without a bound in the rules, any length is read.
    const std::string longText = "{\"handle\":9" + std::string(100000, ' ') + "}";
    unsigned int handle = kUntouched;
    const RequestParameters::Member members[] = {RequestParameters::member("handle", handle)};
    EXPECT_TRUE(RequestParameters::read(longText.c_str(), members, RequestParameters::UnknownKey::Fails, {}).whole());
    EXPECT_EQ(handle, 9u);
}

} // namespace
