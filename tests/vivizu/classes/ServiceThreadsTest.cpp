// The base classes under two threads at once: a handler on the dispatcher thread that
// reaches the holder while another thread registers through it, and a service destroyed
// while requests keep arriving. A fault here is a hang or an abort, so every wait is
// bounded and a hang ends the process with a message.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "tests/framework/FrameworkTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/vivizu/classes/ServiceClassesTest.h"

using classestest::EchoService;
using classestest::HolderTest;
using vivizutest::Event;
using vivizutest::Events;

namespace {

int currentTid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// A deadlock cannot be undone from inside the process.
void mustHappen(bool happened, char const* what)
{
    if (!happened) {
        std::fprintf(stderr, "FAILED: %s did not happen within the bound (deadlock)\n", what);
        std::_Exit(1);
    }
}

// Runs the test's hook for each request, then answers it with its parameters. The hook
// belongs to the test, so it outlives the service even when a request runs during its end.
class HookService : public CVIVIZUService {
public:
    HookService(const char* roleName, std::function<void(const char*)> const& hook)
        : CVIVIZUService("TKPTest", roleName), mHook(&hook)
    {
    }
    // No unregistration of its own: the base must make that safe.
    using CVIVIZUService::mBusName;
    using CVIVIZUService::mRegistration;

protected:
    void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected) override
    {
        (*mHook)(method);
        if (noReplyExpected == 0) {
            (void)VIVIZU_asyncReturnResult(requestContext, parameters, nullptr, nullptr);
        }
        VIVIZU_freeReqContext(requestContext);
    }

private:
    std::function<void(const char*)> const* mHook;
};

// Runs the test's hook for each report; like HookService, it does not disconnect itself.
class HookClient : public CVIVIZUClient {
public:
    HookClient(const char* roleName, std::function<void(const char*)> const& hook)
        : CVIVIZUClient("TKPTest", roleName), mHook(&hook)
    {
    }
    using CVIVIZUClient::mBusName;

protected:
    void componentConnected() override { (*mHook)("connected"); }
    void componentDisconnected() override { (*mHook)("disconnected"); }

private:
    std::function<void(const char*)> const* mHook;
};

TEST_F(HolderTest, HandlerReachingTheHolderDoesNotWaitForARegisteringThread)
{
    EchoService late("TKPTest", "Late");
    EchoService fromHandler("TKPTest", "FromHandler");
    testsupport::Event entered;
    std::atomic<int> registeringTid{0};
    std::atomic<bool> handlerDone{false};
    std::function<void(const char*)> const hook = [&](const char*) {
        entered.set();
        // The other thread is now inside add(), waiting for this very thread.
        EXPECT_TRUE(testsupport::eventually([&] { return registeringTid != 0; }, 10000, 1));
        EXPECT_TRUE(testsupport::waitUntilBlocked(registeringTid));
        mHolder->add(fromHandler);
        mHolder->remove(fromHandler);
        handlerDone = true;
    };
    HookService trigger("Trigger", hook);
    mHolder->add(trigger);
    ASSERT_NE(trigger.mRegistration, nullptr);

    VIVIZU_tConnection const peer = openPeer();
    Events answers;
    ASSERT_EQ(VIVIZU_asyncInvoke(peer, trigger.mBusName.c_str(), nullptr, "go", "{}", 0, 10000u, &vivizutest::onResult,
                                 nullptr, &answers),
              VIVIZU_ERR_OK);
    std::atomic<bool> registered{false};
    std::thread registering([&] {
        entered.wait();
        registeringTid = currentTid();
        mHolder->add(late);
        registered = true;
    });
    mustHappen(answers.waitFor(1, 20000), "the handler's answer");
    (void)testsupport::eventually([&] { return registered.load(); }, 20000, 1);
    mustHappen(registered, "the other thread's registration");
    registering.join();

    EXPECT_TRUE(handlerDone);
    EXPECT_EQ(answers.at(0).status, VIVIZU_ERR_OK);
    EXPECT_NE(late.mRegistration, nullptr);
    EXPECT_TRUE(nameHasOwner(late.mBusName.c_str()));
    // On the dispatcher thread the blocking registration is refused and logged.
    EXPECT_EQ(fromHandler.mRegistration, nullptr);
    EXPECT_FALSE(nameHasOwner(fromHandler.mBusName.c_str()));
    EXPECT_EQ(errorLines("FromHandler").size(), 1u);
    mHolder->remove(late);
    mHolder->remove(trigger);
}

TEST_F(HolderTest, ServiceDestroyedWhileRequestsArriveNeverReachesItsPureHandler)
{
    constexpr int kRequests = 6;
    testsupport::Event entered;
    std::atomic<int> destroyingTid{0};
    std::function<void(const char*)> const hook = [&](const char* method) {
        if (std::string(method) != "first") {
            return;
        }
        entered.set();
        // Hold this request until the destruction has begun and waits for something.
        EXPECT_TRUE(testsupport::eventually([&] { return destroyingTid != 0; }, 10000, 1));
        EXPECT_TRUE(testsupport::waitUntilBlocked(destroyingTid));
    };
    auto* service = new HookService("Dying", hook);
    service->registerService(*mHolder);
    ASSERT_NE(service->mRegistration, nullptr);
    std::string const busName = service->mBusName.c_str();

    VIVIZU_tConnection const peer = openPeer();
    Events answers;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(VIVIZU_asyncInvoke(peer, busName.c_str(), nullptr, i == 0 ? "first" : "later", "{}", 0, 10000u,
                                     &vivizutest::onResult, nullptr, &answers),
                  VIVIZU_ERR_OK);
    }
    mustHappen(entered.wait(), "the first request");
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        destroyingTid = currentTid();
        delete service;
        destroyed = true;
    });
    // Every request is answered: the first by the service, the rest refused or unknown.
    mustHappen(answers.waitFor(kRequests, 20000), "an answer to every request");
    (void)testsupport::eventually([&] { return destroyed.load(); }, 20000, 1);
    mustHappen(destroyed, "the destruction");
    destroying.join();

    int served = 0;
    for (Event const& e : answers.all()) {
        if (e.status == VIVIZU_ERR_OK) {
            ++served;
        } else {
            EXPECT_EQ(e.status, VIVIZU_ERR_DBUS_ERROR);
        }
    }
    EXPECT_EQ(served, 1);
    EXPECT_FALSE(nameHasOwner(busName));
}

TEST_F(HolderTest, ClientDestroyedWhileOwnerChangesArriveNeverReachesItsPureReports)
{
    testsupport::Event entered;
    std::atomic<int> destroyingTid{0};
    std::atomic<int> reports{0};
    std::function<void(const char*)> const hook = [&](const char*) {
        if (++reports > 1) {
            return;
        }
        entered.set();
        // Hold the first report until the destruction has begun and waits for something.
        EXPECT_TRUE(testsupport::eventually([&] { return destroyingTid != 0; }, 10000, 1));
        EXPECT_TRUE(testsupport::waitUntilBlocked(destroyingTid));
    };
    auto* client = new HookClient("Dying", hook);
    client->connectClient(*mHolder);
    std::string const busName = client->mBusName.c_str();

    classestest::RawOwner owner(mDaemon.address());
    ASSERT_EQ(owner.requestName(busName, DBUS_NAME_FLAG_DO_NOT_QUEUE), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    mustHappen(entered.wait(), "the first report");
    // Two more changes are on their way to the client before its destruction starts.
    ASSERT_EQ(owner.releaseName(busName), DBUS_RELEASE_NAME_REPLY_RELEASED);
    ASSERT_EQ(owner.requestName(busName, DBUS_NAME_FLAG_DO_NOT_QUEUE), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        destroyingTid = currentTid();
        delete client;
        destroyed = true;
    });
    (void)testsupport::eventually([&] { return destroyed.load(); }, 20000, 1);
    mustHappen(destroyed, "the destruction");
    destroying.join();
    // A later change reaches nobody: the subscription is gone with the client.
    ASSERT_EQ(owner.releaseName(busName), DBUS_RELEASE_NAME_REPLY_RELEASED);
    EXPECT_EQ(reports, 1);
}

} // namespace
