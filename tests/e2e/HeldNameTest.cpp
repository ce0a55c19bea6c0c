// A bus name of radiomux held by another connection when radiomux starts (a client, or a
// previous instance still leaving the bus): the service waits for it in the bus's queue
// and takes it as soon as it is freed; the other services are not held up by it.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/Eventually.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using testsupport::E2EOptions;
using testsupport::E2ESystem;

namespace {

// A connection of the test's own that holds bus names as a running instance does: without
// allowing replacement, so that only the holder's letting go frees them.
class NameHolder {
public:
    explicit NameHolder(std::string const& address)
    {
        mConnection = dbus_connection_open_private(address.c_str(), nullptr);
        if (mConnection != nullptr && !dbus_bus_register(mConnection, nullptr)) {
            leave();
        }
    }
    ~NameHolder() { leave(); }
    NameHolder(NameHolder const&) = delete;
    NameHolder& operator=(NameHolder const&) = delete;

    bool hold(std::string const& busName)
    {
        return mConnection != nullptr &&
               dbus_bus_request_name(mConnection, busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
                   DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    bool release(std::string const& busName)
    {
        return mConnection != nullptr &&
               dbus_bus_release_name(mConnection, busName.c_str(), nullptr) == DBUS_RELEASE_NAME_REPLY_RELEASED;
    }
    // Off the bus, as an instance that ends: the bus frees everything it held.
    void leave()
    {
        if (mConnection != nullptr) {
            dbus_connection_close(mConnection);
            dbus_connection_unref(mConnection);
            mConnection = nullptr;
        }
    }

    // The unique names queued for busName, its owner first (empty when it has none).
    std::vector<std::string> queue(std::string const& busName)
    {
        std::vector<std::string> names;
        DBusMessage* const call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                               "org.freedesktop.DBus", "ListQueuedOwners");
        char const* name = busName.c_str();
        if (mConnection == nullptr || call == nullptr ||
            !dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
            if (call != nullptr) {
                dbus_message_unref(call);
            }
            return names;
        }
        DBusMessage* const reply = dbus_connection_send_with_reply_and_block(mConnection, call, 5000, nullptr);
        dbus_message_unref(call);
        char** list = nullptr;
        int count = 0;
        if (reply != nullptr && dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &list, &count,
                                                      DBUS_TYPE_INVALID)) {
            names.assign(list, list + count);
            dbus_free_string_array(list);
        }
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        return names;
    }

private:
    DBusConnection* mConnection = nullptr;
};

std::string waitingLine(std::string const& busName)
{
    return "Bus name " + busName + " is held by another connection: waiting for it";
}

// The system up without radiomux, so that a name can be taken before it starts.
class E2EHeldNameTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    long radiomuxPid() { return static_cast<long>(mSystem.radiomux().pid()); }
    bool ownedByRadiomux(std::string const& busName) { return mSystem.bus().ownerPid(busName) == radiomuxPid(); }
    // Whether some connection of radiomux waits in the queue for busName.
    bool radiomuxQueued(NameHolder& holder, std::string const& busName)
    {
        for (std::string const& name : holder.queue(busName)) {
            if (mSystem.bus().ownerPid(name) == radiomuxPid()) {
                return true;
            }
        }
        return false;
    }
};

struct HeldCase {
    char const* name;
    char const* busName;
    char const* method;
    char const* parameters;
    bool holderLeaves; // freed by the holder leaving the bus, else by its ReleaseName
};

void PrintTo(HeldCase const& c, std::ostream* os)
{
    *os << c.name;
}

class E2EHeldNameCaseTest : public E2EHeldNameTest, public ::testing::WithParamInterface<HeldCase> {};

} // namespace

TEST_P(E2EHeldNameCaseTest, ServiceTakesItsNameAsSoonAsTheHolderFreesIt)
{
    HeldCase const& c = GetParam();
    NameHolder holder(mSystem.busAddress());
    ASSERT_TRUE(holder.hold(c.busName));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.radiomux().waitOutput(waitingLine(c.busName) + "\n", 15000)) << mSystem.radiomux().output();
    ASSERT_TRUE(radiomuxQueued(holder, c.busName));
    mSystem.bus().followOwner(c.busName);

    auto const freed = std::chrono::steady_clock::now();
    if (c.holderLeaves) {
        holder.leave();
    } else {
        ASSERT_TRUE(holder.release(c.busName));
    }
    // Woken by the owner change; the bound only ends a wait that would never end.
    ASSERT_TRUE(mSystem.bus().waitUntil([&] { return ownedByRadiomux(c.busName); }, 10000))
        << mSystem.radiomux().output();
    auto const taken = std::chrono::steady_clock::now();
    std::printf("figure held_name_%s_freed_to_owned_ms %.1f\n", c.name,
                std::chrono::duration<double, std::milli>(taken - freed).count());

    EXPECT_TRUE(mSystem.bus().invoke(c.busName, c.method, c.parameters).answered);
    std::printf("figure held_name_%s_freed_to_answer_ms %.1f\n", c.name,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - freed).count());
    EXPECT_TRUE(mSystem.radiomux().waitOutput("Bus name " + std::string(c.busName) + " acquired after waiting\n"));
    EXPECT_NE(mSystem.syslog().find(waitingLine(c.busName)), std::string::npos) << mSystem.syslog();
}

INSTANTIATE_TEST_SUITE_P(
    Services, E2EHeldNameCaseTest,
    ::testing::Values(HeldCase{"station", E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":1}", true},
                      HeldCase{"tunerControl", E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}", false},
                      HeldCase{"dabApp", E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}", false}),
    [](::testing::TestParamInfo<HeldCase> const& info) { return info.param.name; });

// A station name held for good: the other services come and answer all the same; the
// station service that goes while it waits leaves the queue (the freed name then stays
// free), and when it comes back it takes the free name at once.
TEST_F(E2EHeldNameTest, NameHeldForGoodHoldsUpNothingElseAndAServiceThatGoesLeavesTheQueue)
{
    NameHolder holder(mSystem.busAddress());
    ASSERT_TRUE(holder.hold(E2ESystem::kStationBus));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.radiomux().waitOutput(waitingLine(E2ESystem::kStationBus) + "\n", 15000))
        << mSystem.radiomux().output();

    for (char const* other : {E2ESystem::kTunerControlBus, E2ESystem::kFollowingMasterBus, E2ESystem::kAnnouncementBus,
                              E2ESystem::kDabAppBus}) {
        SCOPED_TRACE(other);
        ASSERT_TRUE(mSystem.bus().waitOwner(other, true));
        EXPECT_TRUE(ownedByRadiomux(other));
    }
    EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered);
    EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kDabAppBus, "requestEnableICSTuning", "{}").answered);
    EXPECT_EQ(mSystem.bus().ownerPid(E2ESystem::kStationBus), static_cast<long>(::getpid()));

    // The device's station interface goes: the waiting service is removed and leaves the queue.
    ASSERT_TRUE(radiomuxQueued(holder, E2ESystem::kStationBus));
    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"unregister\",\"interface\":\"station\"}"));
    ASSERT_TRUE(testsupport::eventually([&] { return !radiomuxQueued(holder, E2ESystem::kStationBus); }));
    ASSERT_TRUE(holder.release(E2ESystem::kStationBus));
    EXPECT_TRUE(mSystem.bus().waitOwner(E2ESystem::kStationBus, false));

    ASSERT_TRUE(mSystem.dabsim().ok("{\"cmd\":\"register\",\"interface\":\"station\"}"));
    ASSERT_TRUE(mSystem.waitStationService());
    EXPECT_TRUE(ownedByRadiomux(E2ESystem::kStationBus));
    EXPECT_TRUE(mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":1}").answered);
}

// While the station service waits for its name, radiomux sends nothing on the station's
// path, though the device's lists come in all the same: a peer that listens by path alone
// (any monitor, any peer that does not check the sender) would take it for a second station
// service. The refused signals are traced with their count, not each on a line. Once the
// holder lets go, the station's signals come from radiomux.
TEST_F(E2EHeldNameTest, ServiceWaitingForItsNameSendsNoSignalUntilItHasIt)
{
    using Signal = testsupport::HeadUnitClient::Signal;
    NameHolder holder(mSystem.busAddress());
    ASSERT_TRUE(holder.hold(E2ESystem::kStationBus));
    testsupport::HeadUnitClient monitor; // its rule names the path, not the sender
    ASSERT_TRUE(monitor.connect(mSystem.busAddress(), testsupport::HeadUnitClient::pathOf(E2ESystem::kStationBus)));
    ASSERT_TRUE(mSystem.startRadiomux({})) << mSystem.error();
    ASSERT_TRUE(mSystem.radiomux().waitOutput(waitingLine(E2ESystem::kStationBus) + "\n", 15000))
        << mSystem.radiomux().output();

    // The device sends its lists ahead of its answer to the station's start-up tune. The DAB
    // service thread has taken them in long before the device's answer to this tuner-control
    // call comes back to it, and the call's answer leaves radiomux's connection behind every
    // signal the lists made it send.
    ASSERT_TRUE(mSystem.waitDeviceReceived("station", "requestStartTune", ""));
    ASSERT_TRUE(monitor.invoke(E2ESystem::kTunerControlBus, "requestGetPoolVersion", "{}").answered);
    std::vector<Signal> const whileWaiting = monitor.signals();
    std::printf("figure held_name_signals_while_waiting %zu\n", whileWaiting.size());
    for (Signal const& s : whileWaiting) {
        ADD_FAILURE() << "sent while waiting: " << s.name << " from " << s.sender;
    }
    char const* const counted = "signals not sent for a bus name not ours yet)";
    EXPECT_TRUE(mSystem.waitTrace(counted));

    mSystem.bus().followOwner(E2ESystem::kStationBus);
    holder.leave();
    ASSERT_TRUE(mSystem.bus().waitUntil([&] { return ownedByRadiomux(E2ESystem::kStationBus); }, 10000))
        << mSystem.radiomux().output();
    ASSERT_TRUE(monitor.invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}").answered);
    ASSERT_TRUE(monitor.waitSignal("informationEnsembleList"));
    ASSERT_TRUE(monitor.waitSignal("informationStationList"));
    for (Signal const& s : monitor.signals()) {
        EXPECT_EQ(mSystem.bus().ownerPid(s.sender), radiomuxPid()) << s.name;
    }
    // The lists refused while waiting were one line in the trace, from their completions:
    // the station's own line for each emit that could not be queued stayed out of it.
    std::string const trace = mSystem.traceLog();
    size_t lines = 0;
    for (size_t at = trace.find(counted); at != std::string::npos; at = trace.find(counted, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u);
    for (char const* caller : {"sendEnsembleList", "sendGenreList", "sendStationList"}) {
        EXPECT_EQ(trace.find(std::string(caller) + ":  VIVIZU_asyncEmit failed"), std::string::npos) << caller;
    }
}
