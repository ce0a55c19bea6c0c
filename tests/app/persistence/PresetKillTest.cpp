// A process killed with SIGKILL in the middle of preset stores: the file stays sound and each
// store is found whole or not at all, whichever moment the kill hits.

#include "PresetTestSupport.h"

#include "app/persistence/CDabPresetPersistency.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

using presettest::expectedRows;
using presettest::presetSet;
using presettest::runSqlite;

namespace {

// The generation that a driver's twelve rows hold, or -1 when they are not one whole set.
long wholeSetOf(std::string const& file, unsigned int driverID)
{
    std::string const rows =
        runSqlite(file, "SELECT ID, Value FROM PresetsTable WHERE ID >= " + std::to_string(driverID << 16) +
                            " AND ID < " + std::to_string((driverID + 1) << 16) + " ORDER BY ID;")
            .text;
    std::size_t const at = rows.find("\"name\":\"Set ");
    if (at == std::string::npos) {
        return -1;
    }
    unsigned long const mark = std::strtoul(rows.c_str() + at + 12, nullptr, 10);
    return rows == expectedRows(driverID, static_cast<unsigned int>(mark)) ? static_cast<long>(mark) : -1;
}

// Busy for the given time: moves the kill within a store without waiting for anything.
void spin(std::chrono::microseconds span)
{
    auto const until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(PresetKill, AStoringProcessKilledAtAnyMomentLeavesWholeOldOrNewSets)
{
    presettest::PresetDirectory dir;
    {
        CDabPresetPersistency db;
        ASSERT_EQ(0u, db.connectDB());
        ASSERT_EQ(0u, db.savePresetList(1, presetSet(0)));
        ASSERT_EQ(0u, db.copyPresetList(1, 2));
    }
    long stored = 0;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unsigned int const first = static_cast<unsigned int>(round + 1) * 1000u;
        testsupport::ChildProcess child([first](testsupport::ChildProcess::Link& link) {
            // Each store of the loop: a list, its copy to another driver, the current preset.
            CDabPresetPersistency db;
            if (db.connectDB() != 0) {
                return 2;
            }
            for (unsigned int mark = first;; ++mark) {
                if (db.savePresetList(1, presetSet(mark)) != 0 || db.copyPresetList(1, 2) != 0 ||
                    db.saveCurrentPresetID(1, mark & 0xFFu) != 0) {
                    return 3;
                }
                link.put(static_cast<long>(mark));
            }
        });
        int const acknowledged = 1 + round % 4;
        for (int i = 0; i < acknowledged; ++i) {
            ASSERT_TRUE(child.link().get(stored)) << "the child stopped storing";
        }
        spin(std::chrono::microseconds((round * 389) % 2000));
        child.kill();
        ASSERT_EQ(128 + SIGKILL, child.wait());
        // The child went on storing while we spun: the last store it reported
        // before the kill is the last mark left in the pipe.
        for (long later = 0; child.link().get(later, 0);) {
            stored = later;
        }

        ASSERT_EQ("ok\n", runSqlite(dir.dbFile(), "PRAGMA integrity_check;").text);
        long const mark1 = wholeSetOf(dir.dbFile(), 1);
        long const mark2 = wholeSetOf(dir.dbFile(), 2);
        // The kill falls into the store after the last acknowledged one, or after it.
        EXPECT_TRUE(mark1 == stored || mark1 == stored + 1) << mark1 << " after " << stored;
        EXPECT_TRUE(mark2 == stored || mark2 == mark1) << mark2 << " after " << stored;
        std::string const current =
            runSqlite(dir.dbFile(), "SELECT CurrentPresetID FROM CurrentPresetIDTable WHERE DriverID = 1;").text;
        long const id = std::strtol(current.c_str(), nullptr, 10);
        EXPECT_TRUE(id == (mark1 & 0xFF) || id == ((mark1 - 1) & 0xFF)) << current;
    }
}

} // namespace
