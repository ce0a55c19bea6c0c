// "Invoke" round trips between our own connections and with outside peers.
#include <cstring>
#include <gtest/gtest.h>

#include "tests/support/HeadUnitClient.h"
#include "tests/support/SlogCapture.h"
#include "tests/vivizu/BusTest.h"

using namespace vivizutest;

namespace {

// Sends calls from mConn to a service on a second connection, mPeer, so each one crosses the bus.
// The service's handler picks its answer by method name and records each request in mRequests,
// while results of asynchronous calls arrive in a test's own Events; the tests wait on these
// before checking. Later tests let further connections queue for the same bus name and follow what
// they may serve and emit until the holder gives it up. Command-line tools act as callers that do
// not use the library.
constexpr char const* kService = "com.kestro.service.Test.Echo";
constexpr char const* kPath = "/com/kestro/service/Test/Echo";

// How the test service answers: chosen by the method name.
void answer(VIVIZU_tRequestContext request, char const* method, char const* parameters, int noReply, void* events)
{
    Event request_{"request", 0, method, parameters, "", true, noReply};
    // Kept so that TearDown can release a parked request.
    request_.handle = request;
    // Recorded before any answer goes out, so a caller that has its reply can count on the request
    // being listed.
    static_cast<Events*>(events)->add(request_);
    std::string const m = method;
    if (m == "echo") {
        VIVIZU_asyncReturnResult(request, parameters, nullptr, nullptr);
    } else if (m == "nothing") {
        VIVIZU_asyncReturnResult(request, nullptr, nullptr, nullptr);
    } else if (m == "fail") {
        VIVIZU_asyncReturnError(request, "com.example.Error.Broken", "it broke", nullptr, nullptr);
    } else if (m == "failDefault") {
        // Null for both name and message selects the defaults, which the caller sees as
        // "com.kestro.service.Error" and "{}".
        VIVIZU_asyncReturnError(request, nullptr, nullptr, nullptr, nullptr);
    } else if (m == "park") {
        return; // never answered here: the caller's time-out or cancel ends its wait
    }
    // Reached by every method except "park", and only after the answer, which still needs the
    // context.
    VIVIZU_freeReqContext(request);
}

class InvokeTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        mPeer = openPeer();
        ASSERT_NE(mPeer, nullptr);
        ASSERT_EQ(VIVIZU_registerService(mPeer, kService, nullptr, 0, &answer, &mRequests, &mRegistration),
                  VIVIZU_ERR_OK);
    }

    void TearDown() override
    {
        // Parked requests are released like any other, only later.
        for (Event const& e : mRequests.all()) {
            // The field a holds the method name. The other requests were released in the handler,
            // and a second release would be an error.
            if (e.a == "park") {
                VIVIZU_freeReqContext(e.handle);
            }
        }
        BusTest::TearDown();
    }

    VIVIZU_tConnection mPeer = nullptr;
    VIVIZU_tRegistration mRegistration = nullptr;
    Events mRequests;
};

struct InvokeCase {
    char const* method;
    char const* parameters;
    VIVIZU_tStatus status;
    char const* errName;
    char const* errMsg;
    char const* result;
};

TEST_F(InvokeTest, BlockingInvokeReportsEachKindOfAnswer)
{
    // The order matters: the checks after the loop find a case's request by its position here.
    InvokeCase const cases[] = {
        {"echo", "{\"a\":1}", VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, "{\"a\":1}"},
        {"echo", nullptr, VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, "{}"},
        {"nothing", "{}", VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, "{}"},
        {"fail", "{}", VIVIZU_ERR_DBUS_ERROR, "com.example.Error.Broken", "it broke", nullptr},
        {"failDefault", "{}", VIVIZU_ERR_DBUS_ERROR, "com.kestro.service.Error", "{}", nullptr},
    };
    for (InvokeCase const& c : cases) {
        SCOPED_TRACE(c.method);
        VIVIZU_tResponse* response = nullptr;
        VIVIZU_tStatus const status =
            VIVIZU_invoke(mConn, kService, kPath, c.method, c.parameters, 0xFFFFFFFFu, &response);
        // A response is handed out for error answers too, so each pass has one to check and to
        // free.
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(response->errCode, c.status);
        EXPECT_EQ(str(response->errName), str(c.errName));
        EXPECT_EQ(str(response->errMsg), str(c.errMsg));
        EXPECT_EQ(str(response->result), str(c.result));
        VIVIZU_freeResponse(response);
    }
    ASSERT_TRUE(mRequests.waitFor(5));
    // Each blocking call ends before the next starts, so entry 1 belongs to the second case, the
    // one with null parameters.
    EXPECT_EQ(mRequests.at(1).b, "{}"); // missing parameters travel as "{}"
    EXPECT_EQ(mRequests.at(0).number, 0);
}

TEST_F(InvokeTest, HandlerSeesNoReplyFlagAndNoCallbackFollows)
{
    Events done;
    VIVIZU_tHandle handle = 0;
    // The 1 asks for no reply. The handler sees it as a nonzero number, whereas the ordinary calls
    // above show 0.
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, nullptr, "nothing", "{\"x\":true}", 1, 0xFFFFFFFFu, &onResult,
                                 &handle, &done),
              VIVIZU_ERR_OK);
    EXPECT_NE(handle, 0u);
    ASSERT_TRUE(mRequests.waitFor(1));
    Event const request = mRequests.at(0);
    EXPECT_EQ(request.a, "nothing");
    EXPECT_EQ(request.b, "{\"x\":true}");
    EXPECT_NE(request.number, 0);
    // Nothing waits for a reply, so there is nothing to cancel and nothing reported.
    EXPECT_EQ(VIVIZU_cancel(handle), VIVIZU_ERR_NOT_FOUND);
    EXPECT_EQ(done.size(), 0u);
}

TEST_F(InvokeTest, AsyncInvokeDeliversResultAndError)
{
    Events done;
    // The handle pointer may be null when the caller does not mean to cancel.
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, kPath, "echo", "[1]", 0, 0xFFFFFFFFu, &onResult, nullptr, &done),
              VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, kPath, "fail", "{}", 0, 0xFFFFFFFFu, &onResult, nullptr, &done),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(2));
    // Both calls go over one connection to one service that answers in turn, so the echo result
    // comes first.
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_OK);
    EXPECT_EQ(done.at(0).a, VIVIZU_ERR_NAME_OK);
    EXPECT_EQ(done.at(0).c, "[1]");
    EXPECT_EQ(done.at(1).status, VIVIZU_ERR_DBUS_ERROR);
    EXPECT_EQ(done.at(1).a, "com.example.Error.Broken");
    EXPECT_EQ(done.at(1).b, "it broke");
    // An error carries no result, and the recorded event shows the null pointer as the text
    // "(null)".
    EXPECT_EQ(done.at(1).c, "(null)");
}

TEST_F(InvokeTest, CancelReportsCancelledOnceAndOnlyOnce)
{
    Events done;
    VIVIZU_tHandle handle = 0;
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, kPath, "park", "{}", 0, 0xFFFFFFFFu, &onResult, &handle, &done),
              VIVIZU_ERR_OK);
    // Once the service has the request and has parked it, no answer can overtake the cancel below.
    ASSERT_TRUE(mRequests.waitFor(1));
    EXPECT_EQ(VIVIZU_cancel(handle), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    Event const e = done.at(0);
    EXPECT_EQ(e.status, VIVIZU_ERR_CANCELLED);
    EXPECT_EQ(e.a, "com.kestro.vivizu.error.Cancelled");
    EXPECT_EQ(e.b, "Method cancelled");
    EXPECT_EQ(e.c, "(null)");
    // The call was already reported, so its handle is unknown now and no second callback follows.
    EXPECT_EQ(VIVIZU_cancel(handle), VIVIZU_ERR_NOT_FOUND);
    EXPECT_EQ(done.size(), 1u);
}

TEST_F(InvokeTest, ShortTimeOutGivesNoReplyError)
{
    Events done;
    // The parked method never answers, so only the time-out of 100 can end this call. The error is
    // the one libdbus itself makes for a missing reply.
    ASSERT_EQ(VIVIZU_asyncInvoke(mConn, kService, kPath, "park", "{}", 0, 100, &onResult, nullptr, &done),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_DBUS_ERROR);
    EXPECT_EQ(done.at(0).a, "org.freedesktop.DBus.Error.NoReply");
}

TEST_F(InvokeTest, ClosingTheLastReferenceCancelsWaitingCalls)
{
    // A connection of its own with a single reference, so one close is the last and mConn stays
    // usable for the other steps.
    VIVIZU_tConnection caller = openPeer();
    Events done;
    ASSERT_EQ(VIVIZU_asyncInvoke(caller, kService, kPath, "park", "{}", 0, 0xFFFFFFFFu, &onResult, nullptr, &done),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(mRequests.waitFor(1));
    EXPECT_EQ(VIVIZU_closeConnection(caller), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_CANCELLED);
    // The handle is gone for good.
    VIVIZU_tResponse* response = nullptr;
    // The closed handle is passed in on purpose: the call must fail with a status and still supply
    // a response, which is freed as usual.
    EXPECT_EQ(VIVIZU_invoke(caller, kService, kPath, "echo", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_NOT_CONNECTED);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(str(response->errMsg), "Not connected");
    VIVIZU_freeResponse(response);
}

TEST_F(InvokeTest, OutsideCallerGetsAnswersAndUnknownMethodForStrangers)
{
    std::string const address = "--bus=" + mDaemon.address();
    auto reply = tool({"gdbus", "call", "-a", mDaemon.address(), "-d", kService, "-o", kPath, "-m",
                       "com.kestro.ServiceIpc.Invoke", "echo", "{\"k\":\"v\"}"});
    EXPECT_EQ(reply.exitCode, 0) << reply.err;
    // gdbus prints the reply as a tuple, and a tuple with one element is written with a trailing
    // comma.
    EXPECT_EQ(reply.out, "('{\"k\":\"v\"}',)\n");

    reply = tool({"gdbus", "call", "-a", mDaemon.address(), "-d", kService, "-o", kPath, "-m",
                  "com.kestro.ServiceIpc.Invoke", "failDefault", "{}"});
    EXPECT_NE(reply.exitCode, 0);
    EXPECT_NE(reply.err.find("com.kestro.service.Error"), std::string::npos) << reply.err;

    // Another path, or arguments other than two strings, reach nobody.
    std::vector<std::vector<std::string>> const strangers = {
        {"dbus-send", address, "--print-reply", "--dest=" + std::string(kService), "/com/kestro/other",
         "com.kestro.ServiceIpc.Invoke", "string:echo", "string:{}"},
        {"dbus-send", address, "--print-reply", "--dest=" + std::string(kService), kPath,
         "com.kestro.ServiceIpc.Invoke", "string:echo", "int32:7"},
        {"dbus-send", address, "--print-reply", "--dest=" + std::string(kService), kPath,
         "com.kestro.ServiceIpc.Invoke", "string:echo"},
    };
    for (auto const& argv : strangers) {
        auto const r = tool(argv);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << r.err;
    }
    // Only the echo and failDefault calls reached the handler; the three strangers were turned
    // away before it.
    EXPECT_EQ(mRequests.size(), 2u);
}

TEST_F(InvokeTest, OutsideOneWayCallReachesHandlerWithNoReplyFlag)
{
    // The caller sets the no-reply flag on the message itself, so this shows that the handler's
    // number comes from the message and not from our own client code.
    auto const r = tool({"busctl", "--address=" + mDaemon.address(), "call", "--expect-reply=false", kService, kPath,
                         "com.kestro.ServiceIpc", "Invoke", "ss", "nothing", "{}"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(mRequests.waitFor(1));
    EXPECT_NE(mRequests.at(0).number, 0);
}

// The unique names in the bus's queue for a well-known name, its owner first.
std::vector<std::string> queuedOwners(std::string const& address, std::string const& busName)
{
    auto const r = testsupport::DBusDaemon::run({"dbus-send", "--bus=" + address, "--print-reply",
                                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.ListQueuedOwners", "string:" + busName});
    std::vector<std::string> names;
    size_t at = 0;
    // dbus-send prints each name as string ":1.5" with its quotes. The 8 skips the word, the space
    // and the opening quote: found at 30, the name starts at 38, the closing quote is at 42, and
    // four characters are taken. The search resumes at that quote. Output without names gives an
    // empty list.
    while ((at = r.out.find("string \"", at)) != std::string::npos) {
        at += 8;
        size_t const end = r.out.find('"', at);
        names.push_back(r.out.substr(at, end - at));
        at = end;
    }
    return names;
}

// A name held by another connection (which does not allow replacement) is queued for:
// the registration returns at once, serves nothing while it waits, and takes the name
// the moment the holder lets go.
TEST_F(InvokeTest, NameOwnedByAnotherIsWaitedForAndTakenWhenFreed)
{
    // Opened before the second registration so that the line about the held name is captured too.
    testsupport::SlogCapture slog;
    VIVIZU_tConnection other = openPeer();
    Events otherRequests;
    VIVIZU_tRegistration waiting = nullptr;
    EXPECT_EQ(VIVIZU_registerService(other, kService, nullptr, 0, &answer, &otherRequests, &waiting), VIVIZU_ERR_OK);
    EXPECT_NE(waiting, nullptr);
    std::vector<std::string> const queue = queuedOwners(mDaemon.address(), kService);
    // Entry 0 is the holder and entry 1 the unique name of the waiting connection, used below to
    // address it directly.
    ASSERT_EQ(queue.size(), 2u);

    // The holder keeps the name and answers; the waiting one is not offered, not even
    // at its own unique name.
    VIVIZU_tResponse* response = nullptr;
    EXPECT_EQ(VIVIZU_invoke(mConn, kService, kPath, "echo", "1", 0xFFFFFFFFu, &response), VIVIZU_ERR_OK);
    VIVIZU_freeResponse(response);
    // A unique name reaches its connection whoever owns the well-known name, so the refusal has to
    // come from the waiting side.
    auto const direct = tool({"dbus-send", "--bus=" + mDaemon.address(), "--print-reply", "--dest=" + queue[1], kPath,
                              "com.kestro.ServiceIpc.Invoke", "string:echo", "string:{}"});
    EXPECT_NE(direct.err.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << direct.err;
    auto const introspection = tool({"dbus-send", "--bus=" + mDaemon.address(), "--print-reply", "--dest=" + queue[1],
                                     kPath, "org.freedesktop.DBus.Introspectable.Introspect"});
    // The path may be answered, but without the service interface, since the registration is not
    // active yet.
    EXPECT_EQ(introspection.out.find("com.kestro.ServiceIpc"), std::string::npos) << introspection.out;
    EXPECT_EQ(otherRequests.size(), 0u);

    // The holder lets go: the next call reaches the one that waited.
    ASSERT_EQ(VIVIZU_unregisterService(mRegistration), VIVIZU_ERR_OK);
    // The earlier response was freed, so the old pointer must not pass for a new one.
    response = nullptr;
    EXPECT_EQ(VIVIZU_invoke(mConn, kService, kPath, "echo", "2", 0xFFFFFFFFu, &response), VIVIZU_ERR_OK);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(str(response->result), "2");
    VIVIZU_freeResponse(response);
    ASSERT_TRUE(otherRequests.waitFor(1));
    EXPECT_EQ(otherRequests.at(0).b, "2");
    // Only the first echo went to the old holder; the second did not reach it.
    EXPECT_EQ(mRequests.size(), 1u);

    EXPECT_EQ(slog.linesWith("Bus name com.kestro.service.Test.Echo is held by another connection").size(), 1u);
    EXPECT_EQ(slog.linesWith("Bus name com.kestro.service.Test.Echo acquired after waiting").size(), 1u);
}

// While it waits for its name a registration sends no signal, in either form of the emit:
// a peer that listens by path alone, as most do, would take it for the service. Once the
// name is handed over the same emit goes out.
TEST_F(InvokeTest, RegistrationWaitingForItsNameSendsNoSignalUntilItHasIt)
{
    VIVIZU_tConnection other = openPeer();
    Events otherRequests;
    VIVIZU_tRegistration waiting = nullptr;
    ASSERT_EQ(VIVIZU_registerService(other, kService, nullptr, 0, &answer, &otherRequests, &waiting), VIVIZU_ERR_OK);
    std::vector<std::string> const queue = queuedOwners(mDaemon.address(), kService);
    ASSERT_EQ(queue.size(), 2u);
    testsupport::HeadUnitClient listener; // its rule names the path, not the sender
    ASSERT_TRUE(listener.connect(mDaemon.address(), kPath));

    // The blocking form returns the refusal directly. The asynchronous form below is accepted with
    // OK and reports the same refusal through its callback.
    EXPECT_EQ(VIVIZU_emit(waiting, "sig", "\"blocking\""), VIVIZU_ERR_CONN_SEND);
    Events done;
    ASSERT_EQ(VIVIZU_asyncEmit(waiting, "sig", "\"async\"", &onStatus, &done), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_CONN_SEND);
    EXPECT_EQ(done.at(0).a, VIVIZU_ERR_NAME_CONN_SEND);
    EXPECT_EQ(done.at(0).b, "Waiting for bus name com.kestro.service.Test.Echo: signal sig not sent");

    // The holder lets go; a call that reaches the one that waited comes behind its NameAcquired.
    ASSERT_EQ(VIVIZU_unregisterService(mRegistration), VIVIZU_ERR_OK);
    VIVIZU_tResponse* response = nullptr;
    EXPECT_EQ(VIVIZU_invoke(mConn, kService, kPath, "echo", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_OK);
    VIVIZU_freeResponse(response);
    // This shows that the waiting side owns the name by now, so the emit that follows is no longer
    // refused.
    ASSERT_TRUE(otherRequests.waitFor(1));

    EXPECT_EQ(VIVIZU_emit(waiting, "sig", "\"owned\""), VIVIZU_ERR_OK);
    ASSERT_TRUE(listener.waitSignal("sig", "\"owned\""));
    // One sender's signals arrive in the order sent: any sent while waiting would be first.
    std::vector<testsupport::HeadUnitClient::Signal> const seen = listener.signals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, "\"owned\"");
    // The bus stamps signals with the sender's unique name, even when the connection owns a
    // well-known one.
    EXPECT_EQ(seen[0].sender, queue[1]);
}

// Given up while waiting, in either form of the registration: the queue is left, so the
// name is not taken later by a registration that no longer exists.
TEST_F(InvokeTest, RegistrationUnregisteredWhileWaitingLeavesTheQueue)
{
    VIVIZU_tConnection other = openPeer();
    VIVIZU_tRegistration blocking = nullptr;
    ASSERT_EQ(VIVIZU_registerService(other, kService, nullptr, 0, &answer, &mRequests, &blocking), VIVIZU_ERR_OK);
    Events done;
    // On yet another connection, because a connection has only one place in the queue for a name.
    ASSERT_EQ(VIVIZU_asyncRegisterService(openPeer(), kService, nullptr, 0, &answer, &onHandle, &done), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_OK);
    EXPECT_EQ(done.at(0).a, VIVIZU_ERR_NAME_OK);
    // Waiting counts as success: the callback already delivers a usable registration, which is
    // what can be given up below.
    ASSERT_NE(done.at(0).handle, nullptr);
    // The holder and the two waiting connections.
    EXPECT_EQ(queuedOwners(mDaemon.address(), kService).size(), 3u);

    EXPECT_EQ(VIVIZU_unregisterService(blocking), VIVIZU_ERR_OK);
    EXPECT_EQ(VIVIZU_unregisterService(static_cast<VIVIZU_tRegistration>(done.at(0).handle)), VIVIZU_ERR_OK);
    EXPECT_EQ(queuedOwners(mDaemon.address(), kService).size(), 1u);
    ASSERT_EQ(VIVIZU_unregisterService(mRegistration), VIVIZU_ERR_OK);
    // Starts at 1 so that a call that leaves it untouched cannot pass the check for 0.
    int hasOwner = 1;
    EXPECT_EQ(VIVIZU_nameHasOwner(mConn, kService, &hasOwner), VIVIZU_ERR_OK);
    // Had either registration stayed in the queue, the bus would have given it the name when the
    // holder let go.
    EXPECT_EQ(hasOwner, 0);
}

TEST_F(InvokeTest, RegisteringTheSameNameAgainOnTheOwningConnectionSucceeds)
{
    VIVIZU_tRegistration second = nullptr;
    // The connection already owns the name, so the second path is registered at once without
    // queueing.
    EXPECT_EQ(VIVIZU_registerService(mPeer, kService, "/second", 0, &answer, &mRequests, &second), VIVIZU_ERR_OK);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(VIVIZU_unregisterService(second), VIVIZU_ERR_OK);
    EXPECT_EQ(VIVIZU_unregisterService(second), VIVIZU_ERR_NOT_FOUND);
}

TEST_F(InvokeTest, UnregisteredServiceIsGoneAndItsSignalsAreRefused)
{
    ASSERT_EQ(VIVIZU_unregisterService(mRegistration), VIVIZU_ERR_OK);
    int hasOwner = 1;
    EXPECT_EQ(VIVIZU_nameHasOwner(mConn, kService, &hasOwner), VIVIZU_ERR_OK);
    EXPECT_EQ(hasOwner, 0);
    // The registration no longer exists: emitting on it is refused, not a use of freed memory.
    EXPECT_EQ(VIVIZU_emit(mRegistration, "sig", "{}"), VIVIZU_ERR_NOT_FOUND);
    Events done;
    // Acceptance says nothing about the outcome, which arrives through the callback as NOT_FOUND.
    ASSERT_EQ(VIVIZU_asyncEmit(mRegistration, "sig", "{}", &onStatus, &done), VIVIZU_ERR_OK);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).status, VIVIZU_ERR_NOT_FOUND);
}

} // namespace
