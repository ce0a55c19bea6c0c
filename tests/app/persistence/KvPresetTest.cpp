// Preset records in the key/value store: the key, the record's exact text from a station and
// from a stored preset, the blocking write and its failures.
#include <future>
#include <gtest/gtest.h>

#include "app/persistence/CDabPresetPersistency.h"
#include "tests/app/persistence/KvTestSupport.h"
#include "vivizu/classes/CJSONOStream.h"
#include "xrb/interfaces/TKPTunerStation.h"

namespace {

// Checks the preset records at two levels: outputPresetJSON writing straight into a CJSONOStream
// without a bus, and writePreset sending the record through the fixture's scripted store. The
// small builders make stations that differ only in names and genres, so their fixed selector shows
// up in the expected texts as EnsembID [4302,53776,0] and Freq_Channel 225648. The store tests
// script the store first, then write, then compare what it received. The blocking write runs on a
// second thread, because the release that lets it return comes from the test's own thread.
TKPTunerStation::Station station(TVQVector<CVQString> const& names, TVQVector<unsigned int> const& genres)
{
    TKPTunerStation::Station s;
    s.sel = TKPTunerStation::StationSelector(0x3F00, 225648, TVQVector<unsigned int>());
    s.sel.id.push_back(0x10CE);
    s.sel.id.push_back(0xD210);
    s.sel.id.push_back(0);
    s.name = names;
    s.genre = genres;
    return s;
}

TVQVector<CVQString> names(std::initializer_list<char const*> list)
{
    TVQVector<CVQString> v;
    for (char const* n : list) {
        v.push_back(CVQString(n));
    }
    return v;
}

TVQVector<unsigned int> numbers(std::initializer_list<unsigned int> list)
{
    TVQVector<unsigned int> v;
    for (unsigned int n : list) {
        v.push_back(n);
    }
    return v;
}

TEST(KvPresetRecord, WrittenFromAStation)
{
    struct Case {
        TKPTunerStation::Station station;
        unsigned int slot;
        char const* text;
    };
    // With four names the fourth becomes StationName, and two genre numbers still give a single
    // Genre text. With fewer names the slot number makes the name, without padding: slot 5 gives
    // "Preset_5". An empty genre list gives "None", just as 40 does.
    Case const cases[] = {
        {station(names({"BBC R2", "BBC Radio 2", "R2", "BBC Radio 2 \"live\""}), numbers({10, 11})), 0,
         R"({"Active":true,"Band":"dab","EnsembID":[4302,53776,0],"Freq_Channel":225648,"Genre":"Pop_Music","PID":1,"Position":0,"StationName":"BBC Radio 2 \"live\"","SubChannel":1})"},
        // Three names: the slot names it; a programme type above 31 is "None".
        {station(names({"a", "b", "c"}), numbers({40})), 5,
         R"({"Active":true,"Band":"dab","EnsembID":[4302,53776,0],"Freq_Channel":225648,"Genre":"None","PID":1,"Position":5,"StationName":"Preset_5","SubChannel":1})"},
        {station(names({}), numbers({})), 11,
         R"({"Active":true,"Band":"dab","EnsembID":[4302,53776,0],"Freq_Channel":225648,"Genre":"None","PID":1,"Position":11,"StationName":"Preset_11","SubChannel":1})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.slot);
        CJSONOStream out;
        DABPersistency::outputPresetJSON(out, c.slot, c.station);
        EXPECT_STREQ(out.mBegin, c.text);
    }
}

TEST(KvPresetRecord, WrittenFromAStoredPreset)
{
    CDabPresetPersistency::PresetInfo preset;
    preset.freq = 174928;
    preset.eid = 0xE1;
    preset.sid = 0xC2;
    preset.name = "Jazz/FM";
    // A stored preset already holds its genre as text, so gsname goes into Genre unchanged, while
    // gdname must not appear in the record. The ids 0xE1 and 0xC2 become 225 and 194, followed by
    // a 0 as third element.
    preset.gsname = "Jazz_and_Blues";
    preset.gdname = "ignored";
    CJSONOStream out;
    DABPersistency::outputPresetJSON(out, 3, preset);
    EXPECT_STREQ(
        out.mBegin,
        R"({"Active":true,"Band":"dab","EnsembID":[225,194,0],"Freq_Channel":174928,"Genre":"Jazz_and_Blues","PID":1,"Position":3,"StationName":"Jazz\/FM","SubChannel":1})");
}

TEST_F(KvStoreTest, PresetWriteBlocksUntilTheStoreAnswersUnderItsKey)
{
    // The hold has to be in place before the thread starts; otherwise the store could answer at
    // once and the blocking would not be seen.
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    auto pending = std::async(std::launch::async, [this] {
        return mClient->writePreset(1, 11, station(names({"a", "b", "c", "Four"}), numbers({1})));
    });
    // Waiting until the store has the call proves that the write is under way, so the time-out
    // below cannot come merely from a thread that has not started.
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(mPeers.command("release kv write"), "ok 1");
    EXPECT_EQ(pending.get(), 0u);

    // A preset without texts is written with an empty Genre and StationName; the "None" and
    // "Preset_N" replacements of the station form do not apply here.
    CDabPresetPersistency::PresetInfo preset;
    preset.freq = 1;
    preset.eid = 2;
    preset.sid = 3;
    EXPECT_EQ(mClient->writePreset(0, 0, preset), 0u);
    std::vector<std::string> const texts = received("write");
    ASSERT_EQ(texts.size(), 2u);
    // The key counts the first argument from one and pads the slot to two digits: (1, 11) gives
    // Presets_2dab11 and (0, 0) gives Presets_1dab00. Position keeps the plain slot number.
    EXPECT_EQ(
        texts[0],
        R"({"Presets_2dab11":{"Active":true,"Band":"dab","EnsembID":[4302,53776,0],"Freq_Channel":225648,"Genre":"News","PID":1,"Position":11,"StationName":"Four","SubChannel":1}})");
    EXPECT_EQ(
        texts[1],
        R"({"Presets_1dab00":{"Active":true,"Band":"dab","EnsembID":[2,3,0],"Freq_Channel":1,"Genre":"","PID":1,"Position":0,"StationName":"","SubChannel":1}})");
    // The store holds the record under its key.
    EXPECT_EQ(
        mPeers.command("kv-get Presets_2dab11"),
        R"(ok {"Active":true,"Band":"dab","EnsembID":[4302,53776,0],"Freq_Channel":225648,"Genre":"News","PID":1,"Position":11,"StationName":"Four","SubChannel":1})");
}

TEST_F(KvStoreTest, FailedPresetWriteReportsFailureAndReleasesTheAnswer)
{
    ASSERT_TRUE(mPeers.ok("fail kv write com.kestro.service.Error {\"error\":\"full\"}"));
    CDabPresetPersistency::PresetInfo preset;
    EXPECT_EQ(mClient->writePreset(0, 1, preset), 0xFFFFFFFFu);
    EXPECT_FALSE(mClient->holdsResponse());
    // The scripted failure still stands for this second call, so both forms of writePreset are
    // seen to return 0xFFFFFFFF and to hold no answer afterwards.
    EXPECT_EQ(mClient->writePreset(1, 2, station(names({}), numbers({}))), 0xFFFFFFFFu);
    EXPECT_FALSE(mClient->holdsResponse());
    // With the store stopped, the write fails without any answer from it; the result is the same
    // and lastStatus carries the error.
    ASSERT_TRUE(mPeers.ok("stop kv"));
    EXPECT_EQ(mClient->writePreset(0, 1, preset), 0xFFFFFFFFu);
    EXPECT_TRUE(VIVIZU_IS_ERROR(mClient->lastStatus()));
}

} // namespace
