// The method table every service dispatches its "Invoke" calls through: a name runs its
// own handler with the parameters, and anything else runs nothing and is reported.
#include "vivizu/classes/CVIVIZUService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The announcement service's method names, each with a handler that records its call.
class AnnouncementLike {
public:
    // Each handler records a fixed name of its own, not the name that was asked for, so the calls
    // show which handler really ran.
    void onUnblock(const char* p) { record("requestUnblockStation", p); }
    void onStartTune(const char* p) { record("requestStartTune", p); }
    void onAbort(const char* p) { record("requestAbort", p); }
    void onSetFilter(const char* p) { record("requestSetFilter", p); }
    // Left out of the shared rows; it serves as the rival handler in the duplicate-name test.
    void onSecond(const char* p) { record("second", p); }

    std::vector<std::string> calls;

private:
    // Null is spelled out because building a std::string from a null pointer is undefined.
    // onAbort("{}") records "requestAbort({})".
    void record(const char* who, const char* p) { calls.push_back(std::string(who) + "(" + (p ? p : "null") + ")"); }
};

const TVIVIZUMethod<AnnouncementLike> kAnnouncementRows[] = {
    {"requestUnblockStation", &AnnouncementLike::onUnblock},
    {"requestStartTune", &AnnouncementLike::onStartTune},
    {"requestAbort", &AnnouncementLike::onAbort},
    {"requestSetFilter", &AnnouncementLike::onSetFilter},
};
// The table hands out pointers into the row array, as the last test checks, so the rows must
// outlive it. Here both are static and the rows are defined first.
const TVIVIZUMethodTable<AnnouncementLike> kAnnouncement(kAnnouncementRows);

TEST(TVIVIZUMethodTable, EveryNameRunsItsOwnHandlerWithTheParameters)
{
    EXPECT_EQ(kAnnouncement.size(), 4u);
    const struct {
        const char* method;
        const char* call;
    } cases[] = {
        {"requestUnblockStation", "requestUnblockStation({})"},
        {"requestStartTune", "requestStartTune({})"},
        {"requestAbort", "requestAbort({})"},
        {"requestSetFilter", "requestSetFilter({})"},
    };
    for (const auto& c : cases) {
        // A fresh object for each case keeps earlier calls out, so comparing the whole vector also
        // catches a handler that runs twice.
        AnnouncementLike service;
        EXPECT_TRUE(kAnnouncement.dispatch(service, c.method, "{}")) << c.method;
        EXPECT_EQ(service.calls, std::vector<std::string>{c.call}) << c.method;
    }
    AnnouncementLike service;
    // Null parameters don't block the dispatch; they reach the handler as null, not as an empty
    // string.
    EXPECT_TRUE(kAnnouncement.dispatch(service, "requestStartTune", nullptr));
    EXPECT_EQ(service.calls, std::vector<std::string>{"requestStartTune(null)"});
}

TEST(TVIVIZUMethodTable, AnythingButAWholeNameRunsNothing)
{
    // Null, empty, other case, a prefix, a longer name, the name the abort's traces use.
    const char* const unknown[] = {
        nullptr, "", "requeststarttune", "requestStart", "requestStartTune ", "requestAbortTune", "requestStartTune\n",
        "Invoke"};
    // "requestStart" matches the first 12 of the 16 characters of "requestStartTune", so a
    // comparison limited to the shorter length would wrongly accept it, and would accept "" for
    // every row.
    for (const char* method : unknown) {
        AnnouncementLike service;
        EXPECT_FALSE(kAnnouncement.dispatch(service, method, "{}")) << (method ? method : "(null)");
        EXPECT_EQ(kAnnouncement.find(method), nullptr);
        // A false result alone wouldn't prove that no handler ran.
        EXPECT_TRUE(service.calls.empty()) << (method ? method : "(null)");
    }
}

TEST(TVIVIZUMethodTable, TheFirstRowOfANameWins)
{
    // Same name, different handlers: if the second row won, the record would be "second(x)".
    const TVIVIZUMethod<AnnouncementLike> rows[] = {
        {"requestAbort", &AnnouncementLike::onAbort},
        {"requestAbort", &AnnouncementLike::onSecond},
    };
    const TVIVIZUMethodTable<AnnouncementLike> table(rows);
    AnnouncementLike service;
    EXPECT_TRUE(table.dispatch(service, "requestAbort", "x"));
    EXPECT_EQ(service.calls, std::vector<std::string>{"requestAbort(x)"});
    ASSERT_NE(table.find("requestAbort"), nullptr);
    // Compares addresses, not contents: the result must be the caller's own first row, not a copy.
    EXPECT_EQ(table.find("requestAbort"), &rows[0]);
}

} // namespace
