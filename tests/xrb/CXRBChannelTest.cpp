/*
 * Exercises a pair of message channels and the pair of connections leading to it, all within one
 * process. A created pair hands its two channel numbers to attach on a second object, which then
 * holds connection ids in the same two slots. The tests pin down that -1 marks an unset slot and
 * that attaching fills both slots or neither.
 */
#include "xrb/CXRBChannel.h"

#include "platform/QnxMsg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace {

TEST(CXRBChannel, CreateAttachSendDestroy)
{
    CXRBChannel receive;
    EXPECT_EQ(-1, receive.getFirst());
    EXPECT_EQ(-1, receive.getSecond());
    ASSERT_TRUE(receive.create());
    EXPECT_GT(receive.getFirst(), 0);
    EXPECT_GT(receive.getSecond(), 0);
    EXPECT_NE(receive.getFirst(), receive.getSecond());

    CXRBChannel link;
    ASSERT_TRUE(link.attach(0, ::getpid(), receive.getFirst(), receive.getSecond()));
    // Each connection reaches its own channel.
    ASSERT_EQ(0, qnx::MsgSendPulse(link.getSecond(), 10, 5, 2));
    qnx::_pulse p;
    // Receiving a pulse gives 0 instead of a receive id, as no sender is waiting for a reply.
    ASSERT_EQ(0, qnx::MsgReceive(receive.getSecond(), &p, sizeof(p), nullptr));
    EXPECT_EQ(5, p.code);

    CXRBChannel copy = link; // a value: the copy names the same connections
    link.detach();
    EXPECT_EQ(-1, link.getFirst());
    EXPECT_EQ(-1, qnx::MsgSendPulse(copy.getFirst(), 10, 5, 1));
    EXPECT_EQ(EBADF, errno);
    receive.destroy();
    EXPECT_EQ(-1, receive.getFirst());
    receive.destroy(); // twice is harmless
}

TEST(CXRBChannel, AttachWithOneBadChannelLeavesBothUnset)
{
    CXRBChannel receive;
    ASSERT_TRUE(receive.create());
    CXRBChannel link;
    // One half of the pair can be attached here, yet neither connection may stay set.
    EXPECT_FALSE(link.attach(0, ::getpid(), receive.getFirst(), 999999));
    EXPECT_EQ(-1, link.getFirst());
    EXPECT_EQ(-1, link.getSecond());
    EXPECT_FALSE(link.attach(0, ::getpid(), 999999, receive.getSecond()));
    EXPECT_EQ(-1, link.getFirst());
    EXPECT_EQ(-1, link.getSecond());
    EXPECT_FALSE(link.attach(1, ::getpid(), receive.getFirst(), receive.getSecond())); // another node
    receive.destroy();
}

} // namespace
