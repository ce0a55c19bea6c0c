/*
 * Exercises VQChannelAccess on real channels: sending, receiving, reading, replying, pulses,
 * time-outs and attaching. The fixture connects the process to its own channel, and since a send
 * waits for its reply, a helper thread plays the sender while the test thread receives, replies
 * and only then joins. Pulses need no reply, so some tests queue them from the test thread itself.
 * The last test puts the sender into a child process instead.
 */
#include "framework/CVQThreadCtrl.h"
#include "framework/VQChannelAccess.h"
#include "framework/VQOperatingSystem.h"
#include "platform/QnxMsg.h"
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A channel of this process and a connection to it.
class ChannelAccess : public ::testing::Test {
protected:
    // The channel has to exist before attach can connect to it; attach hands the connection id
    // back through its first argument, mCoid.
    void SetUp() override
    {
        mChid = qnx::ChannelCreate(0);
        ASSERT_GT(mChid, 0);
        ASSERT_TRUE(VQChannelAccess::attach(mCoid, mChid, getpid(), qnx::ND_LOCAL_NODE));
        ASSERT_GT(mCoid, 0);
    }
    // The connection is given up before the channel it leads to.
    void TearDown() override
    {
        qnx::ConnectDetach(mCoid);
        qnx::ChannelDestroy(mChid);
    }

    int mChid = -1;
    int mCoid = -1;
};

TEST_F(ChannelAccess, SendIsReceivedReadAndReplied)
{
    std::thread sender([&] {
        const char request[] = "tune 225648";
        char reply[16] = {};
        // The request is 12 bytes, 11 characters and the terminating zero. The expected 7 is not a
        // length but the status that the receiver passes to MsgReply.
        EXPECT_EQ(7, VQChannelAccess::send(mCoid, request, sizeof(request), reply, sizeof(reply)));
        EXPECT_STREQ("done", reply);
    });
    char head[4];
    qnx::_msg_info info{};
    // The buffer takes only the first 4 of the 12 bytes, and the call still succeeds with a
    // positive receive id.
    const int rcvid = VQChannelAccess::receive(mChid, head, sizeof(head), -1, &info);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(0, memcmp(head, "tune", 4));
    EXPECT_EQ(getpid(), info.pid);
    // srcmsglen is the length of the sender's whole message, not the 4 bytes that fitted into the
    // buffer.
    EXPECT_EQ(12, info.srcmsglen);
    // The rest stays readable until the reply.
    char rest[16] = {};
    // Offset 4 skips "tune"; the remaining 12 - 4 = 8 bytes are the blank, six digits and the
    // terminating zero.
    EXPECT_EQ(8, VQChannelAccess::read(rcvid, rest, sizeof(rest), 4));
    EXPECT_STREQ(" 225648", rest);
    // The reply releases the sender, so it must come before the join, which would otherwise wait
    // forever.
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 7, "done", 5));
    sender.join();
}

TEST_F(ChannelAccess, GatheredPartsArriveWholeAndErrorReplyFailsTheSend)
{
    std::thread sender([&] {
        const char a[] = "head";
        const char b[] = "-body";
        // The first part leaves out its terminating zero and the second includes it, so 4 + 6
        // bytes arrive as the one string "head-body".
        iovec parts[2] = {{const_cast<char*>(a), 4}, {const_cast<char*>(b), 6}};
        char reply[4];
        iovec replyParts[1] = {{reply, sizeof(reply)}};
        errno = 0;
        EXPECT_EQ(-1, VQChannelAccess::sendv(mCoid, parts, 2, replyParts, 1));
        // errno belongs to the calling thread, so it is cleared and checked here in the sender and
        // not in the test thread.
        EXPECT_EQ(ENOTSUP, errno);
    });
    char message[32] = {};
    const int rcvid = VQChannelAccess::receive(mChid, message, sizeof(message), 10000, nullptr);
    ASSERT_GT(rcvid, 0);
    EXPECT_STREQ("head-body", message);
    EXPECT_TRUE(VQChannelAccess::errorReply(rcvid, ENOTSUP));
    // The receive id is answered: a second answer fails.
    EXPECT_FALSE(VQChannelAccess::errorReply(rcvid, ENOTSUP));
    sender.join();
}

TEST_F(ChannelAccess, ReceiveMessageOrPulseReturnsZeroForAPulse)
{
    ASSERT_TRUE(VQChannelAccess::sendPulse(mCoid, 106, 4711));
    qnx::_pulse pulse{};
    qnx::_msg_info info{};
    // The result tells the two kinds apart: 0 for a pulse, a positive receive id for a message
    // that needs a reply.
    EXPECT_EQ(0, VQChannelAccess::receiveMessageOrPulse(mChid, &pulse, sizeof(pulse), 1000, &info));
    EXPECT_EQ(106, pulse.code);
    EXPECT_EQ(4711, pulse.value.sival_int);
}

TEST_F(ChannelAccess, ReceiveSkipsPulsesUntilAMessage)
{
    // Both pulses are queued before the sender starts, so the receive below has to pass over them
    // to reach the message.
    ASSERT_TRUE(VQChannelAccess::sendPulse(mCoid, 1, 1));
    ASSERT_TRUE(VQChannelAccess::sendPulse(mCoid, 2, 2));
    std::thread sender([&] {
        int reply = 0;
        EXPECT_EQ(0, VQChannelAccess::send(mCoid, "m", 2, &reply, sizeof(reply)));
    });
    char message[16] = {};
    const int rcvid = VQChannelAccess::receive(mChid, message, sizeof(message), 10000, nullptr);
    ASSERT_GT(rcvid, 0);
    EXPECT_STREQ("m", message);
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 0, nullptr, 0));
    sender.join();
}

TEST_F(ChannelAccess, ReceiveTimeOutIsOneDeadlineAcrossDiscardedPulses)
{
    // The pulse times and the measured wait share this starting point, so a late start of the
    // pulser thread does not shift the schedule.
    const auto start = Clock::now();
    // Pulses at 0.5 s, 1 s and 1.5 s: a deadline restarted by each of them
    // would end the wait at 3.5 s instead of 2 s.
    std::thread pulser([&] {
        for (int i = 1; i <= 3; ++i) {
            std::this_thread::sleep_until(start + milliseconds(500 * i));
            EXPECT_TRUE(VQChannelAccess::sendPulse(mCoid, 3, i));
        }
    });
    char buffer[16];
    errno = 0;
    EXPECT_EQ(-1, VQChannelAccess::receive(mChid, buffer, sizeof(buffer), 2000, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    const auto waited = Clock::now() - start;
    pulser.join();
    EXPECT_GE(waited, milliseconds(2000));
    // The limit lies between the correct 2 s and the 3.5 s of a restarted deadline, which leaves a
    // second for a slow machine.
    EXPECT_LT(waited, milliseconds(3000));
    // Every pulse was taken and discarded by the call.
    EXPECT_EQ(-1, VQChannelAccess::receiveMessageOrPulse(mChid, buffer, sizeof(buffer), 0, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
}

TEST_F(ChannelAccess, ReceiveWithoutTimeOutWaitsAndNoDeadlineIsAllOnes)
{
    // Any negative time-out stands for no deadline, shown here with -1 and -5.
    EXPECT_EQ(~0ULL, VQOperatingSystem::calculateKernelTimeout(-1));
    EXPECT_EQ(~0ULL, VQOperatingSystem::calculateKernelTimeout(-5));
    // The pulse may arrive before or after the receive begins; the result is the same, as a pulse
    // stays queued.
    std::thread pulser([&] { EXPECT_TRUE(VQChannelAccess::sendPulse(mCoid, 9, 9)); });
    qnx::_pulse pulse{};
    EXPECT_EQ(0, VQChannelAccess::receiveMessageOrPulse(mChid, &pulse, sizeof(pulse), -1, nullptr));
    EXPECT_EQ(9, pulse.code);
    pulser.join();
}

TEST_F(ChannelAccess, AttachToMissingChannelOrRemoteNodeFails)
{
    int coid = 0;
    // No channel has this id. The failure must also overwrite coid, which starts at 0, with -1.
    EXPECT_FALSE(VQChannelAccess::attachEx(coid, mChid + 1000, getpid(), 0, "unused"));
    EXPECT_EQ(-1, coid);
    EXPECT_FALSE(VQChannelAccess::attach(coid, mChid, getpid(), 1));
    EXPECT_EQ(EHOSTUNREACH, errno);
}

// A sender hit by signals while it waits for its reply gets that reply; its
// message is delivered once, never repeated.
TEST_F(ChannelAccess, InterruptedSendIsNeverRepeated)
{
    testsupport::InterruptingSignal signal;
    std::atomic<int> senderTid{0};
    testsupport::Event sendReturned;
    std::thread sender([&] {
        // The id is stored before the send, so once the test thread has received the message it
        // reads the real value and not the initial 0.
        senderTid = CVQThreadCtrl::getCurrentThreadId();
        int reply = 0;
        EXPECT_EQ(5, VQChannelAccess::send(mCoid, "once", 5, &reply, sizeof(reply)));
        EXPECT_EQ(42, reply);
        sendReturned.set();
    });
    const pthread_t senderHandle = sender.native_handle();
    char message[8] = {};
    const int rcvid = VQChannelAccess::receive(mChid, message, sizeof(message), 10000, nullptr);
    ASSERT_GT(rcvid, 0);
    // Between the receive above and the reply below the sender is waiting for its answer, which is
    // the state the signals have to hit.
    EXPECT_TRUE(signal.interrupt(senderHandle, senderTid, 3));
    const int answer = 42;
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 5, &answer, sizeof(answer)));
    // A repeat would be made before the send returns, and would keep it waiting
    // for an answer of its own: once it returned, nothing may be queued.
    const bool returned = sendReturned.wait();
    EXPECT_TRUE(returned) << "the send still waits: it was made again";
    const int again = VQChannelAccess::receive(mChid, message, sizeof(message), 0, nullptr);
    EXPECT_EQ(-1, again);
    EXPECT_EQ(ETIMEDOUT, errno);
    // A repeated send would hold a receive id of its own, and without an answer to it the join
    // below would never return.
    if (again > 0) {
        (void)qnx::MsgReply(again, 5, &answer, sizeof(answer)); // lets the sender end
    }
    sender.join();
}

// The sender is another process: it sees the receiver's reply, the receiver
// sees the sender's process id.
TEST(ChannelAccessProcesses, SendAndReplyBetweenTwoProcesses)
{
    const int chid = qnx::ChannelCreate(0);
    ASSERT_GT(chid, 0);
    const pid_t parent = getpid();
    // The child reports through its result, as failed expectations in another process would not
    // count here: 2 for a failed attach, 1 for a wrong status or reply, 0 for success.
    testsupport::ChildProcess child([&](testsupport::ChildProcess::Link&) {
        int coid = -1;
        if (!VQChannelAccess::attach(coid, chid, parent, 0)) {
            return 2;
        }
        char message[4096];
        for (size_t i = 0; i < sizeof(message); ++i) {
            // Neighbouring bytes differ and the pattern repeats only after 256 of them, so lost or
            // shifted data shows up. Index 37 gives 259, stored as 3; the receiver computes the
            // same expression.
            message[i] = static_cast<char>(i * 7);
        }
        char reply[8] = {};
        const int status = VQChannelAccess::send(coid, message, sizeof(message), reply, sizeof(reply));
        return status == 3 && strcmp(reply, "ok") == 0 ? 0 : 1;
    });
    char message[4096] = {};
    qnx::_msg_info info{};
    const int rcvid = VQChannelAccess::receive(chid, message, sizeof(message), 10000, &info);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(child.pid(), info.pid);
    EXPECT_EQ(4096, info.msglen);
    bool exact = true;
    for (size_t i = 0; i < sizeof(message); ++i) {
        // The result is gathered in one flag so that a damaged message gives one failure and not
        // thousands.
        exact = exact && message[i] == static_cast<char>(i * 7);
    }
    EXPECT_TRUE(exact);
    // The child is blocked in its send until this reply, so the wait for its end has to follow.
    EXPECT_EQ(0, qnx::MsgReply(rcvid, 3, "ok", 3));
    EXPECT_EQ(0, child.wait());
    qnx::ChannelDestroy(chid);
}

} // namespace
