// The two linking switches in the key/value store: queued writes of the configured value,
// blocking reads with {"key":...}, and the answers that may change the configuration.
#include <gtest/gtest.h>

#include "app/core/CConfiguration.h"
#include "tests/app/listeners/TraceCapture.h"
#include "tests/app/persistence/KvTestSupport.h"

namespace {

// Follows each linking switch from CConfiguration to the store and back, always through the
// client. A write takes the value configured at the time of the call and returns before the store
// answers; a read blocks and puts the result into the configuration instead of returning it. The
// int results therefore tell only whether the call went through, and the tests look at the
// configuration to see whether a value was used. Store behaviour is scripted before each call it
// should affect.
TEST_F(KvStoreTest, SwitchesAreWrittenQueuedWithTheConfiguredValue)
{
    CConfiguration& config = getDabSvcConfiguration();
    ASSERT_TRUE(mPeers.ok("hold kv write"));
    config.setDab2fmLinkingSwitch(true);
    EXPECT_EQ(mClient->writeDab2fmLinkingSwitchAsync(), 0);
    config.setDab2dabLinkingSwitch(false);
    EXPECT_EQ(mClient->writeDab2dabLinkingSwitchAsync(), 0);
    // Both returned while the store holds its answers.
    ASSERT_TRUE(mPeers.awaitCalls("kv", "write", 2));
    EXPECT_EQ(mPeers.command("release kv write"), "ok 2");
    EXPECT_EQ(received("write"),
              (std::vector<std::string>{R"({"dab2fmLinkingSwitch":true})", R"({"dab2dabLinkingSwitch":false})"}));

    // After a restart the stored values come back into the configuration.
    config.setDab2fmLinkingSwitch(false);
    config.setDab2dabLinkingSwitch(true);
    EXPECT_EQ(mClient->readDab2fmLinkingSwitch(), 0);
    EXPECT_EQ(mClient->readDab2dabLinkingSwitch(), 0);
    EXPECT_TRUE(config.getDab2fmLinkingSwitch());
    EXPECT_FALSE(config.getDab2dabLinkingSwitch());
    EXPECT_EQ(received("read"),
              (std::vector<std::string>{R"({"key":"dab2fmLinkingSwitch"})", R"({"key":"dab2dabLinkingSwitch"})"}));
}

TEST_F(KvStoreTest, OnlyAWholeResAnswerChangesASwitch)
{
    enum Effect { ON, OFF, KEPT };
    struct Case {
        std::string answer; // "" : the store answers with an error
        // 0 means that an acceptable answer arrived, not that it was used: "{}" gives 0 and leaves
        // the switch alone. 1 stands for an error answer or one that is too long.
        int result;
        Effect effect;
    };
    // A null "res" counts as false, and white space or a trailing comma does no harm. A number or
    // a quoted "true" is not taken for a switch value, and an extra key after a good "res" spoils
    // the whole answer.
    Case const cases[] = {
        {R"({"res":true})", 0, ON},
        {R"({"res":false})", 0, OFF},
        {R"({"res":null})", 0, OFF},
        {R"({ "res" : true , })", 0, ON},
        // No "res", or an answer that does not read: the configured value stays.
        {"{}", 0, KEPT},
        {R"({"value":true})", 0, KEPT},
        {R"({"res":true,"more":1})", 0, KEPT},
        {R"({"res":1})", 0, KEPT},
        {R"({"res":"true"})", 0, KEPT},
        {"true", 0, KEPT},
        {"", 1, KEPT},
        {R"({"res":true)" + std::string(600, ' ') + "}", 1, KEPT},
    };
    ASSERT_TRUE(TraceCapture::start("radiomux_DABPersistency"));
    CConfiguration& config = getDabSvcConfiguration();
    for (Case const& c : cases) {
        // Each answer is tried from both values, since one start alone could not tell a switch
        // that was set from one that was kept: ON from true looks just like KEPT.
        for (bool const before : {false, true}) {
            SCOPED_TRACE(c.answer.substr(0, 40) + (before ? " from on" : " from off"));
            if (c.answer.empty()) {
                ASSERT_TRUE(mPeers.ok("fail kv read com.kestro.service.Error {}"));
            } else {
                ASSERT_TRUE(mPeers.ok("answer kv read " + c.answer));
            }
            bool const expected = c.effect == ON ? true : c.effect == OFF ? false : before;
            config.setDab2fmLinkingSwitch(before);
            EXPECT_EQ(mClient->readDab2fmLinkingSwitch(), c.result);
            EXPECT_EQ(config.getDab2fmLinkingSwitch(), expected);
            config.setDab2dabLinkingSwitch(before);
            EXPECT_EQ(mClient->readDab2dabLinkingSwitch(), c.result);
            EXPECT_EQ(config.getDab2dabLinkingSwitch(), expected);
        }
    }
    // The long answer has 11 characters up to "true", 600 blanks and the closing brace, which
    // makes 612 bytes.
    EXPECT_TRUE(TraceCapture::contains("DABPersistency:: - answer refused: 612 bytes"));
    EXPECT_TRUE(TraceCapture::contains("DABPersistency readDab2dabLinkingSwitch:: - answer refused: 612 bytes"));
    EXPECT_TRUE(TraceCapture::contains("DABPersistency: dab2fm switch answer not used: {}"));
}

TEST_F(KvStoreTest, MissingStoreLeavesTheSwitches)
{
    ASSERT_TRUE(mPeers.ok("stop kv"));
    CConfiguration& config = getDabSvcConfiguration();
    config.setDab2fmLinkingSwitch(false);
    config.setDab2dabLinkingSwitch(false);
    EXPECT_EQ(mClient->readDab2fmLinkingSwitch(), 1);
    EXPECT_EQ(mClient->readDab2dabLinkingSwitch(), 1);
    EXPECT_FALSE(config.getDab2fmLinkingSwitch());
    EXPECT_FALSE(config.getDab2dabLinkingSwitch());
    // The queued write reports 0 even with no store on the bus, because its outcome is not waited
    // for.
    EXPECT_EQ(mClient->writeDab2fmLinkingSwitchAsync(), 0);
}

} // namespace
