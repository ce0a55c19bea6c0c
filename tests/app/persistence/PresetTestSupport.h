// Fixtures of the preset database tests: a private working directory, the sqlite3 command-line
// client as an outside reader and lock holder, and a VFS shim that fails chosen file operations.
#pragma once

#include "app/persistence/CDabPresetPersistency.h"

#include <sys/types.h>

#include <string>

namespace presettest {

// A fresh directory with "usr/var/qdb" below it, the working directory while the object lives.
class PresetDirectory {
public:
    PresetDirectory();
    ~PresetDirectory();
    PresetDirectory(PresetDirectory const&) = delete;
    PresetDirectory& operator=(PresetDirectory const&) = delete;

    // Absolute path of the database file.
    std::string const& dbFile() const { return mDbFile; }

private:
    std::string mOldCwd;
    std::string mPath;
    std::string mDbFile;
};

struct SqliteOutput {
    int status = -1;
    std::string text; // standard output and standard error together
};

// Runs `sqlite3 -batch FILE SQL` and waits for it (at most 20 s, then it is killed).
SqliteOutput runSqlite(std::string const& file, std::string const& sql);

// The same text as runSqlite's for queries, read in this process through a connection of its own
// on SQLite's real file system (never the fault shim): quick enough for a check per step.
std::string querySqlite(std::string const& file, std::string const& sql);

// The preset rows as the client prints them: "ID|Value" lines in key order.
std::string presetRows(std::string const& file);
// "ok\n" for a sound file.
std::string integrityCheck(std::string const& file);

// A sqlite3 client process that keeps a lock on the file until release() or its end.
class SqliteLockHolder {
public:
    // Runs the statements, then waits (bounded) until the client has run them.
    SqliteLockHolder(std::string const& file, std::string const& statements);
    ~SqliteLockHolder();
    SqliteLockHolder(SqliteLockHolder const&) = delete;
    SqliteLockHolder& operator=(SqliteLockHolder const&) = delete;

    bool holding() const { return mHolding; }
    // Commits the client's transaction and waits for it to quit; true when it ended cleanly.
    bool release();

private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
    bool mHolding = false;
};

// Operations of the file-system shim that a fault can hit.
enum FaultOp : unsigned int {
    eFaultRead = 1u << 0,
    eFaultWrite = 1u << 1,
    eFaultSync = 1u << 2,
    eFaultTruncate = 1u << 3,
    eFaultDelete = 1u << 4,
};

// A VFS registered as the process's default that forwards to the real one and, while armed,
// fails the n-th call among the chosen operations (and every later one when persistent).
class FaultVfs {
public:
    static void install();
    static void arm(unsigned int ops, int n, bool persistent);
    static void disarm();
    // Whether a fault was injected since the last arm().
    static bool fired();
};

// Twelve presets of one generation: every field carries the mark, so that rows of two
// generations can never look alike.
TVQVector<CDabPresetPersistency::PresetInfo> presetSet(unsigned int mark, int slots = 12);
// The Value text that a preset of presetSet(mark) is stored as.
std::string presetJSON(unsigned int mark, int slot);
// The client's rows of one driver when all its 12 slots hold generation mark.
std::string expectedRows(unsigned int driverID, unsigned int mark);

} // namespace presettest
