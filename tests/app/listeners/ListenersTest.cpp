// The driver-profile and audio-manager listeners against dabpeers on a private bus: the
// signal texts they act on, the ones they ignore, and the call they make.
#include "tests/support/Eventually.h"
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/listeners/CAudioManagerHandler.h"
#include "app/listeners/CDriverABListener.h"
#include "tests/app/listeners/TraceCapture.h"
#include "tests/support/DabPeersBusTest.h"

namespace {

// Stands for the station service: records each call into it with the lock state.
class RecordingOwner : public IStationListenerOwner {
public:
    CVQCriticalSection& stationLock() override { return mLock; }
    void saveDriverSetting(unsigned int driverIndex) override { add("save " + std::to_string(driverIndex)); }
    void restoreDriverSetting(unsigned int driverIndex) override { add("restore " + std::to_string(driverIndex)); }
    void setUserMute(bool muted) override { add(muted ? "mute 1" : "mute 0"); }

    bool waitFor(size_t count, int msec = 10000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(msec), [&] { return mCalls.size() >= count; });
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mCalls;
    }

private:
    void add(std::string call)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mCalls.push_back(std::move(call));
        mChanged.notify_all();
    }
    CVQCriticalSection mLock;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mCalls;
};

template <class Listener>
bool awaitSubscribed(Listener const& listener)
{
    return testsupport::eventually([&listener] { return listener.isSubscribed(); }, 10000, 5);
}

class Listeners : public testsupport::DabPeersBusTest {
protected:
    Listeners() : DabPeersBusTest("driverab,audiomanager") {}

    void emit(std::string const& role, std::string const& signal, std::string const& data)
    {
        ASSERT_TRUE(mPeers.ok("emit " + role + " " + signal + " " + data));
    }

    RecordingOwner mOwner;
};

// A valid text padded past the bound with white space, which the reader would otherwise skip.
std::string padded(char const* head, char const* tail)
{
    return std::string(head) + std::string(1100, ' ') + tail;
}

TEST_F(Listeners, DriverProfileSignalSavesOrRestoresOnlyForAKnownSettingAndDriver)
{
    ASSERT_TRUE(TraceCapture::start("radiomux_CDriverABListener"));
    CDriverABListener listener(mOwner);
    ASSERT_TRUE(listener.init());
    ASSERT_TRUE(awaitSubscribed(listener));
    struct Case {
        std::string data;
        char const* call; // null: no call into the station service
    };
    Case const cases[] = {
        {R"({"driverSetting":"save","driver":2})", "save 1"},
        {R"({"driverSetting":"restore","driver":1})", "restore 0"},
        {R"({"driver":2,"driverSetting":"restore"})", "restore 1"},
        // Commas between members are optional and one before the end is accepted.
        {R"({"driverSetting":"save" "driver":2,})", "save 1"},
        {R"({"driverSetting":"save","driver":3})", nullptr},
        {R"({"driverSetting":"save","driver":0})", nullptr},
        {R"({"driverSetting":"","driver":1})", nullptr},
        {R"({"driverSetting":"Save","driver":1})", nullptr},
        {R"({"driverSetting":"restore "," driver":1})", nullptr},
        {R"({"driverSetting":"save"})", nullptr},
        // What was read before a key of another name stays; what follows it is not read.
        {R"({"driverSetting":"save","driver":1,"extra":0})", "save 0"},
        {R"({"extra":0,"driverSetting":"save","driver":1})", nullptr},
        {R"({"driverSetting":"save","driver":1)", "save 0"},
        {"not an object", nullptr},
        {"", nullptr},
        {padded(R"({"driverSetting":"save",)", R"("driver":1})"), nullptr},
    };
    // Each case is followed by a text that always acts, so a case without a call is seen.
    std::vector<std::string> expected;
    for (Case const& c : cases) {
        emit("driverab", "driverSettingsAB", mPeers.escape(c.data));
        emit("driverab", "driverSettingsAB", R"({"driverSetting":"restore","driver":2})");
        if (c.call != nullptr) {
            expected.push_back(c.call);
        }
        expected.push_back("restore 1");
    }
    // Another signal on the same path is not followed.
    emit("driverab", "driverSettings", R"({"driverSetting":"save","driver":1})");
    emit("driverab", "driverSettingsAB", R"({"driverSetting":"save","driver":2})");
    expected.push_back("save 1");
    ASSERT_TRUE(mOwner.waitFor(expected.size()));
    EXPECT_EQ(mOwner.calls(), expected);
    for (char const* trace :
         {"CDriverABListener::processDriverABEvent: unknown token: extra",
          "CDriverABListener::processDriverABEvent: unknown driverSetting string: Save",
          "CDriverABListener::processDriverABEvent: empty setting string or driverID is out of range",
          "CDriverABListener::processDriverABEvent: signal text refused (over 1024 bytes)"}) {
        EXPECT_TRUE(TraceCapture::contains(trace)) << trace;
    }
}

TEST_F(Listeners, UserMuteSignalSetsTheFlagToTheStateRead)
{
    CAudioManagerHandler handler(mOwner);
    ASSERT_TRUE(handler.init());
    ASSERT_TRUE(awaitSubscribed(handler));
    struct Case {
        std::string data;
        char const* call;
    };
    Case const cases[] = {
        {R"({"source":"TUN","state":true})", "mute 1"},
        {R"({"state":false})", "mute 0"},
        {R"({"state":true,"source":"DAB"})", "mute 1"},
        {"[true]", "mute 0"},
        {R"({"state":true,"other":1})", "mute 1"},
        {R"({"other":1,"state":true})", "mute 0"},
        {R"({"state":1})", "mute 0"}, // not a boolean: the read fails before anything is stored
        {R"({"state":null})", "mute 0"},
        {R"({"source":"TUN"})", "mute 0"},
        {padded(R"({"state":true)", "}"), "mute 0"},
    };
    std::vector<std::string> expected;
    for (Case const& c : cases) {
        emit("audiomanager", "userMuteState", mPeers.escape(c.data));
        expected.push_back(c.call);
    }
    emit("audiomanager", "otherState", R"({"state":false})");
    emit("audiomanager", "userMuteState", R"({"state":true})");
    expected.push_back("mute 1");
    ASSERT_TRUE(mOwner.waitFor(expected.size()));
    EXPECT_EQ(mOwner.calls(), expected);
}

TEST_F(Listeners, CancelUserMuteCallsTheAudioManagerWithoutWaiting)
{
    CAudioManagerHandler handler(mOwner);
    ASSERT_TRUE(handler.init());
    // The call only queues: a held answer does not hold up the caller.
    ASSERT_TRUE(mPeers.ok("hold audiomanager cancelUserMute"));
    handler.cancelUserMute();
    ASSERT_TRUE(mPeers.awaitCalls("audiomanager", "cancelUserMute", 1));
    auto const calls = mPeers.calls("audiomanager", "cancelUserMute");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].parameters, "{}");
    EXPECT_FALSE(calls[0].noReply);
    EXPECT_EQ(mPeers.command("release audiomanager cancelUserMute"), "ok 1");
    // The answer changes nothing: the flag waits for the next signal.
    EXPECT_TRUE(mOwner.calls().empty());
}

TEST(ListenersWithoutBus, InitFailsAndTheListenersStayDeaf)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/radiomux-test-bus", 1);
    RecordingOwner owner;
    CDriverABListener driver(owner);
    CAudioManagerHandler audio(owner);
    EXPECT_FALSE(driver.init());
    EXPECT_FALSE(audio.init());
    EXPECT_FALSE(driver.isSubscribed());
    // Without a connection the cancel only traces.
    audio.cancelUserMute();
    EXPECT_TRUE(owner.calls().empty());
    VIVIZU_shutdown();
}

} // namespace
