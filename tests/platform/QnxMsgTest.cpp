// Message passing between threads and between processes.
#include "platform/QnxMsg.h"
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using testsupport::ChildProcess;

namespace {

// Monotonic time in nanoseconds, the same clock and unit as the absolute deadlines given to
// TimerTimeout, so the two can be compared directly. The seconds are widened to 64 bits before
// they are multiplied.
uint64_t monoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Bytes that depend on position and seed. i * 7 alone repeats every 256 bytes and would hide data
// displaced by that much, so i >> 8 shifts each block: with seed 1, byte 0 is 1, byte 1 is 8 and
// byte 256 is 2.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

// A channel of this process and a connection to it.
struct Loop {
    // Must stay ahead of coid: members are initialised in this order, and the connection attaches
    // to this channel.
    int chid = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
    int coid = qnx::ConnectAttach(0, getpid(), chid, qnx::SIDE_CHANNEL, qnx::COF_CLOEXEC);
    // The connection goes before its channel. When a test has already destroyed chid itself, the
    // second ChannelDestroy merely fails, and the result is ignored.
    ~Loop()
    {
        qnx::ConnectDetach(coid);
        qnx::ChannelDestroy(chid);
    }
};

// Receives one message and answers it with status and data of its own.
void serveOne(int chid, int status, const std::string& reply)
{
    char buf[64];
    const int rcvid = qnx::MsgReceive(chid, buf, sizeof(buf), nullptr);
    // Zero stands for a pulse and a negative value for an error; neither has a sender waiting for
    // an answer.
    if (rcvid > 0)
        qnx::MsgReply(rcvid, status, reply.data(), reply.size());
}

TEST(QnxMsg, SendReceiveReplyInProcess)
{
    Loop loop;
    ASSERT_GT(loop.chid, 0);
    ASSERT_GT(loop.coid, 0);
    // MsgSend blocks until the reply arrives, so it runs in a thread of its own while this one
    // receives.
    std::thread sender([&] {
        char reply[4] = {};
        const int status = qnx::MsgSend(loop.coid, "hello", 5, reply, sizeof(reply));
        EXPECT_EQ(status, 42);
        // The reply is cut at the reply buffer.
        EXPECT_EQ(std::string(reply, 4), "worl");
    });
    // Too small for the five bytes of the message on purpose. msglen then counts the 3 bytes
    // copied here, srcmsglen the 5 that were sent, and dstmsglen the 4 the sender can take back.
    char buf[3];
    qnx::_msg_info info{};
    const int rcvid = qnx::MsgReceive(loop.chid, buf, sizeof(buf), &info);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(info.chid, loop.chid);
    EXPECT_EQ(info.coid, loop.coid);
    EXPECT_EQ(info.msglen, 3);
    EXPECT_EQ(info.srcmsglen, 5);
    EXPECT_EQ(info.dstmsglen, 4);
    EXPECT_EQ(info.flags & qnx::MI_PULSE, 0u);
    char rest[8] = {};
    // Fetches what did not fit, starting at offset 3 of the sender's message, and returns the 2
    // bytes that are left instead of the 8 asked for. This has to happen before the reply, which
    // ends the receive id.
    EXPECT_EQ(qnx::MsgRead(rcvid, rest, sizeof(rest), 3), 2);
    EXPECT_EQ(std::string(rest, 2), "lo");
    EXPECT_EQ(qnx::MsgReply(rcvid, 42, "world", 5), 0);
    sender.join();
    // Answered: the receive id is gone.
    EXPECT_EQ(qnx::MsgReply(rcvid, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(qnx::MsgRead(rcvid, rest, sizeof(rest), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(QnxMsg, ErrorReplyFailsTheSendWithThatError)
{
    Loop loop;
    std::thread receiver([&] {
        char buf[16];
        const int rcvid = qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr);
        // MsgError makes the waiting send return -1 with this errno, whereas the status given to
        // MsgReply becomes the return value of the send.
        EXPECT_EQ(qnx::MsgError(rcvid, ENOSYS), 0);
    });
    char reply[8];
    EXPECT_EQ(qnx::MsgSend(loop.coid, "x", 1, reply, sizeof(reply)), -1);
    EXPECT_EQ(errno, ENOSYS);
    receiver.join();
}

TEST(QnxMsg, TwoProcessesSendReceiveReply)
{
    // The child owns the channel and answers one message. Its exit code tells the parent which
    // step went wrong: 1 for an unexpected message or sender, 2 for a failed reply.
    ChildProcess child([](ChildProcess::Link& link) {
        const int chid = qnx::ChannelCreate(0);
        link.put(chid);
        char buf[16];
        qnx::_msg_info info{};
        const int rcvid = qnx::MsgReceive(chid, buf, sizeof(buf), &info);
        if (rcvid <= 0 || info.pid != getppid() || info.srcmsglen != 4 || std::memcmp(buf, "ping", 4) != 0)
            return 1;
        return qnx::MsgReply(rcvid, 7, "pong", 4) == 0 ? 0 : 2;
    });
    long chid = 0;
    // Getting the id over the link also orders the two processes: the channel exists before the
    // parent attaches to it.
    ASSERT_TRUE(child.link().get(chid));
    const int coid = qnx::ConnectAttach(0, child.pid(), int(chid), qnx::SIDE_CHANNEL, 0);
    ASSERT_GT(coid, 0);
    char reply[8] = {};
    EXPECT_EQ(qnx::MsgSend(coid, "ping", 4, reply, sizeof(reply)), 7);
    EXPECT_EQ(std::string(reply, 4), "pong");
    EXPECT_EQ(child.wait(), 0);
}

// A message of 4096 bytes gathered from header, event block and payload parts,
// and a larger one, arrive byte-exact and are readable at any offset.
class GatheredSend : public ::testing::TestWithParam<std::vector<size_t>> {};

// All parts go out in one MsgSendv and have to arrive as a single run of bytes. The child takes
// the first 40 with MsgReceive and the rest with MsgRead, and its exit code names the step that
// failed.
TEST_P(GatheredSend, ArrivesByteExactAndReadableAtOffsets)
{
    const std::vector<size_t> sizes = GetParam();
    std::vector<std::vector<uint8_t>> parts;
    std::vector<iovec> iov;
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Each part has its own seed, so parts that were swapped or sent twice would not compare
        // equal to whole.
        parts.push_back(pattern(sizes[i], uint8_t(i * 31 + 1)));
        whole.insert(whole.end(), parts.back().begin(), parts.back().end());
    }
    for (auto& p : parts)
        iov.push_back({p.data(), p.size()});

    // The child runs with its own copy of this process's memory, so it can check what arrives
    // against whole without being sent the expected bytes.
    ChildProcess child([&](ChildProcess::Link& link) {
        const int chid = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
        link.put(chid);
        uint8_t header[40];
        qnx::_msg_info info{};
        const int rcvid = qnx::MsgReceive(chid, header, sizeof(header), &info);
        if (rcvid <= 0 || info.msglen != 40 || size_t(info.srcmsglen) != whole.size())
            return 1;
        if (std::memcmp(header, whole.data(), 40) != 0)
            return 2;
        uint8_t event[16];
        if (qnx::MsgRead(rcvid, event, sizeof(event), 40) != 16 || std::memcmp(event, &whole[40], 16) != 0)
            return 3;
        // What remains after 40 header and 16 event bytes. For the sizes 4096, 0, 0, 57 the total
        // is 4153, so this read takes 4097 bytes that begin inside the first part and run on
        // across two empty ones.
        std::vector<uint8_t> payload(whole.size() - 56);
        if (qnx::MsgRead(rcvid, payload.data(), payload.size(), 56) != int(payload.size()) ||
            std::memcmp(payload.data(), &whole[56], payload.size()) != 0)
            return 4;
        // Reading from exactly the end of the message gives 0 bytes, not an error.
        if (qnx::MsgRead(rcvid, payload.data(), payload.size(), whole.size()) != 0)
            return 5;
        return qnx::MsgReply(rcvid, 0, nullptr, 0) == 0 ? 0 : 6;
    });
    long chid = 0;
    ASSERT_TRUE(child.link().get(chid));
    const int coid = qnx::ConnectAttach(0, child.pid(), int(chid), 0, 0);
    ASSERT_GT(coid, 0);
    EXPECT_EQ(qnx::MsgSendv(coid, iov.data(), int(iov.size()), nullptr, 0), 0);
    EXPECT_EQ(child.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GatheredSend,
                         ::testing::Values(std::vector<size_t>{40, 16, 4040}, std::vector<size_t>{4096, 0, 0, 57},
                                           std::vector<size_t>{40, 16, 60000}));

TEST(QnxMsg, PulsesAndMessagesOfAllSendersInOneOrder)
{
    Loop loop;
    const int second = qnx::ConnectAttach(0, getpid(), loop.chid, 0, 0);
    ASSERT_GT(second, 0);
    // Alternating connections: each has its own socket, yet the order holds.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(qnx::MsgSendPulse(i % 2 == 0 ? loop.coid : second, 10, 1, i), 0);
    // All six pulses are queued before this thread starts, so the message cannot overtake them
    // however the threads are scheduled.
    std::thread sender([&] { EXPECT_EQ(qnx::MsgSend(second, "m", 1, nullptr, 0), 5); });
    // The message is the seventh; a pulse sent after it was queued comes later.
    qnx::_pulse p{};
    // A return value of 0 marks a pulse. The values have to come out as 0 to 5 although the even
    // ones went over loop.coid and the odd ones over second.
    for (int i = 0; i < 6; ++i) {
        qnx::_msg_info info{};
        ASSERT_EQ(qnx::MsgReceive(loop.chid, &p, sizeof(p), &info), 0);
        EXPECT_EQ(p.code, 1);
        EXPECT_EQ(p.value.sival_int, i);
        EXPECT_NE(info.flags & qnx::MI_PULSE, 0u);
    }
    char buf[4];
    const int rcvid = qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr);
    ASSERT_GT(rcvid, 0);
    // The message is still unanswered here. Sending a pulse does not wait for a receiver, so this
    // thread can both send and receive it while the sender goes on waiting for its status 5.
    ASSERT_EQ(qnx::MsgSendPulse(loop.coid, 10, 2, 99), 0);
    EXPECT_EQ(qnx::MsgReceive(loop.chid, &p, sizeof(p), nullptr), 0);
    EXPECT_EQ(p.code, 2);
    qnx::MsgReply(rcvid, 5, nullptr, 0);
    sender.join();
    qnx::ConnectDetach(second);
}

TEST(QnxMsg, PulsesAndMessageFromAnotherProcessKeepTheirOrder)
{
    ChildProcess child([](ChildProcess::Link& link) {
        long pid = 0, chid = 0;
        // The child is started before the channel exists, so it waits for the parent's pid and the
        // channel id before it attaches.
        if (!link.get(pid) || !link.get(chid))
            return 1;
        const int coid = qnx::ConnectAttach(0, pid_t(pid), int(chid), 0, 0);
        if (qnx::MsgSendPulse(coid, 10, 100, 1) != 0 || qnx::MsgSendPulse(coid, 10, 101, 2) != 0)
            return 2;
        // The parent answers with MsgError, so this send is meant to fail and 3 is the exit code
        // the test expects.
        return qnx::MsgSend(coid, "abcdefghijklmnop", 16, nullptr, 0) == 0 ? 0 : 3;
    });
    const int chid = qnx::ChannelCreate(0);
    child.link().put(getpid());
    child.link().put(chid);
    qnx::_pulse p{};
    qnx::_msg_info info{};
    ASSERT_EQ(qnx::MsgReceive(chid, &p, sizeof(p), &info), 0);
    EXPECT_EQ(p.code, 100);
    EXPECT_EQ(info.pid, child.pid());
    ASSERT_EQ(qnx::MsgReceive(chid, &p, sizeof(p), &info), 0);
    EXPECT_EQ(p.code, 101);
    uint8_t msg[16];
    const int rcvid = qnx::MsgReceive(chid, msg, sizeof(msg), &info);
    ASSERT_GT(rcvid, 0);
    // A 16-byte message from another process: its pid tells it apart from the own one's.
    EXPECT_EQ(info.msglen, 16);
    EXPECT_EQ(info.pid, child.pid());
    EXPECT_NE(info.pid, getpid());
    EXPECT_EQ(qnx::MsgError(rcvid, ENOSYS), 0);
    EXPECT_EQ(child.wait(), 3);
    qnx::ChannelDestroy(chid);
}

TEST(QnxMsg, PointerPulseFromOwnProcessCarriesTheAddress)
{
    Loop loop;
    int target = 17;
    ASSERT_EQ(qnx::MsgSendPulsePtr(loop.coid, -1, 105, &target), 0);
    // Plain bytes, so that the buffer does not depend on what kind of item arrives. The copy into
    // a _pulse further down avoids relying on the alignment of this array.
    uint8_t buf[16];
    qnx::_msg_info info{};
    ASSERT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), &info), 0);
    qnx::_pulse p;
    std::memcpy(&p, buf, sizeof(p));
    EXPECT_EQ(p.code, 105);
    EXPECT_EQ(info.pid, getpid());
    // Sender and receiver share one address space, so the pointer can be followed. It would not
    // come through if the value were cut to the width of an int.
    EXPECT_EQ(*static_cast<int*>(p.value.sival_ptr), 17);
}

TEST(QnxMsg, PulseCodeOutsideEightBitsIsRefused)
{
    Loop loop;
    // 999 does not fit into eight bits and is refused, while -128, the lowest signed eight-bit
    // value, is still accepted.
    EXPECT_EQ(qnx::MsgSendPulse(loop.coid, 10, 999, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qnx::MsgSendPulse(loop.coid, 10, -128, 0), 0);
}

TEST(QnxMsg, ReceivePulseLeavesMessagesQueued)
{
    Loop loop;
    std::thread sender([&] { EXPECT_EQ(qnx::MsgSend(loop.coid, "n", 1, nullptr, 0), 4); });
    ASSERT_EQ(qnx::MsgSendPulse(loop.coid, 10, 3, 0), 0);
    // Whichever of the two came first, the pulse-only receive takes the pulse
    // and the message waits for MsgReceive.
    qnx::_pulse p{};
    // A plain MsgReceive could return the message here if the sender thread was faster, which is
    // why the pulse is asked for by itself.
    ASSERT_EQ(qnx::MsgReceivePulse(loop.chid, &p, sizeof(p), nullptr), 0);
    EXPECT_EQ(p.code, 3);
    char buf[16];
    const int rcvid = qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr);
    ASSERT_GT(rcvid, 0);
    EXPECT_EQ(buf[0], 'n');
    qnx::MsgReply(rcvid, 4, nullptr, 0);
    sender.join();
}

TEST(QnxMsg, StaleAndUnknownIds)
{
    const int chid = qnx::ChannelCreate(0);
    const int coid = qnx::ConnectAttach(0, getpid(), chid, 0, 0);
    ASSERT_GT(coid, 0);
    EXPECT_EQ(qnx::ConnectDetach(coid), 0);
    // Once detached, the id is refused with EBADF by a second detach, a send and a pulse alike.
    EXPECT_EQ(qnx::ConnectDetach(coid), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qnx::MsgSend(coid, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qnx::MsgSendPulse(coid, 10, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    // A new connection never takes the old id.
    const int again = qnx::ConnectAttach(0, getpid(), chid, 0, 0);
    EXPECT_GT(again, coid);
    EXPECT_EQ(qnx::ChannelDestroy(chid), 0);
    EXPECT_EQ(qnx::ChannelDestroy(chid), -1);
    EXPECT_EQ(errno, EBADF);
    char buf[8];
    EXPECT_EQ(qnx::MsgReceive(chid, buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    // Channel ids are not handed out again either, so an old id held somewhere cannot reach a
    // newer channel.
    EXPECT_GT(qnx::ChannelCreate(0), chid);
    // The destroyed channel is gone for its old connection too.
    EXPECT_EQ(qnx::MsgSendPulse(again, 10, 1, 0), -1);
    // ESRCH and not EBADF: the connection id itself is still valid, only the channel behind it no
    // longer exists.
    EXPECT_EQ(errno, ESRCH);
    // A receive id that was not handed out fails in the same way as one that has already been
    // answered.
    EXPECT_EQ(qnx::MsgReply(12345, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(QnxMsg, AttachFailures)
{
    const int chid = qnx::ChannelCreate(0);
    // The first argument is the node. Another node than this one fails with EHOSTUNREACH, while a
    // channel id unknown on this node fails with ESRCH.
    EXPECT_EQ(qnx::ConnectAttach(1, getpid(), chid, 0, 0), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(qnx::ConnectAttach(0, getpid(), chid + 1000, 0, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(qnx::netmgr_remote_nd(0, 0), 0);
}

TEST(QnxMsg, ForkedChildStartsWithoutTheParentsIds)
{
    Loop loop;
    ChildProcess child([&](ChildProcess::Link&) {
        // The number in loop.coid is copied into the child along with the rest of memory, but it
        // names no connection there. loop.chid stays usable because it is paired with the parent's
        // pid.
        if (qnx::MsgSendPulse(loop.coid, 10, 1, 0) != -1 || errno != EBADF)
            return 1;
        // The child's own ids work and its connection reaches the parent.
        const int coid = qnx::ConnectAttach(0, getppid(), loop.chid, 0, 0);
        return coid > 0 && qnx::MsgSendPulse(coid, 10, 9, 0) == 0 ? 0 : 2;
    });
    // The child has exited before the pulse is received, so this also shows that a queued pulse
    // outlives the process that sent it.
    EXPECT_EQ(child.wait(), 0);
    qnx::_pulse p{};
    ASSERT_EQ(qnx::MsgReceive(loop.chid, &p, sizeof(p), nullptr), 0);
    EXPECT_EQ(p.code, 9);
}

// The ways a receiver can go away while a sender waits for its reply.
enum class Gone { DestroyAfterReceive, DestroyBeforeReceive, ProcessExitsHoldingMessage, ProcessExitsBeforeReceive };

class ReceiverGone : public ::testing::TestWithParam<Gone> {};

// The child gives up its channel or its whole process, before or after taking the message, while
// the parent sends. In each case the send has to end with ESRCH and not wait for a reply that
// cannot come.
TEST_P(ReceiverGone, ReleasesTheSenderWithEsrch)
{
    const Gone how = GetParam();
    ChildProcess child([how](ChildProcess::Link& link) {
        // Every step that does not happen ends the child with its own code,
        // which the test checks: a child never gives up silently.
        const int chid = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
        if (chid < 1 || !link.put(chid))
            return 1;
        long go = 0;
        // These two cases take the message first, so the sender is surely waiting for a reply. The
        // other two wait for the parent's signal and leave the message unreceived.
        if (how == Gone::DestroyAfterReceive || how == Gone::ProcessExitsHoldingMessage) {
            char buf[16];
            if (qnx::MsgReceive(chid, buf, sizeof(buf), nullptr) <= 0)
                return 2;
            if (!link.put(1))
                return 3;
        } else if (!link.get(go)) { // the sender is on its way
            return 4;
        }
        if (how == Gone::DestroyAfterReceive || how == Gone::DestroyBeforeReceive) {
            if (qnx::ChannelDestroy(chid) != 0)
                return 5;
            if (!link.get(go, 20000)) // stay alive: only the channel goes
                return 6;
        }
        return 0;
    });
    long chid = 0;
    ASSERT_TRUE(child.link().get(chid));
    const int coid = qnx::ConnectAttach(0, child.pid(), int(chid), 0, 0);
    ASSERT_GT(coid, 0);
    // Has to come before MsgSend, in which this thread then blocks. Whether the child acts before
    // or after the message is queued is left open, as ESRCH is the result either way.
    if (how == Gone::DestroyBeforeReceive || how == Gone::ProcessExitsBeforeReceive)
        child.link().put(1);
    char reply[8];
    EXPECT_EQ(qnx::MsgSend(coid, "hello", 5, reply, sizeof(reply)), -1);
    EXPECT_EQ(errno, ESRCH);
    // Later sends on the connection fail the same way, without waiting.
    EXPECT_EQ(qnx::MsgSend(coid, "again", 5, reply, sizeof(reply)), -1);
    EXPECT_EQ(errno, ESRCH);
    // Lets a child go that destroyed its channel but stayed alive. In DestroyBeforeReceive it is
    // the second value the child reads; in the two exit cases the child no longer reads.
    child.link().put(1);
    EXPECT_EQ(child.wait(), 0);
}

// Gives the test instances readable names. The enumerator's value is the index, so the array has
// to keep the order of Gone, and a new enumerator without an entry would read past its end.
std::string goneName(const ::testing::TestParamInfo<Gone>& info)
{
    static const char* const names[] = {"DestroyAfterReceive", "DestroyBeforeReceive", "ProcessExitsHoldingMessage",
                                        "ProcessExitsBeforeReceive"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, ReceiverGone,
                         ::testing::Values(Gone::DestroyAfterReceive, Gone::DestroyBeforeReceive,
                                           Gone::ProcessExitsHoldingMessage, Gone::ProcessExitsBeforeReceive),
                         goneName);

TEST(QnxMsg, DestroyingAChannelEndsItsReceiversWithEbadf)
{
    const int chid = qnx::ChannelCreate(0);
    std::atomic<int> results{0};
    std::vector<std::thread> receivers;
    // One slot for each receiver, 0 until its thread has stored its kernel thread id. The size is
    // fixed at construction because atomics cannot be moved, so the vector could not grow.
    std::vector<std::atomic<int>> tids(3);
    for (int i = 0; i < 3; ++i)
        receivers.emplace_back([&, i] {
            // The kernel's thread id, which waitUntilBlocked takes below to tell that this thread
            // has really gone to sleep.
            tids[i] = int(::syscall(SYS_gettid));
            char buf[8];
            if (qnx::MsgReceive(chid, buf, sizeof(buf), nullptr) == -1 && errno == EBADF)
                ++results;
        });
    // All three wait (one polls the channel, two wait for it) when it goes;
    // a receive of a channel already gone would fail with EBADF too.
    for (auto& tid : tids) {
        EXPECT_TRUE(testsupport::eventually([&] { return tid.load() != 0; }, 10000, 1));
        EXPECT_TRUE(testsupport::waitUntilBlocked(tid.load()));
    }
    EXPECT_EQ(qnx::ChannelDestroy(chid), 0);
    for (auto& t : receivers)
        t.join();
    EXPECT_EQ(results.load(), 3);
}

TEST(QnxMsg, ReplyToASenderThatDiedFailsHarmlessly)
{
    const int chid = qnx::ChannelCreate(0);
    ChildProcess child([&](ChildProcess::Link&) {
        // Nobody answers this send, so the child stays blocked in it until it is killed.
        const int coid = qnx::ConnectAttach(0, getppid(), chid, 0, 0);
        (void)qnx::MsgSend(coid, "bye", 3, nullptr, 0);
        return 0;
    });
    char buf[8];
    const int rcvid = qnx::MsgReceive(chid, buf, sizeof(buf), nullptr);
    ASSERT_GT(rcvid, 0);
    child.kill();
    // Waiting makes sure that the sender is gone before the reply is tried. Death by a signal
    // shows as 128 plus its number, here 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_EQ(qnx::MsgReply(rcvid, 0, "late", 4), -1);
    EXPECT_EQ(errno, ESRCH);
    qnx::ChannelDestroy(chid);
}

TEST(QnxMsg, ConcurrentSendersOnOneConnectionGetTheirOwnReplies)
{
    Loop loop;
    constexpr int kSenders = 6;
    constexpr int kRounds = 150;
    std::atomic<int> served{0};
    std::vector<std::thread> receivers;
    // Two receivers serve the same channel, so answers can be given in another order than the
    // messages came in, and each still has to find its own sender.
    for (int r = 0; r < 2; ++r)
        receivers.emplace_back([&] {
            for (;;) {
                int value = 0;
                const int rcvid = qnx::MsgReceive(loop.chid, &value, sizeof(value), nullptr);
                if (rcvid <= 0)
                    return;
                const int answer = value * 3;
                // Counted before the reply releases the sender, so the total is complete, 6 * 150
                // = 900, once all senders are joined.
                ++served;
                qnx::MsgReply(rcvid, value, &answer, sizeof(answer));
            }
        });
    std::vector<std::thread> senders;
    std::atomic<int> wrong{0};
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kRounds; ++i) {
                // Unique to one send, since i stays below 150. Sender 2 in round 7 sends 200007
                // and must get that as status and 600021 as answer; a reply that reached the wrong
                // thread would count as wrong.
                const int value = s * 100000 + i;
                int answer = 0;
                if (qnx::MsgSend(loop.coid, &value, sizeof(value), &answer, sizeof(answer)) != value ||
                    answer != value * 3)
                    ++wrong;
            }
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(served.load(), kSenders * kRounds);
    // The receivers loop until a receive fails. Destroying the channel ends their wait, and
    // without it the joins below would hang.
    qnx::ChannelDestroy(loop.chid);
    for (auto& t : receivers)
        t.join();
}

// ---------------------------------------------------------------- time-outs

void armRelative(unsigned states, uint64_t ns)
{
    // Without TIMEOUT_ABSTIME the nanoseconds count from now. A failing ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, states, nullptr, &ns, nullptr), 0);
}

TEST(QnxMsgTimeout, ReceiveFailsAtTheDeadlineNotBefore)
{
    Loop loop;
    // 150 ms ahead on the clock the time-out uses, so the final check can insist that the receive
    // did not end early. How late it ends is not checked, as a busy machine may wake the thread
    // late.
    const uint64_t deadline = monoNs() + 150000000u;
    ASSERT_EQ(
        qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE | qnx::TIMEOUT_ABSTIME, nullptr, &deadline, nullptr),
        0);
    char buf[8];
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(monoNs(), deadline);
}

TEST(QnxMsgTimeout, PastDeadlineFailsAtOnceButQueuedWorkIsTaken)
{
    Loop loop;
    // One nanosecond after the start of the monotonic clock, which is long past.
    const uint64_t past = 1;
    char buf[16];
    ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE | qnx::TIMEOUT_ABSTIME, nullptr, &past, nullptr),
              0);
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A pulse already waiting is received even with a passed deadline.
    ASSERT_EQ(qnx::MsgSendPulse(loop.coid, 10, 4, 0), 0);
    // No time is given at all, which means not waiting: the receive takes what is queued or fails
    // at once.
    ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), 0);
    // A send with a passed deadline fails without sending anything.
    armRelative(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, 0);
    EXPECT_EQ(qnx::MsgSend(loop.coid, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // This receive is the proof for the send above: had the message been queued, it would be
    // returned here instead of a time-out.
    armRelative(qnx::TIMEOUT_RECEIVE, 0);
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(QnxMsgTimeout, IsConsumedByTheNextBlockingCallAndCoversOnlyItsStates)
{
    Loop loop;
    // Armed for sends only: the receive neither times out nor keeps it.
    armRelative(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, 0);
    ASSERT_EQ(qnx::MsgSendPulse(loop.coid, 10, 1, 0), 0);
    char buf[16];
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), 0);
    uint64_t left = 1;
    // With no states nothing new is armed, and the call reports the time left of an earlier
    // time-out. left starts at 1, so the 0 must come from the call: the receive has used the
    // time-out up.
    EXPECT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, 0, nullptr, nullptr, &left), 0);
    EXPECT_EQ(left, 0u);
    uint64_t deadline = 0;
    EXPECT_FALSE(qnx::takeKernelTimeout(qnx::TIMEOUT_JOIN, &deadline));
    armRelative(qnx::TIMEOUT_JOIN, 5000000000ull);
    // Taking the time-out turns the relative 5 seconds into an absolute monotonic deadline and
    // disarms it, so the second take finds nothing.
    EXPECT_TRUE(qnx::takeKernelTimeout(qnx::TIMEOUT_JOIN, &deadline));
    EXPECT_GT(deadline, monoNs());
    EXPECT_FALSE(qnx::takeKernelTimeout(qnx::TIMEOUT_JOIN, &deadline));
    EXPECT_EQ(qnx::TimerTimeout(CLOCK_PROCESS_CPUTIME_ID, qnx::TIMEOUT_SEND, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(QnxMsgTimeout, RealtimeAbsoluteDeadlineIsHonoured)
{
    Loop loop;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t deadline = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) + 50000000u;
    const uint64_t start = monoNs();
    ASSERT_EQ(
        qnx::TimerTimeout(CLOCK_REALTIME, qnx::TIMEOUT_RECEIVE | qnx::TIMEOUT_ABSTIME, nullptr, &deadline, nullptr), 0);
    char buf[8];
    EXPECT_EQ(qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Measured on the monotonic clock, which steps of the realtime clock do not move. The 10 ms
    // below the 50 ms allow for the time between reading the two clocks and for converting from
    // one to the other.
    EXPECT_GE(monoNs() - start, 40000000u);
}

TEST(QnxMsgTimeout, ReplyTimeoutNeverLetsALateReplyReachTheNextSend)
{
    Loop loop;
    // Nobody receives during these 50 ms, so the send gives up while its message stays in the
    // queue.
    armRelative(qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, 50000000u);
    int reply = 0;
    const int one = 1;
    EXPECT_EQ(qnx::MsgSend(loop.coid, &one, sizeof(one), &reply, sizeof(reply)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The first message was delivered; its answer comes too late.
    int value = 0;
    const int late = qnx::MsgReceive(loop.chid, &value, sizeof(value), nullptr);
    ASSERT_GT(late, 0);
    EXPECT_EQ(value, 1);
    // Answers a send that has already returned. Neither the status 100 nor this value may turn up
    // in the next send on the same connection.
    qnx::MsgReply(late, 100, &value, sizeof(value));
    std::thread receiver([&] { serveOne(loop.chid, 200, "two"); });
    char text[4] = {};
    // Only 3 of the 4 bytes are offered for the reply, so the last one stays zero and ends the
    // string.
    EXPECT_EQ(qnx::MsgSend(loop.coid, "2", 1, text, 3), 200);
    EXPECT_STREQ(text, "two");
    receiver.join();
}

TEST(QnxMsgTimeout, ReceiveTimeoutSpansPulsesThatArriveMeanwhile)
{
    Loop loop;
    const uint64_t deadline = monoNs() + 200000000u;
    std::thread pulser([&] {
        for (int i = 0; i < 3; ++i)
            qnx::MsgSendPulse(loop.coid, 10, 7, i);
    });
    // Pulses are skipped with the same deadline, as a message-only receive does.
    char buf[16];
    int got = 0;
    for (;;) {
        // Each receive uses the time-out up, so it is armed again in every pass. The deadline is
        // absolute: a relative time would start over with each pulse and move the end further
        // away.
        ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE | qnx::TIMEOUT_ABSTIME, nullptr, &deadline,
                                    nullptr),
                  0);
        const int r = qnx::MsgReceive(loop.chid, buf, sizeof(buf), nullptr);
        if (r != 0)
            break;
        ++got;
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(got, 3);
    EXPECT_GE(monoNs(), deadline);
    pulser.join();
}

} // namespace
