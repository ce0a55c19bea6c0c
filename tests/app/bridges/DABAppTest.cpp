// The DABApp service on a private bus: its two methods switch knob tuning on and off (one
// knob subscription however often it is switched on), every other method is answered 8,
// and each call gets exactly one answer. The knob is played by a client that owns the
// controls service's name, and the station bridge by a recorder of the steps it is asked for.
#include "app/bridges/DABApp.h"
#include "app/bridges/DABAppDBusParser.h"
#include "app/listeners/CICSKnobListener.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::DBusDaemon;
using testsupport::ToolResult;

// The station bridge as the knob sees it: the steps it was asked for.
class StepRecorder {
public:
    void seekStationByOffset(int offset)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSteps.push_back(offset);
        mChanged.notify_all();
    }
    // Waits at most ms until a step of value was recorded.
    bool waitFor(int value, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (int s : mSteps) {
                if (s == value) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<int> steps()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSteps;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSteps.clear();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int> mSteps;
};

std::string invoke(const std::string& method)
{
    const ToolResult r = DBusDaemon::run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                          "--dest=com.kestro.service.DABApp", "/com/kestro/service/DABApp",
                                          "com.kestro.ServiceIpc.Invoke", "string:" + method, "string:{}"});
    return r.out + r.err;
}

bool emitKnob(const std::string& data)
{
    return testsupport::emitAsOwner("com.kestro.service.ICS", "/com/kestro/service/ICS", "knob", data.c_str());
}

const char* const kSuccess = "string \"{\"code\":0,\"description\":\"success\"}\"";
const char* const kInvalidMethod = "string \"{\"code\":8,\"description\":\"invalid method\"}\"";

class DABAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok());
        app.reset(new DABApp());
        ASSERT_TRUE(app->parser().isRegistered());
        app->setStationBridge(&station);
    }
    void TearDown() override { app.reset(); }

    // Turns the knob by `clicks` until a turn arrives (the subscription is confirmed
    // asynchronously), at most 10 s.
    bool knobFollowed(int clicks)
    {
        bool emitted = true;
        const bool followed = testsupport::eventually(
            [&] {
                emitted = emitKnob("{\"knob\":2,\"value\":" + std::to_string(clicks) + "}");
                return !emitted || station.waitFor(clicks, 100);
            },
            10000, 0);
        return followed && emitted;
    }
    // Waits at most 10 s until the knob subscription is gone.
    static bool unsubscribed()
    {
        return testsupport::eventually([] { return !DABICSListener::isSubscribed(); }, 10000, 1);
    }
    static int count(const std::vector<int>& steps, int value)
    {
        int n = 0;
        for (int s : steps) {
            n += s == value ? 1 : 0;
        }
        return n;
    }

    DBusDaemon bus;
    StepRecorder station;
    std::unique_ptr<DABApp> app;
};

TEST_F(DABAppTest, KnobTuningIsOffUntilEnabledAndOffAgainAfterDisable)
{
    // Off at start: a turn does not step, and nothing is subscribed.
    ASSERT_TRUE(emitKnob("{\"knob\":2,\"value\":7}"));
    EXPECT_FALSE(DABICSListener::isSubscribed());

    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    ASSERT_TRUE(knobFollowed(1));
    EXPECT_EQ(count(station.steps(), 7), 0);

    EXPECT_NE(invoke("requestDisableICSTuning").find(kSuccess), std::string::npos);
    ASSERT_TRUE(unsubscribed());
    station.clear();
    ASSERT_TRUE(emitKnob("{\"knob\":2,\"value\":4}"));
    // Enabled again, the next turn steps and the one while off never did.
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    ASSERT_TRUE(knobFollowed(2));
    EXPECT_EQ(count(station.steps(), 4), 0);
}

TEST_F(DABAppTest, EnablingTwiceSubscribesOnce)
{
    // Both calls answered 0; the second comes before or after the first's confirmation.
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    ASSERT_TRUE(knobFollowed(1));
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    // Two subscriptions would deliver each turn twice; the last turn marks the end.
    ASSERT_TRUE(emitKnob("{\"knob\":2,\"value\":3}"));
    ASSERT_TRUE(emitKnob("{\"knob\":2,\"value\":5}"));
    ASSERT_TRUE(station.waitFor(5));
    const std::vector<int> steps = station.steps();
    EXPECT_EQ(count(steps, 3), 1);
    EXPECT_EQ(count(steps, 5), 1);
    // One disable takes the one subscription away.
    EXPECT_NE(invoke("requestDisableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_TRUE(unsubscribed());
}

TEST_F(DABAppTest, DisableWithoutSubscriptionAndDisableRightAfterEnable)
{
    EXPECT_NE(invoke("requestDisableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_FALSE(DABICSListener::isSubscribed());
    // Disabled while the subscription may still be on its way: it ends unsubscribed.
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_NE(invoke("requestDisableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_TRUE(unsubscribed());
    // And still works afterwards.
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_TRUE(knobFollowed(1));
}

TEST_F(DABAppTest, OtherMethodsAreAnsweredInvalidMethod)
{
    for (const char* method :
         {"requestEnableICSTuningX", "requestenableicstuning", "", "requestDisable", "requestEnableICSTuning "}) {
        EXPECT_NE(invoke(method).find(kInvalidMethod), std::string::npos) << "'" << method << "'";
    }
    EXPECT_FALSE(DABICSListener::isSubscribed());
    // The service goes on answering.
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
}

TEST_F(DABAppTest, TheRootGoesWhileKnobOperationsAreOnTheirWay)
{
    // The completions of a subscription or unsubscription still on its way need the
    // listener: the root waits for them, and leaves nothing subscribed behind.
    for (int round = 0; round < 5; ++round) {
        app->listener().enable();
        if (round % 2 == 1) {
            app->listener().disable();
        }
        app.reset();
        EXPECT_FALSE(DABICSListener::isSubscribed()) << round;
        app.reset(new DABApp());
        ASSERT_TRUE(app->parser().isRegistered()) << round;
        app->setStationBridge(&station);
    }
    EXPECT_NE(invoke("requestEnableICSTuning").find(kSuccess), std::string::npos);
    EXPECT_TRUE(knobFollowed(1));
}

} // namespace
