// The blocking-call guard on the dispatcher thread, calls outside the library's lifetime,
// and shutting down while other threads still submit.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/vivizu/BusTest.h"

using namespace vivizutest;

namespace {

// Checks from the caller's side how the library refuses work it cannot do. In the first test a
// handler records the status of each blocking call it tries and then answers asynchronously, so
// the waiting test can compare the list and look through the bus traffic for stray messages. The
// lifetime tests use no fixture, because they need the library not yet started or start and stop
// it themselves. The last one shares two atomics between its submitting threads and the thread
// that shuts the library down.
constexpr char const* kService = "com.kestro.service.Test.Guard";
constexpr char const* kPath = "/com/kestro/service/Test/Guard";

// Shared by the test and the handler through the context pointer. The handles must be filled in
// before the call that triggers the handler, and the test reads the results only after that call
// has returned.
struct GuardState {
    VIVIZU_tConnection conn;
    VIVIZU_tRegistration registration;
    VIVIZU_tSubscription subscription;
    std::vector<std::pair<std::string, VIVIZU_tStatus>> results;
};

// Runs every blocking operation from inside a request handler, then answers.
void guardHandler(VIVIZU_tRequestContext request, char const*, char const*, int, void* context)
{
    auto* const state = static_cast<GuardState*>(context);
    VIVIZU_tConnection c = nullptr;
    VIVIZU_tRegistration r = nullptr;
    VIVIZU_tSubscription s = nullptr;
    VIVIZU_tResponse* response = nullptr;
    int has = 0;
    auto& out = state->results;
    out.emplace_back("getConnection", VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &c));
    out.emplace_back("openConnection", VIVIZU_openConnection("unix:path=/x", 1, &c));
    // These are live handles, so a refusal here cannot be put down to a null or stale one.
    out.emplace_back("closeConnection", VIVIZU_closeConnection(state->conn));
    out.emplace_back("registerService",
                     VIVIZU_registerService(state->conn, "com.kestro.Other", nullptr, 0, nullptr, nullptr, &r));
    out.emplace_back("unregisterService", VIVIZU_unregisterService(state->registration));
    // Both blocking answers are refused and leave the request open, which is why the asynchronous
    // answer at the end can still reach the caller.
    out.emplace_back("returnResult", VIVIZU_returnResult(request, "{}"));
    out.emplace_back("returnError", VIVIZU_returnError(request, nullptr, nullptr));
    out.emplace_back("invoke", VIVIZU_invoke(state->conn, kService, kPath, "m", "{}", 0xFFFFFFFFu, &response));
    // Turns the pointer check into a status, so the test's one comparison loop covers it too: a
    // null response is recorded as the expected deadlock error, anything else as 0.
    out.emplace_back("invokeResponseNull", response == nullptr ? VIVIZU_ERR_DEADLOCK : 0);
    out.emplace_back("cancel", VIVIZU_cancel(1));
    out.emplace_back("emit", VIVIZU_emit(state->registration, "s", "{}"));
    out.emplace_back("subscribe", VIVIZU_subscribe(state->conn, "/p", "s", &onSignal, nullptr, &s));
    out.emplace_back("unsubscribe", VIVIZU_unsubscribe(state->subscription));
    out.emplace_back("subscribeOwnerChanged",
                     VIVIZU_subscribeOwnerChanged(state->conn, "com.kestro.X", &onOwner, nullptr, &s));
    out.emplace_back("nameHasOwner", VIVIZU_nameHasOwner(state->conn, "com.kestro.X", &has));
    // Argument checks come first.
    out.emplace_back("badGetConnection", VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, nullptr));
    out.emplace_back("badInvoke", VIVIZU_invoke(state->conn, nullptr, kPath, "m", "{}", 0xFFFFFFFFu, &response));
    out.emplace_back("badSubscribeOwner", VIVIZU_subscribeOwnerChanged(state->conn, "n", nullptr, nullptr, &s));
    // Must stay behind the last recorded result: this answer releases the waiting test, which then
    // reads the vector without a lock.
    VIVIZU_asyncReturnResult(request, "{\"done\":true}", nullptr, nullptr);
    VIVIZU_freeReqContext(request);
}

TEST_F(BusTest, BlockingCallsInsideAHandlerFailAtOnceAndSendNothing)
{
    GuardState state{mConn, nullptr, nullptr, {}};
    VIVIZU_tConnection peer = openPeer();
    // The service sits on the peer connection while the call comes from mConn, so the two sides
    // have different bus names and their messages can be told apart. The registration handle goes
    // straight into the state for the handler to use.
    ASSERT_EQ(VIVIZU_registerService(peer, kService, nullptr, 0, &guardHandler, &state, &state.registration),
              VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_subscribe(mConn, "/p", "s", &onSignal, nullptr, &state.subscription), VIVIZU_ERR_OK);

    // Attached only after the registration and the subscription, but before the call, whose
    // request it has to see.
    BusMonitor monitor(mDaemon.address());
    ASSERT_TRUE(monitor.ok());
    VIVIZU_tResponse* response = nullptr;
    ASSERT_EQ(VIVIZU_invoke(mConn, kService, kPath, "go", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_OK);
    EXPECT_EQ(str(response->result), "{\"done\":true}");
    VIVIZU_freeResponse(response);

    std::map<std::string, VIVIZU_tStatus> const expected = {
        {"badGetConnection", VIVIZU_ERR_BAD_ARGS},
        {"badInvoke", VIVIZU_ERR_BAD_ARGS},
        {"badSubscribeOwner", VIVIZU_ERR_BAD_ARGS},
    };
    // Fifteen guarded entries plus three with bad arguments. The count catches an entry that was
    // added or lost without this test being adapted.
    ASSERT_EQ(state.results.size(), 18u);
    for (auto const& [name, status] : state.results) {
        auto const special = expected.find(name);
        // A name missing from the map must have failed with the deadlock error: "emit" is looked
        // up, not found and compared with that, while "badInvoke" is found and compared with the
        // bad-arguments error.
        EXPECT_EQ(status, special != expected.end() ? special->second : VIVIZU_ERR_DEADLOCK) << name;
    }

    // Between the call and its answer the service's connection put nothing else on the bus.
    using Seen = BusMonitor::Seen;
    ASSERT_TRUE(monitor.readUntil([](std::vector<Seen> const& seen) {
        for (Seen const& call : seen) {
            if (call.member == "Invoke") {
                for (Seen const& m : seen) {
                    // Serials are unique only within one connection, so the reply's destination
                    // has to match the caller as well.
                    if (m.type == DBUS_MESSAGE_TYPE_METHOD_RETURN && m.replySerial == call.serial &&
                        m.destination == call.sender) {
                        return true;
                    }
                }
            }
        }
        return false;
    }));
    std::vector<Seen> const& seen = monitor.seen();
    size_t callAt = 0;
    // Neither this search nor the next one checks for the end of the vector; they rely on the
    // assertion above having found the call and its reply.
    while (seen[callAt].member != "Invoke") {
        ++callAt;
    }
    size_t returnAt = callAt + 1;
    while (!(seen[returnAt].type == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
             seen[returnAt].replySerial == seen[callAt].serial)) {
        ++returnAt;
    }
    std::string const service = seen[returnAt].sender;
    // Looks only at what lies strictly between the two: with the call at index 4 and the return at
    // 6, just message 5 is checked.
    for (size_t i = callAt + 1; i < returnAt; ++i) {
        EXPECT_NE(seen[i].sender, service) << seen[i].member;
    }
}

TEST(VivizuLifecycle, CallsBeforeInitializeAreRefusedWithoutBlocking)
{
    VIVIZU_tConnection connection = nullptr;
    EXPECT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection), VIVIZU_ERR_CMD_SUBMISSION);
    EXPECT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, nullptr), VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(VIVIZU_cancel(5), VIVIZU_ERR_CMD_SUBMISSION);
    EXPECT_EQ(VIVIZU_asyncGetConnection(VIVIZU_CONNECTION_SESSION, 0, nullptr, nullptr), VIVIZU_ERR_CMD_SUBMISSION);
    // The null registration is reported even though the library is not running, so arguments are
    // checked before the submission is tried.
    EXPECT_EQ(VIVIZU_asyncEmit(nullptr, "s", "{}", nullptr, nullptr), VIVIZU_ERR_BAD_ARGS);

    // Starts non-zero so that the zero expected below proves the failing call wrote it.
    VIVIZU_tHandle handle = 77;
    EXPECT_EQ(
        VIVIZU_asyncInvoke(&connection, nullptr, nullptr, "m", nullptr, 0, 0xFFFFFFFFu, nullptr, &handle, nullptr),
        VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(VIVIZU_asyncInvoke(&connection, "a.b", nullptr, "m", nullptr, 0, 0xFFFFFFFFu, nullptr, &handle, nullptr),
              VIVIZU_ERR_CMD_SUBMISSION);
    EXPECT_EQ(handle, 0u);

    // The response pointer is null or a whole record on every failure.
    VIVIZU_tResponse* response = reinterpret_cast<VIVIZU_tResponse*>(&handle);
    // The pointer starts out non-null and does not point to a response, so finding null afterwards
    // shows that the call reset it.
    EXPECT_EQ(VIVIZU_invoke(&connection, nullptr, nullptr, "m", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(response, nullptr);
    // The bytes 0xFF 0xFE are not valid UTF-8, and such parameters count as a bad argument.
    EXPECT_EQ(VIVIZU_invoke(&connection, "a.b", nullptr, "m", "\xff\xfe", 0xFFFFFFFFu, &response), VIVIZU_ERR_BAD_ARGS);
    EXPECT_EQ(response, nullptr);
    // With good arguments the refusal comes with a filled record, which the caller has to free.
    EXPECT_EQ(VIVIZU_invoke(&connection, "a.b", nullptr, "m", "{}", 0xFFFFFFFFu, &response), VIVIZU_ERR_CMD_SUBMISSION);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->errCode, VIVIZU_ERR_CMD_SUBMISSION);
    EXPECT_EQ(str(response->errName), VIVIZU_ERR_NAME_CMD_SUBMISSION);
    EXPECT_EQ(response->result, nullptr);
    VIVIZU_freeResponse(response);
}

TEST(VivizuLifecycle, InitializeTwiceThenShutdownAndStartAgain)
{
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    // The second round shows that a shutdown leaves the library able to start again, with a newly
    // fetched connection.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
        EXPECT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
        VIVIZU_tConnection connection = nullptr;
        ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection), VIVIZU_ERR_OK);
        int hasOwner = 0;
        EXPECT_EQ(VIVIZU_nameHasOwner(connection, "org.freedesktop.DBus", &hasOwner), VIVIZU_ERR_OK);
        EXPECT_EQ(hasOwner, 1);
        // One shutdown ends both initializations, as the refused call below shows: they are not
        // counted.
        EXPECT_EQ(VIVIZU_shutdown(), 1);
        EXPECT_EQ(VIVIZU_nameHasOwner(connection, "org.freedesktop.DBus", &hasOwner), VIVIZU_ERR_CMD_SUBMISSION);
    }
}

TEST(VivizuLifecycle, ShutdownDoesNotRaceSubmitters)
{
    testsupport::DBusDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    ASSERT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
    VIVIZU_tConnection connection = nullptr;
    ASSERT_EQ(VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection), VIVIZU_ERR_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> submitters;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop goes on changing it; the atomics are
        // captured by reference and must outlive the threads.
        submitters.emplace_back([&, i] {
            while (!stop) {
                // Commands that need no bus traffic: only the submission itself is raced. No
                // command is ever given handle 0, so they cancel nothing; any other handle
                // may be that of a call the test itself waits for.
                VIVIZU_tStatus const s = (i == 0) ? VIVIZU_cancel(0) : VIVIZU_asyncCancel(0);
                // Any outcome but a crash or a hang is fine; count the refusals after shutdown.
                if (s == VIVIZU_ERR_CMD_SUBMISSION) {
                    ++refused;
                }
            }
        });
    }
    // Let the submitters get going: wait until the library has answered several calls.
    for (int n = 0; n < 20; ++n) {
        int has = 0;
        EXPECT_EQ(VIVIZU_nameHasOwner(connection, "org.freedesktop.DBus", &has), VIVIZU_ERR_OK);
    }
    EXPECT_EQ(VIVIZU_shutdown(), 1);
    // After the shutdown every submission is refused; a fault here must not hang the test.
    (void)testsupport::eventually([&] { return refused >= 3; }, 10000, 1);
    // Counts refusals over all threads together, so three from one thread would do. It is not an
    // assertion that returns, since leaving with unjoined threads would terminate the process.
    EXPECT_GE(refused, 3);
    // Has to come before the joins, as the submitters loop until they see it.
    stop = true;
    for (std::thread& t : submitters) {
        t.join();
    }
}

} // namespace
