// A store that does not answer: every call of the client ends by its own bound, a read that
// runs out leaves what it would have changed, queued preset records wait for the store on the
// client's writer thread in their order, and removing the client stops that thread after the
// write in flight. The measured times are printed as "figure NAME VALUE" lines; only generous
// bounds are asserted.
#include <gtest/gtest.h>

#include "app/core/CConfiguration.h"
#include "app/persistence/CDabPresetPersistency.h"
#include "tests/app/persistence/KvTestSupport.h"
#include "tests/support/Eventually.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Far above the client's bound, far below the bus's default time-out (about 25 s).
constexpr double kGenerousMs = 10000;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void figure(char const* name, double value)
{
    std::printf("figure %s %.3f\n", name, value);
    std::fflush(stdout);
}

CDabPresetPersistency::PresetInfo preset(unsigned int freq)
{
    CDabPresetPersistency::PresetInfo p;
    p.freq = freq;
    p.eid = 0xE1;
    p.sid = 0xC2;
    p.name = "P";
    return p;
}

TEST_F(KvStoreTest, ReadsThatRunOutEndByTheBoundAndKeepTheirValues)
{
    // Stored values differ from the kept ones: an answered read would change them.
    ASSERT_TRUE(mPeers.ok("kv-set dab2fmLinkingSwitch false"));
    ASSERT_TRUE(mPeers.ok("kv-set dab2dabLinkingSwitch false"));
    ASSERT_TRUE(mPeers.ok(R"(kv-set STATION_SELECTOR {"frequency":1,"ensembleId":2,"serviceId":3,"componentId":4})"));
    ASSERT_TRUE(mPeers.ok("hold kv read"));
    CConfiguration& config = getDabSvcConfiguration();
    config.setDab2fmLinkingSwitch(true);
    config.setDab2dabLinkingSwitch(true);
    StationSel const kept{225648, 7, 8, 0};
    StationSel sel = kept;

    struct Read {
        char const* name;
        std::function<int()> call;
    };
    Read const reads[] = {
        {"kv_read_dab2fm_ms", [this] { return mClient->readDab2fmLinkingSwitch(); }},
        {"kv_read_dab2dab_ms", [this] { return mClient->readDab2dabLinkingSwitch(); }},
        {"kv_read_station_ms", [this, &sel] { return mClient->readStationSelector(sel); }},
    };
    for (Read const& read : reads) {
        SCOPED_TRACE(read.name);
        Clock::time_point const start = Clock::now();
        EXPECT_EQ(read.call(), 1);
        double const ms = msSince(start);
        figure(read.name, ms);
        EXPECT_LT(ms, kGenerousMs);
        EXPECT_TRUE(VIVIZU_IS_ERROR(mClient->lastStatus()));
        EXPECT_FALSE(mClient->holdsResponse());
    }
    EXPECT_TRUE(config.getDab2fmLinkingSwitch());
    EXPECT_TRUE(config.getDab2dabLinkingSwitch());
    EXPECT_EQ(sel, kept);
    EXPECT_EQ(received("read").size(), 3u);
}

TEST_F(KvStoreTest, QueuedPresetsWaitOnTheWriterThreadAndArriveInOrder)
{
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    // Queuing returns at once although the store answers nothing.
    mClient->queuePreset(0, 1, preset(1000));
    mClient->queuePreset(0, 2, preset(2000));
    mClient->queuePreset(1, 11, preset(3000));
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    EXPECT_FALSE(mClient->presetWritesIdle());
    std::string const released = mPeers.command("release kv write");
    EXPECT_EQ(released.compare(0, 3, "ok "), 0) << released;
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 3));
    std::vector<std::string> const texts = received("write");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind("{\"Presets_1dab01\":{", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("{\"Presets_1dab02\":{", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("{\"Presets_2dab11\":{", 0), 0u) << texts[2];
    ASSERT_TRUE(testsupport::eventually([this] { return mClient->presetWritesIdle(); }));
    // The store took each one, the held one too once it was released.
    EXPECT_NE(mPeers.command("kv-get Presets_1dab01").find("\"Freq_Channel\":1000,"), std::string::npos);
    EXPECT_NE(mPeers.command("kv-get Presets_1dab02").find("\"Freq_Channel\":2000,"), std::string::npos);
    EXPECT_NE(mPeers.command("kv-get Presets_2dab11").find("\"Freq_Channel\":3000,"), std::string::npos);
}

// The client goes while its writer waits for the store: the removal stops the writer after
// that write (which ends by the bound) and drops the records not yet sent.
TEST_F(KvStoreTest, RemovalStopsTheWriterAfterTheWriteInFlight)
{
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    for (unsigned int slot = 0; slot < 6; ++slot) {
        mClient->queuePreset(0, slot, preset(1000 + slot));
    }
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    Clock::time_point const start = Clock::now();
    DABPersistency::removeInstance();
    mClient = nullptr;
    double const ms = msSince(start);
    figure("kv_removal_with_write_in_flight_ms", ms);
    EXPECT_LT(ms, kGenerousMs);
    EXPECT_EQ(DABPersistency::instance, nullptr);
    // The writer is joined: nothing more reaches the store from the removed client.
    size_t const sent = received("write").size();
    EXPECT_LT(sent, 6u);
    EXPECT_EQ(mPeers.command("release kv write").compare(0, 3, "ok "), 0);
    EXPECT_EQ(received("write").size(), sent);
}

} // namespace
