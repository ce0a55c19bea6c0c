// The DABApp service answers from the moment it is registered: the thread that builds
// the root is held inside the registration's wait (the bus daemon stopped meanwhile, a
// signal whose handler waits), the name is granted, and a knob-tuning request sent then
// must find the root whole.
#include "app/bridges/DABApp.h"
#include "app/bridges/DABAppDBusParser.h"
#include "app/listeners/CICSKnobListener.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempPlatformRoot.h"
#include "vivizu/vivizu_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using testsupport::DBusDaemon;
using testsupport::ToolResult;

// The held thread waits here, in its signal handler, until the test lets it go.
sem_t gRelease;
std::atomic<bool> gHoldArmed{false};
std::atomic<bool> gHeld{false};

void holdThread(int)
{
    if (!gHoldArmed.exchange(false)) {
        return;
    }
    gHeld.store(true);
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

Flag gNameGranted;

void onOwnerChanged(char const*, char const*, char const* newOwner, void*)
{
    if (newOwner != nullptr && *newOwner != '\0') {
        gNameGranted.set();
    }
}

// The daemon's own process, as the bus tells it.
pid_t daemonPid()
{
    ToolResult const r = DBusDaemon::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                          "string:org.freedesktop.DBus"});
    size_t const at = r.out.find("uint32 ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(r.out.substr(at + 7)));
}

// What a thread of this process does now: its state letter and its system call number
// (-1 when running in user space or gone).
std::pair<char, long> threadNow(std::string const& tid)
{
    std::string const base = "/proc/self/task/" + tid;
    std::string const stat = testsupport::readFile(base + "/stat");
    size_t const close = stat.rfind(')');
    char const state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
    std::string const call = testsupport::readFile(base + "/syscall");
    long const number = !call.empty() && call[0] >= '0' && call[0] <= '9' ? std::stol(call) : -1;
    return {state, number};
}

// The registration is the one call of the building thread that waits for the bus daemon:
// the builder sleeps on its semaphore while the dispatcher thread, its command sent, sleeps
// in poll. Earlier blocking calls of the builder are answered by the dispatcher alone, so
// they never show both for long; the state must hold over many looks in a row.
bool waitBuilderInRegistration(pid_t builder)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string const self = std::to_string(::syscall(SYS_gettid));
    std::string const held = std::to_string(builder);
    int seen = 0;
    while (seen < 200) {
        std::pair<char, long> const b = threadNow(held);
        bool dispatcherPolls = false;
        DIR* const tasks = ::opendir("/proc/self/task");
        if (tasks != nullptr) {
            while (dirent* entry = ::readdir(tasks)) {
                std::string const tid = entry->d_name;
                if (tid == "." || tid == ".." || tid == self || tid == held) {
                    continue;
                }
                std::pair<char, long> const t = threadNow(tid);
                dispatcherPolls = dispatcherPolls || (t.first == 'S' && (t.second == 7 || t.second == 271));
            }
            ::closedir(tasks);
        }
        seen = b.first == 'S' && b.second == 202 && dispatcherPolls ? seen + 1 : 0;
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Lets a stopped daemon go on, whatever the test does.
struct Continued {
    pid_t pid;
    ~Continued() { (void)::kill(pid, SIGCONT); }
};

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
    ASSERT_EQ(VIVIZU_subscribeOwnerChanged(connection, DABAppDBusParser::DAB_APP_SERVICE_NAME, &onOwnerChanged, nullptr,
                                           &owner),
              VIVIZU_ERR_OK);

    pid_t const daemon = daemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    Continued continued{daemon};

    std::unique_ptr<DABApp> app;
    Flag built;
    std::atomic<pid_t> builderTid{0};
    Flag started;
    std::thread builder([&] {
        builderTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        started.set();
        app.reset(new DABApp());
        built.set();
    });
    ASSERT_TRUE(started.wait(10000));
    // The registration waits for the stopped daemon; the builder is held right there.
    bool const settled = waitBuilderInRegistration(builderTid.load());
    EXPECT_TRUE(settled);
    if (settled) {
        gHoldArmed.store(true);
        (void)::syscall(SYS_tgkill, ::getpid(), builderTid.load(), SIGUSR1);
        (void)testsupport::eventually([] { return gHeld.load(); }, 10000, 1);
    }
    EXPECT_TRUE(gHeld.load());
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);

    bool const granted = gNameGranted.wait(10000);
    EXPECT_TRUE(granted);
    std::string answer;
    if (granted && gHeld.load()) {
        // The builder is still held inside the registration: the service is on the bus.
        ToolResult const r =
            DBusDaemon::run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                             "--dest=com.kestro.service.DABApp", "/com/kestro/service/DABApp",
                             "com.kestro.ServiceIpc.Invoke", "string:requestEnableICSTuning", "string:{}"});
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
    EXPECT_TRUE(testsupport::eventually([] { return DABICSListener::isSubscribed(); }, 10000, 1));
    app.reset();
    (void)VIVIZU_unsubscribe(owner);
}
