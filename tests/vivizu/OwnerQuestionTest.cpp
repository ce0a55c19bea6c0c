// How a subscription on a service's path learns the service's owner when the bus does not
// answer its question as asked: a question the stopped bus left unanswered is asked again,
// an error is no answer (only the bus's own "no owner" is), an owner that a change named
// stands against a failed answer to an earlier question, and a refused rule for the owner's
// changes is sent again. While the owner is unknown, what the subscription keeps of the
// signals on its path is bounded in bytes, newest kept, and the subscriber's own calls are
// answered whatever others send it. The subscriber's connection goes through a relay, which
// shows each question as it leaves, before the daemon has read it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/BusRelay.h"
#include "tests/support/DBusDaemon.h"
#include "tests/support/Eventually.h"
#include "tests/support/NamelessClient.h"
#include "tests/support/SlogCapture.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/vivizu/BusTest.h"
#include "tests/vivizu/ScopedSubscription.h"
#include "vivizu/Connection.h"
#include "vivizu/SignalSubscription.h"

using namespace vivizutest;
using testsupport::BusRelay;
using testsupport::DBusDaemon;
using testsupport::eventually;
using testsupport::NamelessClient;

namespace {

constexpr char const* kService = "com.kestro.service.Test.Source";
constexpr char const* kPath = "/com/kestro/service/Test/Source";
// A path that names no service: every sender is heard on it. A client's marker there comes
// behind everything the client sent before it.
constexpr char const* kMarkerPath = "/marker";
// Every client may ask the bus anything but a name's owner.
constexpr char const* kOwnerQuestionsDenied =
    "  <policy context=\"default\">\n"
    "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"\n"
    "          send_member=\"GetNameOwner\"/>\n"
    "  </policy>\n";
// The system-log line that counts the signals dropped while the owner was unknown.
constexpr char const* kDroppedLine = "early D-Bus signal(s) (level) of com.kestro.service.Test.Source";

class OwnerQuestionTest : public ::testing::Test {
protected:
    // The bus (with extraConfig in its configuration), the library, and the subscriber's own
    // connection through the relay.
    void start(std::string const& extraConfig = std::string())
    {
        mDaemon.reset(new DBusDaemon(extraConfig));
        ASSERT_TRUE(mDaemon->ok());
        mRelay.reset(new BusRelay(mDaemon->address()));
        ASSERT_TRUE(mRelay->ok());
        ASSERT_EQ(VIVIZU_initialize(), VIVIZU_ERR_OK);
        ASSERT_EQ(VIVIZU_openConnection(mRelay->address().c_str(), 1, &mSubscriber), VIVIZU_ERR_OK);
    }
    void TearDown() override
    {
        resumeBus();
        mFormer.reset();
        mOwner.reset();
        VIVIZU_shutdown();
    }

    // Any thread (the relay's): the daemon reads and sends nothing until resumeBus().
    void stopBus()
    {
        if (::kill(mDaemon->pid(), SIGSTOP) == 0) {
            mStopped = true;
        }
    }
    void resumeBus()
    {
        if (mStopped.exchange(false)) {
            (void)::kill(mDaemon->pid(), SIGCONT);
        }
    }

    void subscribe(char const* path, char const* name, Events& events, ScopedSubscription& subscription)
    {
        ASSERT_EQ(VIVIZU_subscribe(mSubscriber, path, name, &onSignal, &events, &subscription.handle), VIVIZU_ERR_OK);
    }

    // A call of the subscriber's connection: its answer comes behind the answers to every
    // call the connection made before it, and is handled after them.
    void fence()
    {
        int hasOwner = 0;
        ASSERT_EQ(VIVIZU_nameHasOwner(mSubscriber, kService, &hasOwner), VIVIZU_ERR_OK);
    }

    // Whether the bus holds a rule for the owner changes of the service.
    bool ownerRuleInPlace()
    {
        return eventually(
            [&] {
                testsupport::ToolResult const rules = DBusDaemon::run(
                    {"dbus-send", "--bus=" + mDaemon->address(), "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
                std::string const wanted = std::string("arg0='") + kService + "'";
                std::istringstream lines(rules.out);
                for (std::string line; std::getline(lines, line);) {
                    if (line.find("member='NameOwnerChanged'") != std::string::npos &&
                        line.find(wanted) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            10000, 50);
    }

    // Whether the daemon was still stopped ('T') and the subscriber still connected, for the
    // message of a failure: a daemon that went on or went away answers or ends the question.
    std::string busState()
    {
        std::string const stat = testsupport::readFile("/proc/" + std::to_string(mDaemon->pid()) + "/stat");
        std::size_t const close = stat.rfind(')');
        char const state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        DBusConnection* const bus =
            vivizu::Connection::getDBusConnection(static_cast<vivizu::Connection*>(mSubscriber));
        bool const connected = bus != nullptr && dbus_connection_get_is_connected(bus);
        return std::string("daemon state ") + state + (connected ? ", subscriber connected" : ", subscriber lost");
    }

    // The subscriber's unique name, to which a client can send a signal past every rule.
    std::string subscriberName()
    {
        DBusConnection* const bus =
            vivizu::Connection::getDBusConnection(static_cast<vivizu::Connection*>(mSubscriber));
        char const* const name = bus != nullptr ? dbus_bus_get_unique_name(bus) : nullptr;
        return name != nullptr ? name : "";
    }

    // A subscription on the service's path whose owner stays unknown: the bus refuses every
    // question for it, and its former owner holds the name until owner takes it over.
    void subscribeUnknownOwner(std::string const& extraConfig, Events& events, Events& marker, ScopedSubscription& end,
                               ScopedSubscription& subscription)
    {
        ASSERT_NO_FATAL_FAILURE(start(kOwnerQuestionsDenied + extraConfig));
        mFormer.reset(new NamelessClient(mDaemon->address()));
        mOwner.reset(new NamelessClient(mDaemon->address()));
        ASSERT_TRUE(mFormer->take(kService));
        ASSERT_TRUE(mOwner->ok());
        ASSERT_NO_FATAL_FAILURE(subscribe(kMarkerPath, "end", marker, end));
        ASSERT_NO_FATAL_FAILURE(subscribe(kPath, "level", events, subscription));
        // The rule for the owner's changes is in place, and the question was refused.
        ASSERT_NO_FATAL_FAILURE(fence());
    }

    // What the subscription heard once the marker that last sends behind everything has come.
    static std::vector<std::string> heardBefore(NamelessClient& last, Events& marker, Events& events)
    {
        EXPECT_TRUE(last.emit(kMarkerPath, "end", ""));
        EXPECT_TRUE(marker.waitFor(1));
        std::vector<std::string> all;
        for (Event const& e : events.all()) {
            all.push_back(e.b);
        }
        return all;
    }

    std::unique_ptr<DBusDaemon> mDaemon;
    std::unique_ptr<BusRelay> mRelay;
    std::unique_ptr<NamelessClient> mFormer;
    std::unique_ptr<NamelessClient> mOwner;
    VIVIZU_tConnection mSubscriber = nullptr;
    std::atomic<bool> mStopped{false};
};

using Owners = std::vector<std::string>;

// Long texts by their first letter and length.
Owners shortened(Owners texts)
{
    for (std::string& text : texts) {
        if (text.size() > 16) {
            text = text.substr(0, 1) + " x " + std::to_string(text.size());
        }
    }
    return texts;
}

} // namespace

TEST_F(OwnerQuestionTest, AQuestionTheStoppedBusLeftUnansweredIsAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    NamelessClient owner(mDaemon->address());
    NamelessClient impostor(mDaemon->address());
    ASSERT_TRUE(owner.take(kService));
    ASSERT_TRUE(impostor.ok());
    // The bus stops as the first question leaves, before it has read it.
    mRelay->watchCall("GetNameOwner", kService, [this](int count) {
        if (count == 1) {
            stopBus();
        }
    });
    Events events, marker;
    ScopedSubscription end, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribe(kMarkerPath, "end", marker, end));
    ASSERT_NO_FATAL_FAILURE(subscribe(kPath, "level", events, subscription));
    ASSERT_TRUE(eventually([&] { return mRelay->watchedCalls() >= 1; }));

    // Past the question's bound the subscription asks again, the bus still stopped (the
    // bound covers libdbus's own 25 s).
    EXPECT_TRUE(eventually([&] { return mRelay->watchedCalls() >= 2; }, 30000))
        << "the owner was not asked again (" << busState() << ")";
    // Both wait in the stopped daemon's sockets.
    ASSERT_TRUE(impostor.queue(kPath, "level", "impostor"));
    ASSERT_TRUE(owner.queue(kPath, "level", "owner"));
    auto const resumed = std::chrono::steady_clock::now();
    resumeBus();
    ASSERT_TRUE(events.waitFor(1)) << "the owner's signal was not heard";
    double const heardMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resumed).count();
    ASSERT_TRUE(impostor.roundTrip());
    EXPECT_EQ(heardBefore(owner, marker, events), Owners{"owner"});
    std::printf("figure owner_heard_after_bus_resumed_ms %.1f\n", heardMs);
    RecordProperty("owner_heard_after_bus_resumed_ms", std::to_string(heardMs));
}

TEST_F(OwnerQuestionTest, AnOwnerAChangeNamedOutlivesAFailedAnswerToAnEarlierQuestion)
{
    ASSERT_NO_FATAL_FAILURE(start(kOwnerQuestionsDenied));
    NamelessClient former(mDaemon->address());
    NamelessClient owner(mDaemon->address());
    NamelessClient impostor(mDaemon->address());
    ASSERT_TRUE(former.take(kService));
    ASSERT_TRUE(impostor.ok());
    mRelay->watchCall("GetNameOwner", kService, nullptr);
    mRelay->holdNextWatched();
    Events events, marker;
    ScopedSubscription end, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribe(kMarkerPath, "end", marker, end));
    ASSERT_NO_FATAL_FAILURE(subscribe(kPath, "level", events, subscription));
    ASSERT_TRUE(eventually([&] { return mRelay->watchedCalls() >= 1; }));
    ASSERT_TRUE(ownerRuleInPlace());

    // While the question waits in the relay the name changes owner; the bus then refuses
    // the question, and its refusal comes after the change.
    ASSERT_TRUE(owner.takeOver(kService));
    mRelay->release();
    ASSERT_NO_FATAL_FAILURE(fence());
    ASSERT_TRUE(former.emit(kPath, "level", "former owner"));
    ASSERT_TRUE(impostor.emit(kPath, "level", "impostor"));
    ASSERT_TRUE(owner.emit(kPath, "level", "owner"));
    EXPECT_EQ(heardBefore(owner, marker, events), Owners{"owner"});
}

TEST_F(OwnerQuestionTest, NoOwnerIsAnAnswerAndTheNextOwnerIsHeardFromItsChange)
{
    ASSERT_NO_FATAL_FAILURE(start());
    NamelessClient owner(mDaemon->address());
    NamelessClient impostor(mDaemon->address());
    ASSERT_TRUE(impostor.ok());
    mRelay->watchCall("GetNameOwner", kService, nullptr);
    Events events, marker;
    ScopedSubscription end, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribe(kMarkerPath, "end", marker, end));
    ASSERT_NO_FATAL_FAILURE(subscribe(kPath, "level", events, subscription));
    // The bus has said that nobody owns the name.
    ASSERT_NO_FATAL_FAILURE(fence());

    ASSERT_TRUE(impostor.emit(kPath, "level", "impostor"));
    ASSERT_TRUE(owner.take(kService));
    ASSERT_TRUE(owner.emit(kPath, "level", "owner"));
    ASSERT_TRUE(impostor.emit(kPath, "level", "impostor"));
    EXPECT_EQ(heardBefore(owner, marker, events), Owners{"owner"});
    EXPECT_EQ(mRelay->watchedCalls(), 1);
}

TEST_F(OwnerQuestionTest, ARefusedRuleForTheOwnerChangesIsSentAgain)
{
    // Room for three rules on a connection: the marker's, a filler's and the subscription's
    // own. The rule for the owner's changes is refused until the filler goes.
    ASSERT_NO_FATAL_FAILURE(start("  <limit name=\"max_match_rules_per_connection\">3</limit>\n"));
    NamelessClient former(mDaemon->address());
    NamelessClient owner(mDaemon->address());
    ASSERT_TRUE(former.take(kService));
    Events events, marker, filled;
    ScopedSubscription end, filler, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribe(kMarkerPath, "end", marker, end));
    ASSERT_NO_FATAL_FAILURE(subscribe("/filler", "none", filled, filler));
    ASSERT_NO_FATAL_FAILURE(subscribe(kPath, "level", events, subscription));
    // The refusal has come.
    ASSERT_NO_FATAL_FAILURE(fence());
    ASSERT_EQ(VIVIZU_unsubscribe(filler.handle), VIVIZU_ERR_OK);
    filler.handle = nullptr;
    EXPECT_TRUE(ownerRuleInPlace()) << "the refused rule was not sent again";

    ASSERT_TRUE(owner.takeOver(kService));
    ASSERT_TRUE(former.emit(kPath, "level", "former owner"));
    ASSERT_TRUE(owner.emit(kPath, "level", "owner"));
    EXPECT_EQ(heardBefore(owner, marker, events), Owners{"owner"});
}

// While the owner is unknown, a signal larger than the bound in bytes is not kept at all (kept
// as messages, a few large ones would take libdbus past its limit for what a connection holds
// of what it read, and libdbus would read nothing more, the answers to the subscriber's own
// calls included); the owner's own small one still is. Signals one byte past the bound are too
// large whatever the sender's name; larger ones show nothing more, and copying them through
// the bus, the relay and libdbus can take a busy machine past libdbus's 25 s for the
// subscriber's call.
TEST_F(OwnerQuestionTest, SignalsTooLargeToKeepLeaveTheSubscribersCallsAnswered)
{
    testsupport::SlogCapture slog;
    Events events, marker;
    ScopedSubscription end, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribeUnknownOwner("", events, marker, end, subscription));
    NamelessClient impostor(mDaemon->address());
    ASSERT_TRUE(impostor.ok());
    std::string const subscriber = subscriberName();
    ASSERT_FALSE(subscriber.empty());

    ASSERT_TRUE(mFormer->emit(kPath, "level", "kept"));
    std::string const tooLarge(vivizu::VivIzuSubscription::kEarlyBytesLimit + 1, 'i');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(impostor.queue(kPath, "level", tooLarge.c_str(), subscriber.c_str()));
    }
    ASSERT_TRUE(impostor.roundTrip());
    // The answer comes behind the three signals.
    ASSERT_NO_FATAL_FAILURE(fence());

    ASSERT_TRUE(mOwner->takeOver(kService));
    ASSERT_TRUE(mOwner->emit(kPath, "level", "owner"));
    EXPECT_EQ(heardBefore(*mOwner, marker, events), (Owners{"kept", "owner"}));
    EXPECT_EQ(slog.linesWith(std::string("Dropped 3 ") + kDroppedLine).size(), 1u);
}

// Within the bound in bytes the newest signals are kept: older ones make room for a newer
// one, each counted as dropped.
TEST_F(OwnerQuestionTest, TheNewestSignalsWithinTheByteBoundAreKept)
{
    testsupport::SlogCapture slog;
    Events events, marker;
    ScopedSubscription end, subscription;
    ASSERT_NO_FATAL_FAILURE(subscribeUnknownOwner("", events, marker, end, subscription));
    // Two of them do not fit beside each other.
    std::size_t const large = vivizu::VivIzuSubscription::kEarlyBytesLimit * 3 / 5;
    std::string const b(large, 'b');
    std::string const c(large, 'c');
    for (char const* text : {"a", b.c_str(), c.c_str(), "d"}) {
        ASSERT_TRUE(mFormer->emit(kPath, "level", text));
    }

    ASSERT_TRUE(mOwner->takeOver(kService));
    EXPECT_EQ(shortened(heardBefore(*mOwner, marker, events)), (Owners{"c x " + std::to_string(large), "d"}));
    EXPECT_EQ(slog.linesWith(std::string("Dropped 2 ") + kDroppedLine).size(), 1u);
}
