// VIVIZU_isDispatcherThread, the public answer to "may I block here?": 1 only on the
// dispatcher thread (where completions and handlers run), 0 on every other thread,
// before the library starts as well as while it runs.
#include <gtest/gtest.h>
#include <thread>

#include "tests/vivizu/BusTest.h"

using namespace vivizutest;

namespace {

void onOwnerQuery(VIVIZU_tCallbackStatus const* status, char const*, int, void* events)
{
    Event e = note("owner-query");
    e.status = status->errCode;
    e.number = VIVIZU_isDispatcherThread();
    static_cast<Events*>(events)->add(e);
}

TEST(DispatcherThreadQueryTest, NoThreadIsTheDispatcherBeforeTheLibraryStarts)
{
    EXPECT_EQ(VIVIZU_isDispatcherThread(), 0);
}

TEST_F(BusTest, OnlyTheDispatcherThreadIsTheDispatcherThread)
{
    EXPECT_EQ(VIVIZU_isDispatcherThread(), 0);
    int other = -1;
    std::thread([&other] { other = VIVIZU_isDispatcherThread(); }).join();
    EXPECT_EQ(other, 0);

    Events events;
    ASSERT_EQ(VIVIZU_asyncNameHasOwner(mConn, "org.freedesktop.DBus", &onOwnerQuery, &events), VIVIZU_ERR_OK);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(events.at(0).status, VIVIZU_ERR_OK);
    EXPECT_EQ(events.at(0).number, 1);
    // Asking changed nothing for the caller.
    EXPECT_EQ(VIVIZU_isDispatcherThread(), 0);
}

} // namespace
