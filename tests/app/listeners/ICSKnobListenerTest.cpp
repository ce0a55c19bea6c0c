// The knob listener on a private bus with knob tuning on: each "knob" signal of the
// controls service (played by a client of the test that owns its name) becomes at most
// one step of the station list, clamped to 20 either way; texts that cannot be read,
// other knobs, a zero turn and numbers that do not fit are dropped; without a station
// bridge a turn does nothing.
#include "app/bridges/DABApp.h"
#include "app/listeners/CICSKnobListener.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/NamelessClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::DBusDaemon;

class StepRecorder {
public:
    void seekStationByOffset(int offset)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSteps.push_back(offset);
        mChanged.notify_all();
    }
    // Waits at most ms until n steps were recorded.
    bool waitForCount(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mSteps.size() >= n; });
    }
    std::vector<int> take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> steps;
        steps.swap(mSteps);
        return steps;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int> mSteps;
};

bool emitSignal(const std::string& name, const std::string& data)
{
    return testsupport::emitAsOwner("com.kestro.service.ICS", "/com/kestro/service/ICS", name.c_str(), data.c_str());
}

// A turn that always steps by 1: what comes before it has been handled once it arrives.
const char* const kMarker = "{\"knob\":2,\"value\":1}";

class ICSKnobListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.ok());
        app.reset(new DABApp());
        app->listener().enable();
    }
    void TearDown() override { app.reset(); }

    // Turns the knob until the listener follows it (its subscription is confirmed
    // asynchronously), then forgets the steps of those turns.
    void awaitFollowing()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool followed = false;
        while (!followed && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(emitSignal("knob", kMarker));
            followed = station.waitForCount(1, 100);
        }
        ASSERT_TRUE(followed);
        // Marker turns still in flight end before a second, distinct one.
        ASSERT_TRUE(emitSignal("knob", "{\"knob\":2,\"value\":-1}"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            station.waitForCount(1, 100);
            std::vector<int> steps = station.take();
            if (!steps.empty() && steps.back() == -1) {
                return;
            }
        }
        FAIL() << "the listener does not follow the knob";
    }
    // The steps one signal text makes, read once a marker behind it has arrived.
    std::vector<int> stepsOf(const std::string& data)
    {
        if (!emitSignal("knob", data) || !emitSignal("knob", kMarker) || !station.waitForCount(1)) {
            return {999};
        }
        std::vector<int> steps = station.take();
        while (steps.empty() || steps.back() != 1) {
            if (!station.waitForCount(1)) {
                return {999};
            }
            std::vector<int> more = station.take();
            steps.insert(steps.end(), more.begin(), more.end());
        }
        steps.pop_back();
        return steps;
    }

    DBusDaemon bus;
    StepRecorder station;
    std::unique_ptr<DABApp> app;
};

TEST_F(ICSKnobListenerTest, TurnsOfKnobTwoStepTheStationListClamped)
{
    app->setStationBridge(&station);
    awaitFollowing();
    struct Case {
        const char* data;
        std::vector<int> steps;
    };
    const Case cases[] = {
        {"{\"knob\":2,\"value\":3}", {3}},
        {"{\"knob\":2,\"value\":-4}", {-4}},
        {"{\"value\":20,\"knob\":2}", {20}},
        {"{\"knob\":2,\"value\":21}", {20}},
        {"{\"knob\":2,\"value\":-50}", {-20}},
        {"{\"knob\":2,\"value\":2147483647}", {20}},
        {"{\"knob\":2,\"value\":-2147483648}", {-20}},
        {"{\"knob\":2 \"value\":6}", {6}},
        {"{\"knob\":2,\"value\":0}", {}},
        {"{\"knob\":1,\"value\":3}", {}},
        {"{\"value\":3}", {}},
        {"{}", {}},
        // Texts that cannot be read, or hold more than the two members.
        {"{\"knob\":2,\"value\":3,\"speed\":1}", {}},
        {"{\"knob\":2,\"value\":\"3\"}", {}},
        {"{\"knob\":2,\"value\":3", {}},
        {"[2,3]", {}},
        {"", {}},
        {"{\"knob\":2,\"value\":3.5}", {}},
        // Numbers that do not fit an int are refused, never saturated into a turn.
        {"{\"knob\":2,\"value\":2147483648}", {}},
        {"{\"knob\":2,\"value\":-2147483649}", {}},
        {"{\"knob\":2,\"value\":99999999999999999999}", {}},
        {"{\"knob\":4294967298,\"value\":3}", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stepsOf(c.data), c.steps) << c.data;
    }
    // Another signal name on the same path is not a knob turn.
    ASSERT_TRUE(emitSignal("knobs", "{\"knob\":2,\"value\":9}"));
    EXPECT_EQ(stepsOf("{\"knob\":2,\"value\":2}"), std::vector<int>{2});
}

TEST_F(ICSKnobListenerTest, TurnsBeforeTheStationBridgeExistsDoNothing)
{
    // No bridge: the listener follows the knob, but a turn has nowhere to go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!DABICSListener::isSubscribed()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    ASSERT_TRUE(emitSignal("knob", "{\"knob\":2,\"value\":5}"));
    // A call of the service after the turn: its answer leaves the dispatcher after the turn
    // was handled.
    const testsupport::ToolResult barrier = DBusDaemon::run(
        {"dbus-send", "--session", "--print-reply", "--dest=com.kestro.service.DABApp", "/com/kestro/service/DABApp",
         "com.kestro.ServiceIpc.Invoke", "string:requestEnableICSTuning", "string:{}"});
    ASSERT_EQ(barrier.exitCode, 0) << barrier.err;
    app->setStationBridge(&station);
    EXPECT_EQ(stepsOf("{\"knob\":2,\"value\":7}"), std::vector<int>{7});
}

} // namespace
