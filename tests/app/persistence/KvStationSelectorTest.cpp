// The last station in the key/value store: the exact texts written and read on the bus, the
// answers that fill the station and the ones that leave it alone.
#include <future>
#include <gtest/gtest.h>

#include "tests/app/listeners/TraceCapture.h"
#include "tests/app/persistence/KvTestSupport.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

namespace {

TEST(KvStationSelectorJson, WritesAndReadsTheStationObject)
{
    StationSel const sel{225648, 0xE1C238, 4294967295u, 0};
    CJSONOStream out;
    DABPersistency::toJSON(out, sel);
    EXPECT_STREQ(out.mBegin, R"({"frequency":225648,"ensembleId":14795320,"serviceId":4294967295,"componentId":0})");
    CJSONOStream reply;
    StationSel copy = sel;
    EXPECT_EQ(DABPersistency::StationSelector2String(reply, copy), 0);
    EXPECT_STREQ(
        reply.mBegin,
        R"({"persistedLastSituation":{"frequency":225648,"ensembleId":14795320,"serviceId":4294967295,"componentId":0}})");

    struct Case {
        char const* text;
        bool ok;
        StationSel expected; // starting from {9,9,9,9}
    };
    Case const cases[] = {
        {R"({"frequency":1,"ensembleId":2,"serviceId":3,"componentId":4})", true, {1, 2, 3, 4}},
        {R"({"serviceId":0x10})", true, {9, 9, 16, 9}},
        {R"({"frequency":null "componentId":7,})", true, {0, 9, 9, 7}},
        {"{}", true, {9, 9, 9, 9}},
        {R"({"frequency":1,"other":2})", false, {1, 9, 9, 9}},
        {R"({"frequency":"1"})", false, {9, 9, 9, 9}},
        {"[]", false, {9, 9, 9, 9}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        StationSel s{9, 9, 9, 9};
        CJSONIStream in(c.text);
        DABPersistency::fromJSON_(in, s);
        EXPECT_EQ(in.mErrorPos == nullptr, c.ok);
        EXPECT_EQ(s, c.expected);
    }
}

TEST_F(KvStoreTest, LastStationIsWrittenQueuedAndReadWithTheBareKey)
{
    // The queued write returns while the store still holds its answer.
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    EXPECT_EQ(mClient->writeStationSelectorAsync(StationSel{174928, 0x10CE, 0xD210, 0}), 0);
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 1));
    EXPECT_EQ(mPeers.command("release kv write"), "ok 1");
    // Queued, yet with a reply expected (the answer is only not looked at).
    EXPECT_FALSE(mPeers.calls("kv", "write").at(0).noReply);
    EXPECT_EQ(received("write"),
              std::vector<std::string>{
                  R"({"STATION_SELECTOR":{"frequency":174928,"ensembleId":4302,"serviceId":53776,"componentId":0}})"});

    StationSel sel;
    EXPECT_EQ(mClient->readStationSelector(sel), 0);
    EXPECT_EQ(sel, (StationSel{174928, 0x10CE, 0xD210, 0}));
    // Not a JSON text: the store is asked with the key alone.
    EXPECT_EQ(received("read"), std::vector<std::string>{"STATION_SELECTOR"});
    auto const reads = mPeers.calls("kv", "read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(reads[0].noReply);
}

TEST_F(KvStoreTest, LastStationTakesOnlyAnAnswerThatReadsWhole)
{
    struct Case {
        std::string answer; // "" : the store answers with an error
        int result;
        StationSel expected; // starting from {1,2,3,4}
    };
    std::string const padding(600, ' ');
    ASSERT_TRUE(TraceCapture::start("radiomux_DABPersistency"));
    Case const cases[] = {
        {R"({"res":{"frequency":5,"ensembleId":6,"serviceId":7,"componentId":8}})", 0, {5, 6, 7, 8}},
        {R"({"res":{"serviceId":70}})", 0, {1, 2, 70, 4}},
        {R"({"res":{}})", 0, {1, 2, 3, 4}},
        // Without "res", or with a part that does not read, the station stays as it was.
        {"{}", 0, {1, 2, 3, 4}},
        {R"({"res":{"frequency":5,"band":1}})", 0, {1, 2, 3, 4}},
        {R"({"value":{"frequency":5}})", 0, {1, 2, 3, 4}},
        {R"({"res":null})", 0, {1, 2, 3, 4}},
        {"garbage", 0, {1, 2, 3, 4}},
        {"", 1, {1, 2, 3, 4}},
        // An answer longer than any valid one is refused unread.
        {R"({"res":{"frequency":5)" + padding + "}}", 1, {1, 2, 3, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 60));
        if (c.answer.empty()) {
            ASSERT_TRUE(mPeers.ok("fail kv read com.kestro.service.Error {}"));
        } else {
            ASSERT_TRUE(mPeers.ok("answer kv read " + c.answer));
        }
        StationSel sel{1, 2, 3, 4};
        EXPECT_EQ(mClient->readStationSelector(sel), c.result);
        EXPECT_EQ(sel, c.expected);
        EXPECT_FALSE(mClient->holdsResponse());
    }
    EXPECT_TRUE(TraceCapture::contains("DABPersistency::readStationSelector - answer refused: 623 bytes"));
    EXPECT_TRUE(TraceCapture::contains("DABPersistency::readStationSelector - Read from persistency error"));
}

TEST_F(KvStoreTest, MissingStoreFailsTheReadAndTheQueuedWriteSilently)
{
    ASSERT_TRUE(mPeers.ok("stop kv"));
    StationSel sel{1, 2, 3, 4};
    EXPECT_EQ(mClient->readStationSelector(sel), 1);
    EXPECT_EQ(sel, (StationSel{1, 2, 3, 4}));
    EXPECT_TRUE(VIVIZU_IS_ERROR(mClient->lastStatus()));
    EXPECT_EQ(mClient->writeStationSelectorAsync(sel), 0);
    // Back again, the store answers the next read (scripted: the queued write above may still
    // reach it).
    ASSERT_TRUE(mPeers.ok("start kv"));
    ASSERT_TRUE(mPeers.ok(R"(answer kv read {"res":{"frequency":9}})"));
    EXPECT_EQ(mClient->readStationSelector(sel), 0);
    EXPECT_EQ(sel.frequency, 9u);
}

TEST_F(KvStoreTest, OwnServiceIsOnTheBusAndAnswersEveryCall)
{
    testsupport::ToolResult const r = testsupport::DBusDaemon::run(
        {"gdbus", "call", "--session", "--dest", "com.kestro.service.DABPersistency", "--object-path",
         "/com/kestro/service/DABPersistency", "--method", "com.kestro.ServiceIpc.Invoke", "anything", "{}"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "('{\"code\":8,\"description\":\"invalid method\"}',)\n");
}

} // namespace
