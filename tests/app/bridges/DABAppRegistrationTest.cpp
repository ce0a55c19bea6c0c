// The DABApp service answers from the moment it is registered: the thread that builds
// the root is held right when the bus grants the service's name (a signal whose handler
// waits), and a knob-tuning request sent then must find the root whole.
#include "app/bridges/DABApp.h"
#include "app/bridges/DABAppDBusParser.h"
#include "app/listeners/CICSKnobListener.h"
#include "tests/support/DBusDaemon.h"
#include "vivizu/vivizu_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::DBusDaemon;
using testsupport::ToolResult;

// The held thread waits here, in its signal handler, until the test lets it go.
sem_t gRelease;
std::atomic<bool> gHoldArmed{false};

void holdThread(int)
{
    if (!gHoldArmed.exchange(false)) {
        return;
    }
    int const saved = errno;
    while (sem_wait(&gRelease) != 0 && errno == EINTR) {
    }
    errno = saved;
}

class Flag {
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSet = true;
        mChanged.notify_all();
    }
    bool wait(int ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mSet; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mSet = false;
};

// Set by the builder before it builds; read by the owner handler.
std::atomic<pid_t> gBuilderTid{0};
Flag gNameGranted;

// Runs on the dispatcher thread when the bus grants the name, before the registration's
// own answer reaches the builder: the builder is held inside its registration.
void onOwnerChanged(char const*, char const*, char const* newOwner, void*)
{
    if (newOwner == nullptr || *newOwner == '\0') {
        return;
    }
    gHoldArmed.store(true);
    (void)::syscall(SYS_tgkill, ::getpid(), gBuilderTid.load(), SIGUSR1);
    gNameGranted.set();
}

const char* const kSuccess = "string \"{\"code\":0,\"description\":\"success\"}\"";

} // namespace

TEST(DABAppRegistrationTest, RequestArrivingAtRegistrationFindsTheKnobListener)
{
    DBusDaemon bus;
    ASSERT_TRUE(bus.ok());
    ASSERT_EQ(sem_init(&gRelease, 0, 0), 0);
    struct sigaction action {};
    action.sa_handler = &holdThread;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

    ASSERT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
    VIVIZU_tConnection connection = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection), VIVIZU_ERR_OK);
    VIVIZU_tSubscription owner = nullptr;
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(connection, DABAppDBusParser::DAB_APP_SERVICE_NAME, &onOwnerChanged,
                                           nullptr, &owner),
              VIVIZU_ERR_OK);

    std::unique_ptr<DABApp> app;
    Flag built;
    std::thread builder([&] {
        gBuilderTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        app.reset(new DABApp());
        built.set();
    });

    bool const granted = gNameGranted.wait(10000);
    EXPECT_TRUE(granted);
    std::string answer;
    if (granted) {
        // The builder is held inside the registration: the service is on the bus.
        ToolResult const r = DBusDaemon::run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                              "--dest=com.kestro.service.DABApp", "/com/kestro/service/DABApp",
                                              "com.kestro.ServiceIpc.Invoke", "string:requestEnableICSTuning",
                                              "string:{}"});
        answer = r.out + r.err;
    }
    gHoldArmed.store(false);
    ASSERT_EQ(sem_post(&gRelease), 0);
    EXPECT_TRUE(built.wait(10000));
    builder.join();
    EXPECT_NE(answer.find(kSuccess), std::string::npos) << answer;
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->parser().isRegistered());
    // The request was taken: knob tuning comes on.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!DABICSListener::isSubscribed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(DABICSListener::isSubscribed());
    app.reset();
    (void)VIVIZU_unsubscribe(owner);
}
