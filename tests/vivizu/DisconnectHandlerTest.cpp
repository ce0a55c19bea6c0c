// The owner of a connection learns of its loss: once, on the dispatcher thread, for the
// shared and for a private connection; a handler set after the loss hears of it at once,
// and a handler taken away hears nothing.
#include <gtest/gtest.h>
#include <string>

#include "tests/vivizu/BusTest.h"
#include "vivizu/classes/CVIVIZUConnection.h"

using namespace vivizutest;

namespace {

struct Lost {
    Events events;
    VIVIZU_tConnection connection = nullptr;
};

void onLost(VIVIZU_tConnection connection, void* context)
{
    Lost* const lost = static_cast<Lost*>(context);
    Event e = note("lost");
    e.handle = connection;
    // Blocking calls are refused only on the dispatcher thread.
    int hasOwner = 0;
    e.status = VIVIZU_nameHasOwner(connection, "org.freedesktop.DBus", &hasOwner);
    lost->events.add(e);
}

class DisconnectHandlerTest : public BusTest {};

TEST_F(DisconnectHandlerTest, LossIsReportedOnceOnTheDispatcherThread)
{
    VIVIZU_tConnection const peer = openPeer();
    ASSERT_NE(peer, nullptr);
    Lost shared;
    Lost own;
    ASSERT_EQ(VIVIZU_setDisconnectHandler(mConn, &onLost, &shared), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_setDisconnectHandler(peer, &onLost, &own), VIVIZU_ERR_OK);
    EXPECT_EQ(shared.events.size() + own.events.size(), 0u);

    mDaemon.kill();
    ASSERT_TRUE(shared.events.waitFor(1));
    ASSERT_TRUE(own.events.waitFor(1));
    for (Lost* each : {&shared, &own}) {
        EXPECT_EQ(each->events.at(0).status, VIVIZU_ERR_DEADLOCK);
    }
    EXPECT_EQ(shared.events.at(0).handle, mConn);
    EXPECT_EQ(own.events.at(0).handle, peer);

    // Set after the loss: told at once, on the dispatcher thread as well.
    Lost late;
    ASSERT_EQ(VIVIZU_setDisconnectHandler(mConn, &onLost, &late), VIVIZU_ERR_OK);
    ASSERT_TRUE(late.events.waitFor(1));
    EXPECT_EQ(late.events.at(0).status, VIVIZU_ERR_DEADLOCK);
    EXPECT_EQ(shared.events.size(), 1u);
    EXPECT_EQ(own.events.size(), 1u);
}

TEST_F(DisconnectHandlerTest, HandlerTakenAwayHearsNothingAndABadHandleIsRefused)
{
    Lost lost;
    ASSERT_EQ(VIVIZU_setDisconnectHandler(mConn, &onLost, &lost), VIVIZU_ERR_OK);
    ASSERT_EQ(VIVIZU_setDisconnectHandler(mConn, nullptr, nullptr), VIVIZU_ERR_OK);
    int dummy = 0;
    EXPECT_EQ(VIVIZU_setDisconnectHandler(&dummy, &onLost, &lost), VIVIZU_ERR_NOT_CONNECTED);
    mDaemon.kill();
    // The loss reaches the connection: its calls fail from then on.
    int hasOwner = 0;
    for (int i = 0; i < 1000 && VIVIZU_nameHasOwner(mConn, "org.freedesktop.DBus", &hasOwner) == VIVIZU_ERR_OK; ++i) {
        (void)lost.events.waitFor(1, 10);
    }
    EXPECT_EQ(lost.events.size(), 0u);
}

// The connection holder passes the loss of the shared connection to whoever set its handler.
TEST_F(DisconnectHandlerTest, ConnectionHolderPassesTheLossOfTheSharedConnectionOn)
{
    static Events holderEvents;
    CVIVIZUConnection* const holder = CVIVIZUConnection::getInstance();
    ASSERT_NE(holder, nullptr);
    holder->setLostHandler([](void*) { holderEvents.add(note("lost")); }, nullptr);
    EXPECT_EQ(holderEvents.size(), 0u);
    mDaemon.kill();
    ASSERT_TRUE(holderEvents.waitFor(1));
    // A handler set later hears of it at once.
    static Events lateEvents;
    holder->setLostHandler([](void*) { lateEvents.add(note("lost")); }, nullptr);
    EXPECT_EQ(lateEvents.size(), 1u);
    EXPECT_EQ(holderEvents.size(), 1u);
}

} // namespace
