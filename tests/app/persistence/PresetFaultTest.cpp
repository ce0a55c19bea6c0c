// Failing stores and reads of the preset database: locks held by the sqlite3 client and I/O
// faults injected at every step of a store. Afterwards the file must be sound, hold the old or
// the new presets as a whole, and the next store must work.

#include "PresetTestSupport.h"

#include "app/persistence/CDabPresetPersistency.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using presettest::expectedRows;
using presettest::FaultVfs;
using presettest::integrityCheck;
using presettest::presetJSON;
using presettest::presetSet;
using presettest::querySqlite;
using presettest::runSqlite;
using PresetInfo = CDabPresetPersistency::PresetInfo;

namespace {

// Row IDs carry the driver in the bits above 16 and the slot below them, so driver 0 owns 0 to
// 65535 and driver 1 starts at 65536. The bound keeps driver 1's rows out of the compared text.
constexpr char const* kDriver0Rows = "SELECT ID, Value FROM PresetsTable WHERE ID < 65536 ORDER BY ID;";
constexpr char const* kCurrentRow = "SELECT CurrentPresetID FROM CurrentPresetIDTable WHERE DriverID = 0;";

// The state every case starts from: driver 0 holds set 1 and current preset 3, driver 1 set 2.
void seed(CDabPresetPersistency& db)
{
    // The two drivers need different sets: copyPresetList(1, 0) can only be seen to work when its
    // source differs from what driver 0 already holds.
    ASSERT_EQ(0u, db.savePresetList(0, presetSet(1)));
    ASSERT_EQ(0u, db.savePresetList(1, presetSet(2)));
    ASSERT_EQ(0u, db.saveCurrentPresetID(0, 3));
}

// Expected text of kDriver0Rows when only slot 4 may differ from set 1. Mark 1 gives the seeded
// state, mark 5 the state after savePreset, so a store that touched a neighbouring slot would
// match neither. For driver 0 the row ID is the slot itself.
std::string rowsWithSlot4Of(unsigned int mark)
{
    std::string rows;
    for (int i = 0; i < 12; ++i) {
        rows += std::to_string(i) + "|" + presetJSON(i == 4 ? mark : 1, i) + "\n";
    }
    return rows;
}

// A store together with the query that shows its effect and the query's exact text before and
// after. oldView has to match what seed() leaves and must differ from newView, or a rollback could
// not be told from a commit.
struct StoreCase {
    char const* name;
    std::function<unsigned int(CDabPresetPersistency&)> store;
    char const* view;
    std::string oldView;
    std::string newView;
};

// Each store gives the same newView when run twice. The tests rely on this, because they repeat a
// store whose first run may already have been committed.
std::vector<StoreCase> storeCases()
{
    return {
        {"savePresetList", [](CDabPresetPersistency& db) { return db.savePresetList(0, presetSet(5)); }, kDriver0Rows,
         expectedRows(0, 1), expectedRows(0, 5)},
        {"copyPresetList", [](CDabPresetPersistency& db) { return db.copyPresetList(1, 0); }, kDriver0Rows,
         expectedRows(0, 1), expectedRows(0, 2)},
        {"saveCurrentPresetID", [](CDabPresetPersistency& db) { return db.saveCurrentPresetID(0, 9); }, kCurrentRow,
         "3\n", "9\n"},
        {"savePreset", [](CDabPresetPersistency& db) { return db.savePreset(0, 4, *presetSet(5).get(4)); },
         kDriver0Rows, rowsWithSlot4Of(1), rowsWithSlot4Of(5)},
    };
}

// othersCanRead tells whether a further connection can still read while the lock is held: a shared
// lock admits other readers, an exclusive one does not.
struct LockCase {
    char const* name;
    char const* statements;
    bool othersCanRead;
};

// A reader makes the commit fail ("END TRANSACTION" busy); a writer makes the first write fail.
LockCase const kLocks[] = {
    {"reader", "BEGIN; SELECT count(*) FROM PresetsTable;", true},
    {"writer", "BEGIN EXCLUSIVE;", false},
};

TEST(PresetFaults, StoreRefusedByALockIsRolledBackAndTheNextStoreWorks)
{
    for (LockCase const& lock : kLocks) {
        for (StoreCase const& c : storeCases()) {
            SCOPED_TRACE(std::string(lock.name) + " lock, " + c.name);
            presettest::PresetDirectory dir;
            CDabPresetPersistency db;
            ASSERT_EQ(0u, db.connectDB());
            seed(db);

            // Taken only after connectDB() and seed(), whose own writes would otherwise run into
            // the lock.
            presettest::SqliteLockHolder holder(dir.dbFile(), lock.statements);
            ASSERT_TRUE(holder.holding());
            EXPECT_EQ(1u, c.store(db));
            if (lock.othersCanRead) {
                // A transaction left open would hold its lock and keep this reader out.
                EXPECT_EQ(c.oldView, runSqlite(dir.dbFile(), c.view).text);
            }
            // The lock has to go before the checks below, since the client they start could not
            // read the file under the exclusive lock.
            ASSERT_TRUE(holder.release());

            EXPECT_EQ("ok\n", integrityCheck(dir.dbFile()));
            EXPECT_EQ(c.oldView, runSqlite(dir.dbFile(), c.view).text);
            // The same connection is used again, so this also shows that the refused store left no
            // transaction open on it.
            EXPECT_EQ(0u, c.store(db));
            EXPECT_EQ(c.newView, runSqlite(dir.dbFile(), c.view).text);
        }
    }
}

TEST(PresetFaults, ReadsRefusedByALockReportFailureAndStoreNothing)
{
    presettest::PresetDirectory dir;
    CDabPresetPersistency db;
    ASSERT_EQ(0u, db.connectDB());
    seed(db);
    // The dump covers the whole database, so a change to a table or driver that the test does not
    // name would show as well.
    std::string const before = runSqlite(dir.dbFile(), ".dump").text;

    presettest::SqliteLockHolder holder(dir.dbFile(), "BEGIN EXCLUSIVE;");
    ASSERT_TRUE(holder.holding());
    // Filled with set 7 beforehand, so that leftovers can be recognised: an untouched slot would
    // still have freq 174935, while a failed read must leave 0.
    TVQVector<PresetInfo> presets = presetSet(7);
    EXPECT_EQ(1u, db.retrievePresetList(0, presets));
    EXPECT_EQ(0u, presets.get(3)->freq);
    TVQVector<PresetInfo> empty = presetSet(7);
    EXPECT_EQ(1u, db.retrievePresetList(4, empty)) << "no rows read is not the same as no rows";
    // 42 is stored nowhere by seed(), which left 3 for driver 0, so the check below shows that a
    // failed read does not write to its output.
    unsigned char id = 42;
    EXPECT_EQ(1u, db.retrieveCurrentPresetID(0, id));
    EXPECT_EQ(42, id);
    EXPECT_EQ(1u, db.copyPresetList(1, 0));
    ASSERT_TRUE(holder.release());

    EXPECT_EQ(before, runSqlite(dir.dbFile(), ".dump").text);
    EXPECT_EQ(0u, db.retrievePresetList(0, presets));
    EXPECT_STREQ("Set 1 slot 3", presets.get(3)->name.c_str());
    EXPECT_EQ(174929u, presets.get(3)->freq);
}

// A call that has to read the database. The lambda also checks the call's output arguments, which
// the loop over the cases cannot see.
struct ReadFault {
    char const* name;
    std::function<unsigned int(CDabPresetPersistency&)> read;
};

TEST(PresetFaults, AReadErrorIsAFailureAndNeverOverwritesStoredPresets)
{
    // Has to run before the connection is opened: SQLite chooses the VFS at open, and a connection
    // opened earlier would bypass the injected faults.
    FaultVfs::install();
    presettest::PresetDirectory dir;
    CDabPresetPersistency db;
    ASSERT_EQ(0u, db.connectDB());
    seed(db);
    std::string const before = runSqlite(dir.dbFile(), ".dump").text;

    ReadFault const cases[] = {
        {"retrievePresetList",
         [](CDabPresetPersistency& d) {
             TVQVector<PresetInfo> presets = presetSet(7);
             unsigned int const rc = d.retrievePresetList(0, presets);
             EXPECT_EQ(0u, presets.get(0)->freq);
             return rc;
         }},
        {"copyPresetList", [](CDabPresetPersistency& d) { return d.copyPresetList(1, 0); }},
        {"retrieveCurrentPresetID",
         [](CDabPresetPersistency& d) {
             unsigned char id = 42;
             unsigned int const rc = d.retrieveCurrentPresetID(0, id);
             EXPECT_EQ(42, id);
             return rc;
         }},
    };
    for (ReadFault const& c : cases) {
        SCOPED_TRACE(c.name);
        // One failed read only: whatever the call does after it works again.
        FaultVfs::arm(presettest::eFaultRead, 1, false);
        EXPECT_EQ(1u, c.read(db));
        // Ties the failure to the injected fault; without it, a call that failed for some other
        // reason would pass too.
        EXPECT_TRUE(FaultVfs::fired());
        FaultVfs::disarm();
        EXPECT_EQ(before, runSqlite(dir.dbFile(), ".dump").text);
    }
    TVQVector<PresetInfo> presets = presetSet(7);
    EXPECT_EQ(0u, db.retrievePresetList(0, presets));
    EXPECT_STREQ("Set 1 slot 11", presets.get(11)->name.c_str());
}

// ops is a mask of operation kinds that share one countdown. With persistent set, the n-th
// matching call and all later ones fail, so the store's own attempt to roll back meets the fault
// as well.
struct IoFault {
    char const* name;
    unsigned int ops;
    bool persistent;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(IoFault const& fault, std::ostream* os)
{
    *os << fault.name;
}

// One test per fault kind, so that they run side by side.
class PresetIoFaults : public ::testing::TestWithParam<IoFault> {};

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
IoFault const kIoFaults[] = {
    {"Write", presettest::eFaultWrite, false},
    {"Sync", presettest::eFaultSync, false},
    {"JournalDelete", presettest::eFaultDelete, false},
    {"EveryWriteFromThenOn",
     presettest::eFaultWrite | presettest::eFaultSync | presettest::eFaultDelete | presettest::eFaultTruncate, true},
};

// Walks the fault through a store one operation at a time. A store with three syncs, for example,
// has the first, second and third fail in turn; at n = 4 nothing fires, and the loop ends.
TEST_P(PresetIoFaults, AFaultAtAnyStepOfAStoreLeavesTheOldOrTheNewPresets)
{
    FaultVfs::install();
    IoFault const& fault = GetParam();
    {
        for (StoreCase const& c : storeCases()) {
            presettest::PresetDirectory dir;
            CDabPresetPersistency db;
            ASSERT_EQ(0u, db.connectDB());
            seed(db);
            bool completed = false;
            int iterations = 0;
            // Fail the first, second, ... operation of the kind until the store no longer
            // reaches the n-th one.
            for (int n = 1; n <= 100 && !completed; ++n) {
                SCOPED_TRACE(std::string(fault.name) + " fault " + std::to_string(n) + ", " + c.name);
                // The round before ended with a successful store, so the old state has to be
                // written again before the next fault is armed.
                ASSERT_EQ(0u, db.savePresetList(0, presetSet(1)));
                ASSERT_EQ(0u, db.saveCurrentPresetID(0, 3));

                FaultVfs::arm(fault.ops, n, fault.persistent);
                unsigned int const rc = c.store(db);
                bool const fired = FaultVfs::fired();
                // Must precede the repeated store below, which a persistent fault would make fail
                // too.
                FaultVfs::disarm();
                completed = !fired;
                ++iterations;

                // Checked by a connection of its own, which also rolls back a journal left behind.
                std::string const check = querySqlite(dir.dbFile(), std::string("PRAGMA integrity_check;") + c.view);
                // A store that reports failure may still be found complete, so both views are
                // accepted here; a mix of them is not. A return of 0 narrows this to the new view.
                EXPECT_TRUE(check == "ok\n" + c.oldView || check == "ok\n" + c.newView) << check;
                if (rc == 0) {
                    EXPECT_EQ("ok\n" + c.newView, check) << "reported as stored";
                }
                if (!fired) {
                    EXPECT_EQ(0u, rc);
                }
                // The connection is left outside any transaction: the next store works.
                EXPECT_EQ(0u, c.store(db));
                EXPECT_EQ(c.newView, querySqlite(dir.dbFile(), c.view));
            }
            // Fails when the store still met a fault at n = 100, meaning that later steps were not
            // tried.
            EXPECT_TRUE(completed) << fault.name << ", " << c.name;
            // One iteration would mean that not even n = 1 fired, so the store would have passed
            // without being tested against this kind of fault.
            EXPECT_GT(iterations, 1) << "the store met no fault at all";
            EXPECT_EQ("ok\n" + c.newView,
                      runSqlite(dir.dbFile(), std::string("PRAGMA integrity_check;") + c.view).text);
        }
    }
}

// The name generator gives each kind a readable suffix, such as Sync, by which it can be selected
// in a test filter.
INSTANTIATE_TEST_SUITE_P(Kinds, PresetIoFaults, ::testing::ValuesIn(kIoFaults),
                         [](::testing::TestParamInfo<IoFault> const& info) { return std::string(info.param.name); });

} // namespace
