/*
 * Checks the service side: parking a request and making it current again, the names a service
 * gets, the locking around onRequest, and registration with its failures. A request arrives in
 * onRequest, becomes mReqContext, and is either answered there or parked by unblockRequest() under
 * an id; prepareResponse() later brings it back so that another thread can answer it. Only one
 * request can be current, so whoever answers must free the context and clear mReqContext before
 * the next can take its place. The first tests set the context by hand without a bus, the others
 * send real calls through a peer connection.
 */
#include "vivizu/classes/CVIVIZUService.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/TVQAutoLock.h"
#include "tests/app/listeners/TraceCapture.h"
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/vivizu/classes/ServiceClassesTest.h"

using classestest::EchoService;
using classestest::HolderTest;
using vivizutest::Event;
using vivizutest::Events;

namespace {

// A service whose current request the test sets by hand, to drive parking without a bus.
class ParkingProbe : public CVIVIZUService {
public:
    ParkingProbe() : CVIVIZUService("Probe", "Parking") {}
    using CVIVIZUService::mParkedRequests;
    using CVIVIZUService::mReqContext;

protected:
    // Required by the base but not reached, as these tests do not register the probe.
    void onRequest(void*, const char*, const char*, int) override {}
};

// Gives distinct, non-null addresses to serve as request contexts, so that a test can tell by
// comparison which one is current. The index n must stay within 0 to 7.
void* fakeContext(int n)
{
    static char slots[8];
    return &slots[n];
}

TEST(CVIVIZUServiceParking, SecondUnblockWithoutCurrentRequestFails)
{
    ParkingProbe service;
    // With no current request there is nothing to park, which is reported as -1; real ids are
    // greater than 0.
    EXPECT_EQ(service.unblockRequest(), -1);
    service.mReqContext = fakeContext(0);
    int const id = service.unblockRequest();
    EXPECT_GT(id, 0);
    // Parking clears the current request, which is why the next attempt fails and the number
    // parked stays at 1.
    EXPECT_EQ(service.mReqContext, nullptr);
    EXPECT_EQ(service.unblockRequest(), -1);
    EXPECT_EQ(service.mParkedRequests.getSize(), 1);
}

TEST(CVIVIZUServiceParking, PrepareResponseWaitsForTheCurrentRequestAndSucceedsOnce)
{
    ParkingProbe service;
    service.mReqContext = fakeContext(1);
    int const parked = service.unblockRequest();
    ASSERT_GT(parked, 0);

    // Another request is current: nothing changes.
    service.mReqContext = fakeContext(2);
    EXPECT_FALSE(service.prepareResponse(parked));
    EXPECT_EQ(service.mReqContext, fakeContext(2));
    EXPECT_EQ(service.mParkedRequests.getSize(), 1);

    // That one is answered and cleared; the parked one comes back exactly once.
    service.mReqContext = nullptr;
    EXPECT_TRUE(service.prepareResponse(parked));
    EXPECT_EQ(service.mReqContext, fakeContext(1));
    service.mReqContext = nullptr;
    // The id was used up by the first success, so the same request cannot be made current, and
    // answered, twice.
    EXPECT_FALSE(service.prepareResponse(parked));
    EXPECT_EQ(service.mReqContext, nullptr);
    // An id that is not parked is refused in the same way.
    EXPECT_FALSE(service.prepareResponse(parked + 1000));
}

TEST(CVIVIZUServiceParking, IdsAreUniqueAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<unsigned int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The outer vector already has its four elements and a thread appends only to its own, so
        // no lock is needed.
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(VIVIZU::createId());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<unsigned int> all;
    for (auto const& ids : got) {
        all.insert(ids.begin(), ids.end());
    }
    // The set drops duplicates, so 4 threads with 2000 ids each must leave 8000 entries; one id
    // given twice would leave fewer.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // The set is ordered, so its first element is the lowest id: numbering begins at 1 and 0 is
    // not handed out.
    EXPECT_EQ(*all.begin(), 1U);
}

// Bus name and object path come from the interface and role names, and the service
// answers there.
struct NameCase {
    const char* interfaceName;
    const char* roleName;
    const char* busName;
    const char* objectPath;
};

class CVIVIZUServiceNames : public HolderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CVIVIZUServiceNames, DerivedFromInterfaceAndRole)
{
    NameCase const& c = GetParam();
    EchoService service(c.interfaceName, c.roleName);
    EXPECT_STREQ(service.mBusName.c_str(), c.busName);
    EXPECT_STREQ(service.mObjectPath.c_str(), c.objectPath);

    mHolder->add(service);
    // An outside client makes the call, so the name and the path must both be right on the bus
    // itself and not just in the members compared above.
    testsupport::ToolResult const r = testsupport::DBusDaemon::run(
        {"gdbus", "call", "--address", mDaemon.address(), "--dest", c.busName, "--object-path", c.objectPath,
         "--method", "com.kestro.ServiceIpc.Invoke", "getState", "{\"x\":1}"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // gdbus prints the reply as a tuple, hence the brackets and the comma after the single value;
    // the service has sent the parameters back unchanged.
    EXPECT_EQ(r.out, "('{\"x\":1}',)\n");
    mHolder->remove(service);
}

// The bus name is a fixed prefix, the interface name and the role name joined by dots; the path
// has the same elements joined by slashes. The last case shows that dots inside the interface name
// are turned too: "a.b" and "c" end in a.b.c and in a/b/c.
INSTANTIATE_TEST_SUITE_P(
    Cases, CVIVIZUServiceNames,
    ::testing::Values(NameCase{"TKPDabTunerControl", "DABTunerXRBDevice",
                               "com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice",
                               "/com/kestro/service/TKPDabTunerControl/DABTunerXRBDevice"},
                      NameCase{"TKPTunerStation", "DAB", "com.kestro.service.TKPTunerStation.DAB",
                               "/com/kestro/service/TKPTunerStation/DAB"},
                      NameCase{"a.b", "c", "com.kestro.service.a.b.c", "/com/kestro/service/a/b/c"}),
    [](::testing::TestParamInfo<NameCase> const& info) { return "Case" + std::to_string(info.index); });

// Parks every request; the test thread answers them later.
class ParkingService : public CVIVIZUService {
public:
    ParkingService() : CVIVIZUService("TKPDabTunerControl", "Parking") {}
    // Unregisters while this class is still whole; left to the base destructor, a request could
    // arrive after the mutex and the list are gone.
    ~ParkingService() override { unregisterService(); }
    using CVIVIZUService::mBusName;
    using CVIVIZUService::mObjectPath;
    using CVIVIZUService::mReqContext;

    // What the test thread needs to answer a request later. The id is the one from
    // unblockRequest(), and the parameters are copied so that they outlast the call to onRequest.
    struct Parked {
        int id;
        std::string parameters;
        bool replyExpected;
    };

    bool waitParked(size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is checked under the mutex before waiting, so requests parked earlier
        // count as well. False means that fewer than count had come within 10 seconds.
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mParked.size() >= count; });
    }
    // Returns a copy, so the caller can walk through it without the mutex while further requests
    // are parked.
    std::vector<Parked> parked()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mParked;
    }

protected:
    void onRequest(void* requestContext, const char* /*method*/, const char* parameters, int noReplyExpected) override
    {
        // Has to be set before unblockRequest(), which parks the current request and gives -1 if
        // there is none.
        mReqContext = requestContext;
        mReplyExpected = noReplyExpected == 0;
        // An immediate answer lets the test know that everything queued before it went out.
        if (std::string(parameters) == "sync") {
            (void)VIVIZU_asyncReturnResult(mReqContext, "synced", nullptr, nullptr);
            VIVIZU_freeReqContext(mReqContext);
            // A context left here would count as a current request, and prepareResponse() would
            // refuse every parked one.
            mReqContext = nullptr;
            return;
        }
        int const id = unblockRequest();
        std::lock_guard<std::mutex> guard(mMutex);
        // Entered only after the request is parked, so an id that the test thread reads from the
        // list is already known to prepareResponse().
        mParked.push_back(Parked{id, parameters, mReplyExpected});
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Parked> mParked;
};

// The unique name that owns a bus name, through an outside client.
std::string ownerOf(std::string const& address, std::string const& name)
{
    testsupport::ToolResult const r = testsupport::DBusDaemon::run(
        {"gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", name});
    // Takes the text between the first two quotes: "(':1.5',)" gives ":1.5". If the call failed
    // and printed no quote, both searches end in npos and the result is empty.
    size_t const open = r.out.find('\'');
    size_t const close = r.out.find('\'', open + 1);
    return open != std::string::npos && close != std::string::npos ? r.out.substr(open + 1, close - open - 1) : "";
}

TEST_F(HolderTest, ParkedRequestsAreAnsweredOnceFromAnotherThread)
{
    ParkingService service;
    mHolder->add(service);
    // Messages on the bus carry the unique name as their sender, so the replies counted below are
    // matched by it and not by the service's bus name.
    std::string const serviceOwner = ownerOf(mDaemon.address(), service.mBusName.c_str());
    ASSERT_FALSE(serviceOwner.empty());
    vivizutest::BusMonitor monitor(mDaemon.address());
    ASSERT_TRUE(monitor.ok());

    VIVIZU_tConnection const peer = openPeer();
    Events results;
    std::vector<std::string> const sent = {"one", "two", "three", "four"};
    for (std::string const& p : sent) {
        ASSERT_EQ(VIVIZU_asyncInvoke(peer, service.mBusName.c_str(), service.mObjectPath.c_str(), "request", p.c_str(),
                                     0, 0xFFFFFFFFU, vivizutest::onResult, nullptr, &results),
                  VIVIZU_ERR_OK);
    }
    ASSERT_TRUE(service.waitParked(sent.size()));

    // Answer in reverse order from this thread, as a bridge does when the device answers.
    std::vector<ParkingService::Parked> parked = service.parked();
    // Reversed, so an answer can reach its own caller only through the id and not through the
    // order of arrival.
    std::reverse(parked.begin(), parked.end());
    for (ParkingService::Parked const& p : parked) {
        EXPECT_GT(p.id, 0);
        EXPECT_TRUE(p.replyExpected);
        // The dispatching thread sets the same mReqContext when a request comes in. The section is
        // held from prepareResponse() until the context is cleared, so that the two cannot mix.
        TVQAutoLock<CVQCriticalSection> lock(service.mCriticalSection);
        ASSERT_TRUE(service.prepareResponse(p.id));
        std::string const answer = "answer-" + p.parameters;
        EXPECT_EQ(VIVIZU_asyncReturnResult(service.mReqContext, answer.c_str(), nullptr, nullptr), VIVIZU_ERR_OK);
        VIVIZU_freeReqContext(service.mReqContext);
        service.mReqContext = nullptr;
        // Fails although no request is current any more: the id is spent.
        EXPECT_FALSE(service.prepareResponse(p.id));
    }
    ASSERT_TRUE(results.waitFor(sent.size()));
    std::multiset<std::string> answers;
    for (Event const& e : results.all()) {
        EXPECT_EQ(e.status, VIVIZU_ERR_OK);
        answers.insert(e.c);
    }
    // A multiset ignores the order of arrival but keeps duplicates, so an answer delivered twice
    // would show.
    EXPECT_EQ(answers, (std::multiset<std::string>{"answer-one", "answer-two", "answer-three", "answer-four"}));

    // Replies leave in order: once the sync answer is out, every reply queued before it is too.
    VIVIZU_tResponse* response = nullptr;
    ASSERT_EQ(VIVIZU_invoke(peer, service.mBusName.c_str(), service.mObjectPath.c_str(), "request", "sync", 0xFFFFFFFFU,
                            &response),
              VIVIZU_ERR_OK);
    VIVIZU_freeResponse(response);
    // Counts the method returns sent by the service's connection; calls, signals and replies of
    // others are left out.
    auto const returns = [&](std::vector<vivizutest::BusMonitor::Seen> const& seen) {
        return std::count_if(seen.begin(), seen.end(), [&](vivizutest::BusMonitor::Seen const& s) {
            return s.type == DBUS_MESSAGE_TYPE_METHOD_RETURN && s.sender == serviceOwner;
        });
    };
    ASSERT_TRUE(monitor.readUntil([&](auto const& seen) { return returns(seen) >= 5; }));
    // Four parked answers and the sync one make 5. The wait above accepts more than that, so this
    // line is what catches a reply sent twice.
    EXPECT_EQ(returns(monitor.seen()), 5);
    EXPECT_EQ(results.size(), sent.size());
    mHolder->remove(service);
}

TEST_F(HolderTest, ReplyExpectedFollowsTheCallersFlag)
{
    ParkingService service;
    mHolder->add(service);
    VIVIZU_tConnection const peer = openPeer();
    Events results;
    // The 1 after the parameters asks for no reply; the second call passes 0 and expects one.
    ASSERT_EQ(VIVIZU_asyncInvoke(peer, service.mBusName.c_str(), service.mObjectPath.c_str(), "m", "quiet", 1,
                                 0xFFFFFFFFU, vivizutest::onResult, nullptr, &results),
              VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_asyncInvoke(peer, service.mBusName.c_str(), service.mObjectPath.c_str(), "m", "loud", 0,
                                 0xFFFFFFFFU, vivizutest::onResult, nullptr, &results),
              VIVIZU_ERR_OK);
    ASSERT_TRUE(service.waitParked(2));
    std::vector<ParkingService::Parked> const parked = service.parked();
    // Requests are parked in the order they were sent, so index 0 is the quiet call.
    EXPECT_EQ(parked[0].parameters, "quiet");
    EXPECT_FALSE(parked[0].replyExpected);
    EXPECT_EQ(parked[1].parameters, "loud");
    EXPECT_TRUE(parked[1].replyExpected);
    // Release both: the quiet one without an answer, the loud one with an error.
    for (ParkingService::Parked const& p : parked) {
        TVQAutoLock<CVQCriticalSection> lock(service.mCriticalSection);
        ASSERT_TRUE(service.prepareResponse(p.id));
        if (p.replyExpected) {
            (void)VIVIZU_asyncReturnError(service.mReqContext, nullptr, "refused", nullptr, nullptr);
        }
        // The context is freed with or without an answer; a caller that expects nothing still
        // leaves one to release.
        VIVIZU_freeReqContext(service.mReqContext);
        service.mReqContext = nullptr;
    }
    ASSERT_TRUE(results.waitFor(1));
    // The first result is the error for the loud call, so the quiet one has not reported a success
    // ahead of it.
    EXPECT_EQ(results.at(0).status, VIVIZU_ERR_DBUS_ERROR);
    EXPECT_EQ(results.at(0).a, "com.kestro.service.Error");
    mHolder->remove(service);
}

// Tells whether another thread could take the critical section while onRequest ran.
class SectionProbe : public CVIVIZUService {
public:
    SectionProbe() : CVIVIZUService("Probe", "Section") {}
    // Ends the registration before the members used by onRequest are destroyed.
    ~SectionProbe() override { unregisterService(); }
    using CVIVIZUService::mBusName;
    using CVIVIZUService::mObjectPath;

    std::thread intruder;
    bool inside = false;        // guarded by mCriticalSection
    // Stays -1 until the intruder gets the section; then 1 if the request was still running and 0
    // if it had ended.
    int intruderSawInside = -1; // guarded by mCriticalSection
    std::atomic<bool> contextWasCurrent{false};
    // 0 until the intruder runs; its thread id is needed to watch for it being blocked.
    std::atomic<int> intruderTid{0};

protected:
    // Starts a second thread that tries to take the critical section, gives it time to block
    // there, and only then answers and leaves. The flag inside is true for that whole stretch, so
    // the intruder can read it as false only if the caller of onRequest holds the section
    // throughout.
    void onRequest(void* requestContext, const char*, const char*, int noReplyExpected) override
    {
        mReqContext = requestContext;
        mReplyExpected = noReplyExpected == 0;
        contextWasCurrent = mReqContext != nullptr;
        inside = true;
        intruder = std::thread([this] {
            intruderTid = static_cast<int>(syscall(SYS_gettid));
            mCriticalSection.lock();
            intruderSawInside = inside ? 1 : 0;
            mCriticalSection.unlock();
            std::lock_guard<std::mutex> guard(mMutex);
            mIntruded = true;
            mChanged.notify_all();
        });
        // With the section held the intruder blocks on it; without, it gets in and sees
        // the request running (it then blocks on mMutex or ends, which changes nothing).
        EXPECT_TRUE(testsupport::eventually([&] { return intruderTid != 0; }, 10000, 1));
        (void)testsupport::waitUntilBlocked(intruderTid);
        (void)VIVIZU_asyncReturnResult(mReqContext, nullptr, nullptr, nullptr);
        VIVIZU_freeReqContext(mReqContext);
        mReqContext = nullptr;
        // Cleared last, while the section is still held, so the intruder sees false as soon as it
        // is let in.
        inside = false;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mIntruded = false;
};

TEST_F(HolderTest, OnRequestRunsUnderTheCriticalSection)
{
    SectionProbe service;
    mHolder->add(service);
    VIVIZU_tConnection const peer = openPeer();
    VIVIZU_tResponse* response = nullptr;
    ASSERT_EQ(VIVIZU_invoke(peer, service.mBusName.c_str(), service.mObjectPath.c_str(), "m", nullptr, 0xFFFFFFFFU,
                            &response),
              VIVIZU_ERR_OK);
    ASSERT_NE(response, nullptr);
    // The service answered with a null result, which reaches the caller as "{}".
    EXPECT_STREQ(response->result, "{}");
    VIVIZU_freeResponse(response);
    EXPECT_TRUE(service.contextWasCurrent);
    ASSERT_TRUE(service.intruder.joinable());
    // Joined before the value is read, so the intruder has finished writing it; a thread still
    // joinable when the service is destroyed would end the program.
    service.intruder.join();
    EXPECT_EQ(service.intruderSawInside, 0);
    mHolder->remove(service);
}

// A derived service that notes its own end.
class NotingService : public EchoService {
public:
    // The counter belongs to the test and is held by reference, because it is read after the
    // service is gone.
    NotingService(std::atomic<int>& ends) : EchoService("Probe", "Noting"), mEnds(ends) {}
    ~NotingService() override { ++mEnds; }

private:
    std::atomic<int>& mEnds;
};

TEST_F(HolderTest, DeletingThroughTheBaseEndsTheDerivedServiceAndReleasesTheName)
{
    static_assert(std::has_virtual_destructor<CVIVIZUService>::value, "services are deleted through the base");
    std::atomic<int> ends{0};
    std::unique_ptr<CVIVIZUService> service(new NotingService(ends));
    // Copied, since the name is looked up again after the service has been deleted.
    std::string const name = static_cast<NotingService&>(*service).mBusName.c_str();
    service->registerService(*mHolder);
    ASSERT_TRUE(nameHasOwner(name));
    service.reset();
    // Exactly one end: the derived destructor ran, and ran once.
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(nameHasOwner(name));
    EXPECT_TRUE(errorLines("CVIVIZUService").empty());
}

TEST_F(HolderTest, RegistrationRefusedByTheBusIsLoggedAndLeavesTheServiceUnregistered)
{
    // A name held by another is waited for; one the bus cannot grant at all (an element
    // may not begin with a digit) is refused.
    EchoService service("TKPDabTunerControl", "9Refused");
    mHolder->add(service);
    // A refused registration leaves the handle null, which is what makes the removal below a step
    // without effect.
    EXPECT_EQ(service.mRegistration, nullptr);
    EXPECT_EQ(errorLines("VIVIZU_registerService"),
              std::vector<std::string>{
                  "CVIVIZUService: VIVIZU_registerService FAILED (com.kestro.service.TKPDabTunerControl.9Refused)"});
    // The removal has nothing to undo.
    mHolder->remove(service);
    EXPECT_TRUE(errorLines("VIVIZU_unregisterService").empty());
}

TEST_F(HolderTest, RegisteringTwiceKeepsTheFirstRegistration)
{
    EchoService service("TKPDabTunerControl", "Twice");
    service.registerService(*mHolder);
    VIVIZU_tRegistration const first = service.mRegistration;
    ASSERT_NE(first, nullptr);
    // The service is registered already, so this call must keep the handle; replacing it would
    // leave the first registration with nobody to undo it.
    service.registerService(*mHolder);
    EXPECT_EQ(service.mRegistration, first);
    service.unregisterService();
    EXPECT_EQ(service.mRegistration, nullptr);
    // Nothing of the name is left behind by a second registration.
    EXPECT_FALSE(nameHasOwner(service.mBusName.c_str()));
}

TEST_F(HolderTest, FailedUnregistrationIsLoggedAndForgotten)
{
    EchoService service("TKPDabTunerControl", "Late");
    service.registerService(*mHolder);
    ASSERT_NE(service.mRegistration, nullptr);
    // Takes the call interface away under a live registration, so that undoing it has to fail.
    VIVIZU_shutdown();
    service.unregisterService();
    EXPECT_EQ(service.mRegistration, nullptr);
    // The handle was cleared despite the failure, so this second call logs nothing and one line
    // remains.
    service.unregisterService();
    EXPECT_EQ(errorLines("VIVIZU_unregisterService"),
              std::vector<std::string>{
                  "CVIVIZUService: VIVIZU_unregisterService FAILED (com.kestro.service.TKPDabTunerControl.Late)"});
}

// A service that waits for its name may signal all the while, and each signal is refused:
// the refusals are traced with their count, the first and then every hundredth.
TEST_F(HolderTest, SignalsRefusedWhileWaitingForTheNameAreTracedCounted)
{
    ASSERT_TRUE(TraceCapture::start("radiomux_CVIVIZUService"));
    EchoService service("TKPDabTunerControl", "Waiting");
    classestest::RawOwner other(mDaemon.address());
    // Taken before the service registers, so that the service has to wait for its name.
    ASSERT_EQ(other.requestName(service.mBusName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    service.registerService(*mHolder);
    // A handle exists although the name is not owned yet; waiting is not a failed registration.
    ASSERT_NE(service.mRegistration, nullptr);
    for (int i = 0; i < 250; ++i) {
        // Handing the signal over succeeds even though it will not be sent; the refusal arrives
        // later in onSignalEmitted, which does the counting.
        ASSERT_EQ(VIVIZU_asyncEmit(service.mRegistration, "sig", "{}", &CVIVIZUService::onSignalEmitted, nullptr),
                  VIVIZU_ERR_OK);
    }
    // Behind them all: their completions have run when it returns.
    EXPECT_EQ(VIVIZU_emit(service.mRegistration, "sig", "{}"), VIVIZU_ERR_CONN_SEND);

    EXPECT_TRUE(TraceCapture::contains("emit: not sent (0x80000009): Waiting for bus name "
                                       "com.kestro.service.TKPDabTunerControl.Waiting: signal sig not sent "
                                       "(1 signals not sent for a bus name not ours yet)"));
    // With the first refusal checked above, 250 signals give three traces: at 1, 100 and 200.
    for (const char* count : {"(100 signals", "(200 signals"}) {
        EXPECT_TRUE(TraceCapture::contains(count)) << count;
    }
    // The neighbours of the traced counts and the final total must be absent, so neither the
    // second refusal nor the end of the run is traced.
    for (const char* count : {"(2 signals", "(99 signals", "(101 signals", "(250 signals"}) {
        EXPECT_FALSE(TraceCapture::contains(count)) << count;
    }
}
} // namespace
