// Owners of the SQLite handles of the preset database: a prepared statement that is always
// finalized, and a transaction that is always closed, committed or rolled back.
// Used by CDabPresetPersistency on its caller's thread; no state of their own beyond the handle.
#pragma once

#include <sqlite3.h>

#include <memory>

struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Null when the text cannot be prepared; SQLite's result lands in *rc when asked for.
inline SqliteStatement sqlitePrepare(sqlite3* db, char const* sql, int* rc = nullptr)
{
    sqlite3_stmt* stmt = nullptr;
    int const result = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != nullptr) {
        *rc = result;
    }
    if (result != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return SqliteStatement();
    }
    return SqliteStatement(stmt);
}

// One explicit transaction. A transaction that is neither committed nor rolled back by its
// owner is rolled back when it goes, so no path leaves the connection inside a transaction;
// otherwise every later "BEGIN TRANSACTION" would fail.
class SqliteTransaction {
public:
    explicit SqliteTransaction(sqlite3* db) : mDb(db) {}
    ~SqliteTransaction() { rollback(); }
    SqliteTransaction(SqliteTransaction const&) = delete;
    SqliteTransaction& operator=(SqliteTransaction const&) = delete;

    [[nodiscard]] bool begin()
    {
        mOpen = sqlite3_exec(mDb, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
        return mOpen;
    }

    // A commit that fails (a busy reader, an I/O error) leaves the transaction open in SQLite;
    // it is rolled back here so that the next store starts clean.
    [[nodiscard]] bool commit()
    {
        if (!mOpen) {
            return false;
        }
        if (sqlite3_exec(mDb, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK) {
            mOpen = false;
            return true;
        }
        rollback();
        return false;
    }

    void rollback()
    {
        if (!mOpen) {
            return;
        }
        mOpen = false;
        // After some errors SQLite has already rolled back by itself; then there is nothing left.
        if (sqlite3_get_autocommit(mDb) == 0) {
            sqlite3_exec(mDb, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        }
    }

private:
    sqlite3* mDb;
    bool mOpen = false;
};
