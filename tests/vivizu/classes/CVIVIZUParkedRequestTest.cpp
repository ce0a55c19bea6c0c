// The owner of a parked request and the bounded keeping by kind, on a private bus: a peer's
// calls are parked by a service, and what the owners do with them is seen in the answers
// the peer gets.
#include "vivizu/classes/CVIVIZUParkedRequest.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/TVQAutoLock.h"
#include "tests/vivizu/classes/ServiceClassesTest.h"

using classestest::HolderTest;
using vivizutest::Event;
using vivizutest::Events;

namespace {

const std::size_t kBound = 3;

// Parks every call under its method's kind ("a" 0, "b" 1; the parameter text is the tag)
// in a keeping of kBound each, and counts them; "sync" is answered at once. A call beyond
// the bound is dropped by the keeping.
class KeepingService : public CVIVIZUService {
public:
    explicit KeepingService(const char* droppedAnswer) : CVIVIZUService("Probe", "Keeping"), mKept(2, kBound)
    {
        if (droppedAnswer != nullptr) {
            setDroppedAnswer(droppedAnswer);
        }
    }
    ~KeepingService() override
    {
        unregisterService();
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        (void)mKept.takeAll();
    }
    using CVIVIZUService::mBusName;
    using CVIVIZUService::mObjectPath;
    using CVIVIZUService::mParkedRequests;
    using CVIVIZUService::mReqContext;

    bool waitHandled(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mHandled >= count; });
    }
    // Runs f on the keeping under the service's section, as a bridge thread does.
    template <class F>
    auto locked(F f)
    {
        TVQAutoLock<CVQCriticalSection> lock(mCriticalSection);
        return f(mKept);
    }
    // The current request, answered and released (under the section).
    void answerCurrent(const char* text)
    {
        (void)VIVIZU_asyncReturnResult(mReqContext, text, nullptr, nullptr);
        VIVIZU_freeReqContext(mReqContext);
        mReqContext = nullptr;
    }

protected:
    void onRequest(void* requestContext, const char* method, const char* parameters, int noReplyExpected) override
    {
        mReqContext = requestContext;
        mReplyExpected = noReplyExpected == 0;
        const std::string name = method;
        if (name == "sync") {
            answerCurrent("synced");
            return;
        }
        (void)mKept.keep(name == "a" ? 0 : 1, parkRequest(static_cast<unsigned int>(std::stoul(parameters))));
        std::lock_guard<std::mutex> guard(mMutex);
        ++mHandled;
        mChanged.notify_all();
    }

private:
    CVIVIZUParkedRequests mKept;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mHandled = 0;
};

class ParkedRequestTest : public HolderTest {
protected:
    void start(const char* droppedAnswer = "dropped")
    {
        mService = std::make_unique<KeepingService>(droppedAnswer);
        mHolder->add(*mService);
        mPeer = openPeer();
        ASSERT_NE(mPeer, nullptr);
    }
    void TearDown() override
    {
        if (mService != nullptr) {
            mHolder->remove(*mService);
            mService.reset();
        }
        HolderTest::TearDown();
    }
    // One call per method name; each one's answer is recorded under its own number.
    void send(const std::string& method, unsigned int tag)
    {
        Events& events = mAnswers[mSent++];
        ASSERT_EQ(VIVIZU_asyncInvoke(mPeer, mService->mBusName.c_str(), mService->mObjectPath.c_str(), method.c_str(),
                                     std::to_string(tag).c_str(), 0, 0xFFFFFFFFU, vivizutest::onResult, nullptr,
                                     &events),
                  VIVIZU_ERR_OK);
    }
    // The answers call n got: after a later "sync" call is answered every earlier answer
    // is in too, since the service answers in order.
    std::vector<Event> answersOf(std::size_t n) { return mAnswers[n].all(); }
    void sync()
    {
        VIVIZU_tResponse* response = nullptr;
        ASSERT_EQ(VIVIZU_invoke(mPeer, mService->mBusName.c_str(), mService->mObjectPath.c_str(), "sync", "0",
                                0xFFFFFFFFU, &response),
                  VIVIZU_ERR_OK);
        VIVIZU_freeResponse(response);
    }
    // Each of the calls got exactly one answer, this text.
    void expectAnswered(std::vector<std::size_t> const& calls, const std::string& text)
    {
        for (std::size_t n : calls) {
            ASSERT_TRUE(mAnswers[n].waitFor(1)) << "call " << n;
        }
        sync();
        for (std::size_t n : calls) {
            const std::vector<Event> got = answersOf(n);
            ASSERT_EQ(got.size(), 1u) << "call " << n;
            EXPECT_EQ(got[0].status, VIVIZU_ERR_OK) << "call " << n;
            EXPECT_EQ(got[0].c, text) << "call " << n;
        }
    }
    std::size_t parkedInService()
    {
        TVQAutoLock<CVQCriticalSection> lock(mService->mCriticalSection);
        return static_cast<std::size_t>(mService->mParkedRequests.getSize());
    }

    std::unique_ptr<KeepingService> mService;
    VIVIZU_tConnection mPeer = nullptr;
    std::map<std::size_t, Events> mAnswers;
    std::size_t mSent = 0;
};

TEST_F(ParkedRequestTest, AnOwnerDroppedWithItsRequestAnswersItOnce)
{
    start();
    send("a", 1);
    send("b", 2);
    ASSERT_TRUE(mService->waitHandled(2));
    EXPECT_EQ(parkedInService(), 2u);
    // Taken out and dropped at once, as a bridge does when the neighbour goes.
    mService->locked([](CVIVIZUParkedRequests& kept) { return kept.takeAll().size(); });
    expectAnswered({0, 1}, "dropped");
    EXPECT_EQ(parkedInService(), 0u);
    // So is whatever the keeping still holds when it goes with its service.
    send("a", 3);
    ASSERT_TRUE(mService->waitHandled(3));
    mHolder->remove(*mService);
    mService.reset();
    ASSERT_TRUE(mAnswers[2].waitFor(1));
    EXPECT_EQ(mAnswers[2].at(0).c, "dropped");
}

TEST_F(ParkedRequestTest, WithoutADroppedAnswerTheCallerGetsAnError)
{
    start(nullptr);
    send("a", 1);
    ASSERT_TRUE(mService->waitHandled(1));
    mService->locked([](CVIVIZUParkedRequests& kept) { return kept.takeAll().size(); });
    ASSERT_TRUE(mAnswers[0].waitFor(1));
    EXPECT_EQ(mAnswers[0].at(0).status, VIVIZU_ERR_DBUS_ERROR);
    EXPECT_EQ(parkedInService(), 0u);
}

TEST_F(ParkedRequestTest, AMoveLeavesTheSourceEmptyAndOnlyTheHolderAnswers)
{
    start();
    for (unsigned int tag = 1; tag <= 3; ++tag) {
        send("a", tag);
    }
    ASSERT_TRUE(mService->waitHandled(3));
    mService->locked([&](CVIVIZUParkedRequests& kept) {
        std::vector<CVIVIZUParkedRequest> all = kept.take(0);
        EXPECT_EQ(all.size(), 3u);
        CVIVIZUParkedRequest first(std::move(all[0]));
        EXPECT_FALSE(all[0]);
        EXPECT_FALSE(all[0].answer("never"));
        EXPECT_FALSE(all[0].resume());
        EXPECT_TRUE(first);
        EXPECT_EQ(first.tag(), 1u);
        // Assigned over a holder: the request it held is answered as dropped.
        CVIVIZUParkedRequest second(std::move(all[1]));
        second = std::move(all[2]);
        EXPECT_FALSE(all[2]);
        EXPECT_EQ(second.tag(), 3u);
        EXPECT_TRUE(first.answer("first"));
        EXPECT_FALSE(first);
        EXPECT_FALSE(first.answer("again"));
        // Made current again, the service answers it itself.
        EXPECT_TRUE(second.resume());
        EXPECT_FALSE(second);
        mService->answerCurrent("third");
        return 0;
    });
    expectAnswered({0}, "first");
    expectAnswered({1}, "dropped");
    expectAnswered({2}, "third");
    EXPECT_EQ(parkedInService(), 0u);
}

TEST_F(ParkedRequestTest, ResumingWhileAnotherRequestIsCurrentAnswersItAsDropped)
{
    start();
    send("a", 1);
    send("a", 2);
    ASSERT_TRUE(mService->waitHandled(2));
    mService->locked([&](CVIVIZUParkedRequests& kept) {
        std::vector<CVIVIZUParkedRequest> all = kept.take(0);
        EXPECT_TRUE(all[0].resume());
        EXPECT_FALSE(all[1].resume());
        mService->answerCurrent("resumed");
        return 0;
    });
    expectAnswered({0}, "resumed");
    expectAnswered({1}, "dropped");
    EXPECT_EQ(parkedInService(), 0u);
}

// Each kind keeps up to the bound; beyond it a call is answered at once, other kinds keep
// their own room, and taking by tag or the oldest leaves the rest in order.
TEST_F(ParkedRequestTest, EachKindKeepsUpToItsBound)
{
    start();
    for (unsigned int tag = 1; tag <= kBound + 2; ++tag) {
        send("a", tag % 2);
    }
    send("b", 7);
    ASSERT_TRUE(mService->waitHandled(kBound + 3));
    expectAnswered({kBound, kBound + 1}, "dropped");
    mService->locked([&](CVIVIZUParkedRequests& kept) {
        EXPECT_EQ(kept.bound(), kBound);
        EXPECT_EQ(kept.size(0), kBound);
        EXPECT_TRUE(kept.full(0));
        EXPECT_EQ(kept.size(1), 1u);
        EXPECT_FALSE(kept.full(1));
        EXPECT_TRUE(kept.full(2));
        EXPECT_EQ(kept.size(2), 0u);
        EXPECT_FALSE(kept.keep(0, CVIVIZUParkedRequest()));
        // Tags of kind 0, oldest first: 1, 0, 1.
        std::vector<CVIVIZUParkedRequest> ones = kept.take(0, 1);
        EXPECT_EQ(ones.size(), 2u);
        for (CVIVIZUParkedRequest& r : ones) {
            EXPECT_TRUE(r.answer("one"));
        }
        EXPECT_EQ(kept.size(0), 1u);
        std::vector<CVIVIZUParkedRequest> oldest = kept.takeOldest(1);
        EXPECT_EQ(oldest.size(), 1u);
        EXPECT_TRUE(oldest[0].answer("b"));
        EXPECT_TRUE(kept.takeOldest(1).empty());
        EXPECT_TRUE(kept.take(5).empty());
        return 0;
    });
    expectAnswered({0, 2}, "one");
    expectAnswered({kBound + 2}, "b");
    EXPECT_TRUE(answersOf(1).empty());
    // Room again in kind 0.
    send("a", 9);
    ASSERT_TRUE(mService->waitHandled(kBound + 4));
    EXPECT_EQ(mService->locked([](CVIVIZUParkedRequests& kept) { return kept.size(0); }), 2u);
}

} // namespace
