// Blocking calls whose bus daemon goes away while they wait: each must come back with
// an error instead of waiting for ever (libdbus never completes their pending calls).
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "tests/framework/FrameworkTestSupport.h"
#include "tests/vivizu/BusTest.h"

using namespace vivizutest;

namespace {

constexpr char const* kService = "com.kestro.service.Test.LostBus";

// The daemon's own process, as the bus itself tells it.
pid_t daemonPid(std::string const& address)
{
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection == nullptr) {
        return -1;
    }
    dbus_uint32_t pid = 0;
    if (dbus_bus_register(connection, nullptr)) {
        DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID");
        char const* name = "org.freedesktop.DBus";
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, nullptr);
        dbus_message_unref(call);
        if (reply != nullptr) {
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
            dbus_message_unref(reply);
        }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return pid != 0 ? static_cast<pid_t>(pid) : -1;
}

// A blocking call on a thread of its own, whose end the test waits for with a bound.
class BlockingCall {
public:
    explicit BlockingCall(std::function<VIVIZU_tStatus()> call)
        : mThread([this, call] {
              mTid = static_cast<int>(syscall(SYS_gettid));
              mStarted.set();
              VIVIZU_tStatus const status = call();
              std::lock_guard<std::mutex> guard(mMutex);
              mStatus = status;
              mDone = true;
              mChanged.notify_all();
          })
    {
    }
    ~BlockingCall() { mThread.join(); }

    int tid()
    {
        mStarted.wait();
        return mTid;
    }
    bool waitDone(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, bound, [this] { return mDone; });
    }
    VIVIZU_tStatus status()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mStatus;
    }

private:
    testsupport::Event mStarted;
    int mTid = 0;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;
    VIVIZU_tStatus mStatus = 0;
    std::thread mThread;
};

struct LostCase {
    char const* name;
    VIVIZU_tStatus status; // what the waiting caller gets
};

class LostBusTest : public BusTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostBusTest, WaitingCallEndsWhenTheDaemonDies)
{
    std::string const kind = GetParam().name;
    pid_t const daemon = daemonPid(mDaemon.address());
    ASSERT_GT(daemon, 0);
    VIVIZU_tRegistration registration = nullptr;
    ASSERT_EQ(
        VIVIZU_registerService(
            mConn, kService, nullptr, 0, [](void*, char const*, char const*, int, void*) {}, nullptr, &registration),
        VIVIZU_ERR_OK);

    // A stopped daemon takes the request into its socket and never answers it.
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    VIVIZU_tResponse* response = nullptr;
    VIVIZU_tConnection const connection = mConn;
    BlockingCall call([&]() -> VIVIZU_tStatus {
        if (kind == "invoke") {
            // Far longer than the test's bound: only the lost bus can end this wait.
            return VIVIZU_invoke(connection, kService, nullptr, "anything", "{}", 600000u, &response);
        }
        return VIVIZU_unregisterService(registration);
    });
    ASSERT_TRUE(testsupport::waitUntilBlocked(call.tid()));
    // Commands run in order: once this one is answered, the call above is on the wire.
    EXPECT_EQ(VIVIZU_cancel(0xFFFFFFF0u), VIVIZU_ERR_NOT_FOUND);

    // A stopped process would not take the daemon helper's polite signal.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    mDaemon.kill();
    bool const ended = call.waitDone(std::chrono::seconds(20));
    EXPECT_TRUE(ended) << kind << " still waits on a lost bus";
    if (!ended) {
        VIVIZU_shutdown(); // cancels it, so the thread can be joined
        return;
    }
    EXPECT_EQ(call.status(), GetParam().status);
    if (response != nullptr) {
        EXPECT_EQ(response->errCode, GetParam().status);
        EXPECT_EQ(str(response->errName), "org.freedesktop.DBus.Error.NoReply");
        VIVIZU_freeResponse(response);
    }
    // Nothing is left waiting for the lost bus, and new calls fail at once.
    int hasOwner = 1;
    EXPECT_EQ(VIVIZU_nameHasOwner(mConn, kService, &hasOwner), VIVIZU_ERR_NOT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Calls, LostBusTest,
                         ::testing::Values(LostCase{"invoke", VIVIZU_ERR_DBUS_ERROR},
                                           LostCase{"unregister", VIVIZU_ERR_DBUS}),
                         [](::testing::TestParamInfo<LostCase> const& info) { return std::string(info.param.name); });

} // namespace
