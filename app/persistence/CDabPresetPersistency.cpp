/*
 * Keeps the presets and the current preset of each tuner driver in an SQLite database, a preset
 * being one row whose value is a JSON text. connectDB opens the file and makes its two tables
 * where they are missing; the load and save methods then share that one handle and prepare their
 * own statement in each call. Presets pass through toJSON on the way in and fromJSON on the way
 * out, and a row key joins driver and slot so that one range query finds a driver's list. Methods
 * that return a number give 0 for success and 1 for failure.
 */
#include "app/persistence/CDabPresetPersistency.h"

#include "app/json/JSONTKPTunerTypes.h"
#include "app/persistence/SqliteHandles.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// The scope object's name is pasted together from the method name, so a method that uses
// PRESET_TRACE_SCOPE needs a definition with exactly the same word below, or it does not compile.
#define PRESET_TRACE_SCOPE_DEF(function)                                                     \
    static CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CDabPresetPersistency_##function( \
        "radiomux_CDabPresetPersistency", #function)
#define PRESET_TRACE_SCOPE(function) \
    CVQTraceScope traceScope(gsTraceServerScopeDef_radiomux_CDabPresetPersistency_##function)

PRESET_TRACE_SCOPE_DEF(connectDB);
PRESET_TRACE_SCOPE_DEF(disconnectDB);
PRESET_TRACE_SCOPE_DEF(retrievePresetList);
PRESET_TRACE_SCOPE_DEF(savePresetList);
PRESET_TRACE_SCOPE_DEF(copyPresetList);
PRESET_TRACE_SCOPE_DEF(savePreset);
PRESET_TRACE_SCOPE_DEF(fromJSON);
PRESET_TRACE_SCOPE_DEF(retrieveCurrentPresetID);
PRESET_TRACE_SCOPE_DEF(saveCurrentPresetID);

namespace {

// Every statement is a constant text; values only ever reach SQLite as bound parameters.
constexpr char const* kSelectTableNames = "SELECT name FROM sqlite_master WHERE type='table'";
// The primary key is what makes the "INSERT or REPLACE" statements overwrite a slot instead of
// adding a second row for it.
constexpr char const* kCreatePresetTable =
    "CREATE TABLE " DAB_PERSISTENCY_PRESET_TABLE " (" COLUMN_NAME_ID " int NOT NULL, " COLUMN_NAME_VALUE
    " text, PRIMARY KEY(" COLUMN_NAME_ID "));";
constexpr char const* kCreateCurrentPresetIDTable =
    "CREATE TABLE " DAB_PRESISTENCY_CURRENTPRESETID_TABLE " (" DRIVER_ID " int NOT NULL, " CURRENTPRESETID
    " int ,PRIMARY KEY(" DRIVER_ID "));";
constexpr char const* kInsertPreset = "INSERT or REPLACE INTO " DAB_PERSISTENCY_PRESET_TABLE " (" COLUMN_NAME_ID
                                      ", " COLUMN_NAME_VALUE ") VALUES (?, ?);";
constexpr char const* kInsertPresetList =
    "INSERT or REPLACE INTO " DAB_PERSISTENCY_PRESET_TABLE " (" COLUMN_NAME_ID ", " COLUMN_NAME_VALUE ") VALUES (?, ?)";
// The lower bound belongs to the range and the upper one does not. SELECT * gives the columns in
// the order of the CREATE text, so readers take the key from column 0 and the value from column 1;
// a column added in front would shift both.
constexpr char const* kSelectPresetRange = "SELECT * FROM " DAB_PERSISTENCY_PRESET_TABLE " WHERE ID >= ? and ID < ?";
constexpr char const* kInsertCurrentPresetID =
    "INSERT or REPLACE INTO " DAB_PRESISTENCY_CURRENTPRESETID_TABLE " (" DRIVER_ID "," CURRENTPRESETID ") VALUES (?,?)";
// Column 1 of the result is the preset id, by the column order of the CREATE text. The column name
// is spelled out here, so it has to stay in step with DRIVER_ID.
constexpr char const* kSelectCurrentPresetID =
    "SELECT * FROM " DAB_PRESISTENCY_CURRENTPRESETID_TABLE " WHERE DriverID = ?";

// Keys are computed in 32 bits, as stored by every earlier version of the file, and bound as
// 64-bit values so that a high driver id never turns into a negative key.
sqlite3_int64 rowKey(unsigned int driverID, unsigned int slot)
{
    // The driver fills the upper 16 bits and the slot the lower 16: driver 3, slot 5 gives
    // 0x30005, which is 196613. Only the low 16 bits of either number count, since the shift drops
    // the rest of the driver id and the mask the rest of the slot. Driver 0x8001, slot 0 gives
    // 0x80010000, still positive once widened.
    return static_cast<sqlite3_int64>((driverID << 16) | (slot & 0xFFFFu));
}

// The preset object's keys, in writing order.
constexpr char const* kKeyFreq = "freq";
// These texts are part of the stored format: fromJSON refuses a key it does not know, so a renamed
// key makes rows already stored unreadable from that key on.
constexpr char const* kKeyEid = "eid";
constexpr char const* kKeySid = "sid";
constexpr char const* kKeyName = "name";
constexpr char const* kKeyGsname = "gsname";
constexpr char const* kKeyGdname = "gdname";

// A database that cannot be used keeps no preset; the user would not know otherwise.
void reportUnusable(char const* path, int rc, char const* message)
{
    std::printf("radiomux: the preset database %s cannot be opened (%d: %s), presets are not kept\n", path, rc,
                message);
    // Standard output may be buffered when it is not a terminal; the flush brings the line out at
    // once.
    std::fflush(stdout);
    VQSyslog::logMsg(0, VQSyslog::Error, "radiomux: preset database %s cannot be opened (%d: %s)", path, rc, message);
}

// The token's text is a begin/end range and need not end in a zero, so the lengths are compared
// first. That also keeps memcmp inside both texts, and "name" from matching a longer key that
// merely starts with it.
bool keyIs(JSONToken const& token, char const* key)
{
    std::size_t const n = static_cast<std::size_t>(token.end - token.begin);
    return std::strlen(key) == n && std::memcmp(token.begin, key, n) == 0;
}

// Marks the stream as failed at its present position. An error already marked stays, so the
// position tells of the first failure; fromJSON's loop ends on the mark.
void fail(CJSONIStream& stream)
{
    if (stream.mErrorPos == nullptr) {
        stream.mErrorPos = stream.mPos;
    }
}

// The tuner string writer, as every stored station text is written.
void writeText(CJSONOStream& stream, CVQString const& text)
{
    TKPTunerTypes::toJSON(stream, text);
}

} // namespace

void CDabPresetPersistency::SDatabaseCloser::operator()(sqlite3* db) const
{
    // close_v2 also succeeds while a statement is still alive; ours are all finalized first.
    sqlite3_close_v2(db);
}

CDabPresetPersistency::CDabPresetPersistency() = default;

// A database still open is closed with the member that holds it, so disconnectDB need not be
// called first.
CDabPresetPersistency::~CDabPresetPersistency() = default;

// Opens the database, closing one that is already open, and makes sure both tables exist. When the
// open itself fails no handle is kept and the other methods see no database. When only a table
// cannot be had the result is 1 as well, but the handle stays, so later calls still reach SQLite.
unsigned int CDabPresetPersistency::connectDB()
{
    PRESET_TRACE_SCOPE(connectDB);
    if (mDatabase) {
        traceScope.sendFormattedMessage("connectDB: close the old DB");
        mDatabase.reset();
    }
    sqlite3* db = nullptr;
    // Never through a link: the presets are written where the name says. A FIFO
    // or device at the name fails SQLite's first read of it instead of waiting.
    int const rc =
        sqlite3_open_v2(sDatabasePath, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite hands out a handle even on most failures; it carries the message and must be closed.
    std::unique_ptr<sqlite3, SDatabaseCloser> opened(db);
    if (rc != SQLITE_OK) {
        // Without a handle, as when SQLite has no memory for one, there is no connection to ask,
        // so the general text for the code is taken. The message may belong to the handle, so it
        // is used before "opened" closes it on return.
        char const* const message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        traceScope.sendFormattedMessage("connectDB: failed in connection (%d): %s", rc, message);
        reportUnusable(sDatabasePath, rc, message);
        return 1;
    }
    // Ownership passes only after a successful open, so mDatabase never holds a handle whose open
    // failed.
    mDatabase = std::move(opened);
    traceScope.sendFormattedMessage("connectDB: connection is successful");
    // From here on failing steps give the detailed codes that the traces print. SQLITE_OK,
    // SQLITE_ROW and SQLITE_DONE are the same either way, so the comparisons below hold.
    sqlite3_extended_result_codes(mDatabase.get(), 1);

    bool presets = doesTableExist(DAB_PERSISTENCY_PRESET_TABLE);
    if (!presets) {
        presets = createTable(DAB_PERSISTENCY_PRESET_TABLE);
    }
    // Looked for even when the preset table could not be made, so one failure does not keep the
    // other table from being created.
    bool current = doesTableExist(DAB_PRESISTENCY_CURRENTPRESETID_TABLE);
    if (!current) {
        current = createTable(DAB_PRESISTENCY_CURRENTPRESETID_TABLE);
    }
    if (!presets || !current) {
        // SQLite opens lazily: a file it cannot use shows only at the first statement.
        reportUnusable(sDatabasePath, sqlite3_extended_errcode(mDatabase.get()), sqlite3_errmsg(mDatabase.get()));
        return 1;
    }
    return 0;
}

// Can be called repeatedly, or without a connection, and gives 0 in each case. Afterwards
// connectDB has to succeed in opening the file before anything can be loaded or saved.
unsigned int CDabPresetPersistency::disconnectDB()
{
    PRESET_TRACE_SCOPE(disconnectDB);
    if (mDatabase) {
        traceScope.sendFormattedMessage("disconnectDB: close the DB");
        mDatabase.reset();
    }
    return 0;
}

// Walks the table names in the schema and compares each exactly, upper and lower case included.
// False means "not found", but also "no database" or "query failed"; connectDB answers each of
// these by trying to create the table.
bool CDabPresetPersistency::doesTableExist(char const* name)
{
    if (!mDatabase || name == nullptr) {
        return false;
    }
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kSelectTableNames);
    if (!stmt) {
        return false;
    }
    // A failed step ends the walk like the last row: the table is then not known to exist, and
    // the CREATE that follows fails on its own if it does.
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        unsigned char const* text = sqlite3_column_text(stmt.get(), 0);
        if (text != nullptr && std::strcmp(reinterpret_cast<char const*>(text), name) == 0) {
            return true;
        }
    }
    return false;
}

// The name only chooses between two fixed statements and never becomes part of the SQL; another
// name is refused. The CREATE has no "IF NOT EXISTS", so it fails on a table that is already
// there.
bool CDabPresetPersistency::createTable(char const* name)
{
    if (!mDatabase || name == nullptr) {
        return false;
    }
    char const* sql = nullptr;
    if (std::strcmp(name, DAB_PERSISTENCY_PRESET_TABLE) == 0) {
        sql = kCreatePresetTable;
    } else if (std::strcmp(name, DAB_PRESISTENCY_CURRENTPRESETID_TABLE) == 0) {
        sql = kCreateCurrentPresetIDTable;
    } else {
        return false;
    }
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), sql);
    return stmt && sqlite3_step(stmt.get()) == SQLITE_DONE;
}

// Stores one preset in its slot, replacing what was there. No transaction is opened here: SQLite
// commits a single statement by itself when none is open.
unsigned int CDabPresetPersistency::savePreset(unsigned int driverID, unsigned int index, PresetInfo const& preset)
{
    PRESET_TRACE_SCOPE(savePreset);
    traceScope.sendFormattedMessage("CDabPresetPersistency::savePreset is called, driverID=%d, index=%d",
                                    static_cast<int>(driverID), static_cast<int>(index));
    if (!mDatabase) {
        traceScope.sendFormattedWarning("CDabPresetPersistency::savePreset: database handle is not available");
        return 1;
    }
    // The text outlives the statement, which holds it without a copy.
    CJSONOStream json;
    toJSON(json, preset);
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kInsertPreset);
    if (!stmt) {
        traceScope.sendFormattedWarning("CDabPresetPersistency::savePreset: statement prepare is not available");
        return 1;
    }
    // The length -1 lets SQLite read up to the closing zero, and SQLITE_STATIC makes it keep the
    // pointer only. The null check matters because binding a null pointer succeeds as SQL NULL,
    // which would replace the stored preset with an empty value.
    if (json.mBegin == nullptr || sqlite3_bind_int64(stmt.get(), 1, rowKey(driverID, index)) != SQLITE_OK ||
        sqlite3_bind_text(stmt.get(), 2, json.mBegin, -1, SQLITE_STATIC) != SQLITE_OK) {
        return 1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        return 1;
    }
    traceScope.sendFormattedMessage("CDabPresetPersistency::savePreset: succeed!");
    return 0;
}

// Stores the whole list in one transaction, the position in the list being the slot: three presets
// of driver 1 go to keys 65536 to 65538. Rows of higher slots are not deleted, so a shorter list
// leaves the end of a longer one in the table. An empty list is a success even without a database.
unsigned int CDabPresetPersistency::savePresetList(unsigned int driverID, TVQVector<PresetInfo> const& presets)
{
    PRESET_TRACE_SCOPE(savePresetList);
    if (presets.getSize() == 0) {
        return 0;
    }
    if (!mDatabase) {
        return 1;
    }
    // Prepared before the transaction begins, so a failure here leaves none to undo. The one
    // statement then serves each preset of the loop.
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kInsertPresetList);
    if (!stmt) {
        return 1;
    }
    SqliteTransaction transaction(mDatabase.get());
    if (!transaction.begin()) {
        return 1;
    }
    for (int i = 0; i < presets.getSize(); ++i) {
        CJSONOStream json;
        toJSON(json, *presets.get(i));
        bool const stored =
            json.mBegin != nullptr &&
            sqlite3_bind_int64(stmt.get(), 1, rowKey(driverID, static_cast<unsigned int>(i))) == SQLITE_OK &&
            sqlite3_bind_text(stmt.get(), 2, json.mBegin, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(stmt.get()) == SQLITE_DONE;
        // The text is bound without a copy: the statement lets go of it before it goes out of scope.
        sqlite3_reset(stmt.get());
        // Reset alone keeps the bindings, and with them the pointer to this round's JSON text.
        // Both calls also run after a failed step, so the statement is no longer active when the
        // rollback comes.
        sqlite3_clear_bindings(stmt.get());
        if (!stored) {
            traceScope.sendFormattedWarning("savePresetList: can't save preset %d. Saving PresetList failed", i);
            transaction.rollback();
            return 1;
        }
    }
    return transaction.commit() ? 0 : 1;
}

// Fills the caller's list, whose size on entry sets how many slots are wanted; it is never
// resized. Slots without a row hold a default preset, and rows beyond the size are ignored. A
// driver without rows gets the defaults written to the database.
unsigned int CDabPresetPersistency::retrievePresetList(unsigned int driverID, TVQVector<PresetInfo>& presets)
{
    PRESET_TRACE_SCOPE(retrievePresetList);
    int const slots = presets.getSize();
    // Done before the first check that can fail, so on every failure the caller finds defaults and
    // not what the list held before.
    for (int i = 0; i < slots; ++i) {
        *presets.get(i) = PresetInfo();
    }
    if (!mDatabase) {
        traceScope.sendFormattedWarning("retrievePresetList: preset persistency database is not available.");
        return 1;
    }
    int rc = SQLITE_OK;
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kSelectPresetRange, &rc);
    if (!stmt) {
        traceScope.sendFormattedWarning("retrievePresetList: failed in sqlite3_prepare_v2, rc=%d.", rc);
        return 1;
    }
    sqlite3_int64 const min = rowKey(driverID, 0);
    // For driver 2 the keys run from 0x20000 up to, but not including, 0x2FFFF, so rows of drivers
    // 1 and 3 stay out.
    sqlite3_int64 const max = rowKey(driverID, 0xFFFF);
    sqlite3_bind_int64(stmt.get(), 1, min);
    sqlite3_bind_int64(stmt.get(), 2, max);
    traceScope.sendFormattedMessage("retrievePresetList: min=%08x, max=%08x", static_cast<unsigned int>(min),
                                    static_cast<unsigned int>(max));

    // Rows are gathered here first and reach the caller's list only once the query has run to its
    // end, so a read that breaks off never leaves a half-filled list.
    std::map<sqlite3_int64, PresetInfo> rows;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        PresetInfo preset;
        char const* value = reinterpret_cast<char const*>(sqlite3_column_text(stmt.get(), 1));
        // A row with a NULL value still counts as a row, with a default preset; it therefore keeps
        // the list from being taken as empty and overwritten below. A text that fails to parse
        // counts too, with the fields read before the error.
        if (value != nullptr) {
            CJSONIStream in(value);
            fromJSON(in, preset);
        }
        rows[sqlite3_column_int64(stmt.get(), 0)] = preset;
    }
    if (rc != SQLITE_DONE) {
        // A read that broke off is no proof that the driver has no rows: writing the defaults
        // now would overwrite the stored presets.
        traceScope.sendFormattedWarning("retrievePresetList: failed in sqlite3_step, rc=%d.", rc);
        return 1;
    }
    // Ends the SELECT before savePresetList opens a transaction on the same connection.
    stmt.reset();
    if (rows.empty()) {
        // The result is left aside on purpose: the caller already has a valid list of defaults,
        // and when nothing was stored the next call finds no rows and tries again.
        static_cast<void>(savePresetList(driverID, presets));
        return 0;
    }
    for (auto const& row : rows) {
        // Takes the slot back out of the key: 0x20005 gives 5. The mask keeps it from being
        // negative, so only the upper bound needs a check.
        int const slot = static_cast<int>(row.first & 0xFFFF);
        if (slot < slots) {
            *presets.get(slot) = row.second;
        }
    }
    return 0;
}

// Copies one driver's rows to another, slot for slot, as stored text without parsing it. Slots the
// source lacks keep what the destination had. The same driver on both sides is a success with
// nothing done, while a source without rows is a failure.
unsigned int CDabPresetPersistency::copyPresetList(unsigned int srcDriverID, unsigned int destDriverID)
{
    PRESET_TRACE_SCOPE(copyPresetList);
    traceScope.sendFormattedMessage("copyPresetList: srcDriverID=%d, destDriverID=%d", static_cast<int>(srcDriverID),
                                    static_cast<int>(destDriverID));
    if (!mDatabase) {
        traceScope.sendFormattedWarning("copyPresetList: database handle is not available");
        return 1;
    }
    if (srcDriverID == destDriverID) {
        return 0;
    }
    // Owned copies, because the pointer SQLite gives for a column is valid only until the next
    // step. The strings stay unchanged until the end of the method, so the insert below can bind
    // them without another copy.
    std::map<sqlite3_int64, std::string> rows;
    {
        SqliteStatement query = sqlitePrepare(mDatabase.get(), kSelectPresetRange);
        // A query that could not be prepared has no branch of its own: the map stays empty and the
        // check after this block returns 1. The block also ends the SELECT before the transaction
        // starts.
        if (query) {
            sqlite3_bind_int64(query.get(), 1, rowKey(srcDriverID, 0));
            sqlite3_bind_int64(query.get(), 2, rowKey(srcDriverID, 0xFFFF));
            int rc;
            while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
                char const* value = reinterpret_cast<char const*>(sqlite3_column_text(query.get(), 1));
                // A std::string cannot be built from a null pointer, so a NULL value becomes an
                // empty text.
                rows[sqlite3_column_int64(query.get(), 0)] = value != nullptr ? value : "";
            }
            if (rc != SQLITE_DONE) {
                // Copying part of a list would mix two drivers' presets in the destination.
                traceScope.sendFormattedWarning("copyPresetList: failed in sqlite3_step, rc=%d.", rc);
                return 1;
            }
        }
    }
    traceScope.sendFormattedMessage("copyPresetList: source presets list size= %d", static_cast<int>(rows.size()));
    if (rows.empty()) {
        return 1;
    }
    SqliteStatement insert = sqlitePrepare(mDatabase.get(), kInsertPresetList);
    if (!insert) {
        traceScope.sendFormattedWarning("copyPresetList: sqlite3_prepare_v2 failed");
        return 1;
    }
    SqliteTransaction transaction(mDatabase.get());
    if (!transaction.begin()) {
        traceScope.sendFormattedWarning("copyPresetList: sqlite3_exec for BEGIN TRANSACTION failed");
        return 1;
    }
    // Counts rows for the warning only. It differs from the slot as soon as the source has a gap.
    int position = 0;
    for (auto const& row : rows) {
        // The slot is kept and only the driver part changes: key 0x10004 of driver 1 becomes
        // 0x20004 for driver 2.
        unsigned int const slot = static_cast<unsigned int>(row.first) & 0xFFFFu;
        bool const stored = sqlite3_bind_int64(insert.get(), 1, rowKey(destDriverID, slot)) == SQLITE_OK &&
                            sqlite3_bind_text(insert.get(), 2, row.second.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
                            sqlite3_step(insert.get()) == SQLITE_DONE;
        // Frees the statement for the next row and, after a failure, before the rollback.
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
        if (!stored) {
            traceScope.sendFormattedWarning("copyPresetList: can't save preset %d. Saving PresetList failed", position);
            transaction.rollback();
            return 1;
        }
        ++position;
    }
    if (!transaction.commit()) {
        traceScope.sendFormattedWarning("copyPresetList: sqlite3_exec for END TRANSACTION failed");
        return 1;
    }
    traceScope.sendFormattedMessage("copyPresetList: commit the transaction");
    return 0;
}

// Keeps one row per driver, replaced at each save. The key here is the plain driver id, not the
// joined key of the preset table, so driver 2 is row 2.
unsigned int CDabPresetPersistency::saveCurrentPresetID(unsigned int driverID, unsigned int presetID)
{
    PRESET_TRACE_SCOPE(saveCurrentPresetID);
    if (!mDatabase) {
        traceScope.sendFormattedWarning("saveCurrentPresetID: database handle is not available");
        return 1;
    }
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kInsertCurrentPresetID);
    if (!stmt) {
        return 1;
    }
    SqliteTransaction transaction(mDatabase.get());
    if (!transaction.begin()) {
        return 1;
    }
    bool const stored = sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(driverID)) == SQLITE_OK &&
                        sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(presetID)) == SQLITE_OK &&
                        sqlite3_step(stmt.get()) == SQLITE_DONE;
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    if (!stored) {
        traceScope.sendFormattedWarning("saveCurrentPresetID: can't save preset %d. Saving PresetList failed",
                                        static_cast<int>(presetID));
        transaction.rollback();
        return 1;
    }
    if (!transaction.commit()) {
        return 1;
    }
    traceScope.sendFormattedWarning("saveCurrentPresetID: saved PRESET ID is %d", static_cast<int>(presetID));
    return 0;
}

// Reads back what saveCurrentPresetID stored. A driver without a row is a success that leaves
// presetID as the caller set it, so the caller can put a default there first. On failure it is
// unchanged too.
unsigned int CDabPresetPersistency::retrieveCurrentPresetID(unsigned int driverID, unsigned char& presetID)
{
    PRESET_TRACE_SCOPE(retrieveCurrentPresetID);
    if (!mDatabase) {
        traceScope.sendFormattedWarning("retrieveCurrentPresetID: preset persistency database is not available.");
        return 1;
    }
    int rc = SQLITE_OK;
    SqliteStatement stmt = sqlitePrepare(mDatabase.get(), kSelectCurrentPresetID, &rc);
    if (!stmt) {
        traceScope.sendFormattedWarning("retrieveCurrentPresetID: failed in sqlite3_prepare_v2, rc=%d.", rc);
        return 1;
    }
    sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(driverID));
    traceScope.sendFormattedMessage("retrieveCurrentPresetID: for driverID=%08x", driverID);
    unsigned char value = presetID;
    // The driver id is the primary key, so there is at most one row; the loop goes on to see
    // SQLITE_DONE, which tells a complete read from a broken one.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // The result type holds one byte, so only the low eight bits are taken: a stored 261
        // (0x105) reads as 5.
        value = static_cast<unsigned char>(sqlite3_column_int64(stmt.get(), 1) & 0xFF);
        traceScope.sendFormattedMessage("retrieveCurrentPresetID: for driverID=%08x is %08x", driverID,
                                        static_cast<unsigned int>(value));
    }
    if (rc != SQLITE_DONE) {
        traceScope.sendFormattedWarning("retrieveCurrentPresetID: failed in sqlite3_step, rc=%d.", rc);
        return 1;
    }
    presetID = value;
    return 0;
}

// Writes one preset as a complete object with all six keys, defaults included. The texts go
// through writeText, not the stream's own operator. A field added here needs its branch in
// fromJSON as well, which otherwise stops at the new key.
void CDabPresetPersistency::toJSON(CJSONOStream& stream, PresetInfo const& preset)
{
    stream << JSONToken::BEGIN_OBJECT;
    stream << kKeyFreq << JSONToken::COLON << preset.freq << JSONToken::COMMA;
    stream << kKeyEid << JSONToken::COLON << preset.eid << JSONToken::COMMA;
    stream << kKeySid << JSONToken::COLON << preset.sid << JSONToken::COMMA;
    stream << kKeyName << JSONToken::COLON;
    writeText(stream, preset.name);
    stream << JSONToken::COMMA << kKeyGsname << JSONToken::COLON;
    writeText(stream, preset.gsname);
    stream << JSONToken::COMMA << kKeyGdname << JSONToken::COLON;
    writeText(stream, preset.gdname);
    stream << JSONToken::END_OBJECT;
}

// Reads one object, its keys in whatever order. A missing key leaves the default, and a repeated
// one takes the later value. There is no return value: a failure shows only in the stream's
// mErrorPos, and fields read before it stay set.
void CDabPresetPersistency::fromJSON(CJSONIStream& stream, PresetInfo& preset)
{
    PRESET_TRACE_SCOPE(fromJSON);
    preset = PresetInfo();
    if (!stream.read(JSONToken::BEGIN_OBJECT)) {
        fail(stream);
        return;
    }
    while (stream.mErrorPos == nullptr) {
        JSONToken token;
        if (!stream.read(token)) {
            fail(stream);
            return;
        }
        // Commas are skipped wherever a key could start, so a doubled or trailing one does no
        // harm.
        if (token.type == JSONToken::COMMA) {
            continue;
        }
        if (token.type == JSONToken::END_OBJECT) {
            return;
        }
        // The colon is read only when the token is a string, so after another token the stream is
        // marked without reading on.
        if (token.type != JSONToken::STRING || !stream.read(JSONToken::COLON)) {
            fail(stream);
            return;
        }
        if (keyIs(token, kKeyFreq)) {
            stream >> preset.freq;
        } else if (keyIs(token, kKeyEid)) {
            stream >> preset.eid;
        } else if (keyIs(token, kKeySid)) {
            stream >> preset.sid;
        } else if (keyIs(token, kKeyName)) {
            stream >> preset.name;
        } else if (keyIs(token, kKeyGsname)) {
            stream >> preset.gsname;
        } else if (keyIs(token, kKeyGdname)) {
            stream >> preset.gdname;
        } else {
            // A value under an unknown key is not skipped; the mark ends the loop, and the keys
            // after it keep their defaults.
            fail(stream);
        }
    }
}
