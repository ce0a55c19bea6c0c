// The preset database against a real SQLite file, read back by the sqlite3 client.

#include "PresetTestSupport.h"

#include "app/persistence/CDabPresetPersistency.h"
#include "vivizu/classes/CJSONIStream.h"
#include "vivizu/classes/CJSONOStream.h"

#include <gtest/gtest.h>

#include <string>

using presettest::expectedRows;
using presettest::integrityCheck;
using presettest::presetJSON;
using presettest::presetRows;
using presettest::presetSet;
using presettest::runSqlite;
using PresetInfo = CDabPresetPersistency::PresetInfo;

namespace {

// Drives CDabPresetPersistency on a database file in a test directory and compares two views of
// it: what the class returns and which rows a separate client finds. A preset's row key is (driver
// << 16) | slot and its value is a JSON object, so most expectations are built from these two
// parts. The fixture connects before each test, which also creates the tables; the closed-database
// test makes its own unconnected object. The PresetJSON tests check the conversion alone, on
// streams and without a file.
constexpr char const* kDefaultValue = "{\"freq\":0,\"eid\":0,\"sid\":0,\"name\":\"\",\"gsname\":\"\",\"gdname\":\"\"}";

class PresetDatabase : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0u, mDb.connectDB()); }

    // Only the output is kept, not the exit status. Tests that insert rows call runSqlite
    // themselves so that they can assert the status.
    std::string client(std::string const& sql) { return runSqlite(mDir.dbFile(), sql).text; }

    // Slots as "freq/eid/sid/name/gsname/gdname" texts, for readable comparisons.
    static std::string show(TVQVector<PresetInfo> const& presets)
    {
        std::string text;
        for (int i = 0; i < presets.getSize(); ++i) {
            PresetInfo const& p = *presets.get(i);
            text += std::to_string(p.freq) + "/" + std::to_string(p.eid) + "/" + std::to_string(p.sid) + "/" +
                    p.name.c_str() + "/" + p.gsname.c_str() + "/" + p.gdname.c_str() + "\n";
        }
        return text;
    }

    // With fill 0 this gives n default presets, which serve as the expected result of a reset;
    // slots(12, 99) gives twelve presets with freq 99 and the name "junk".
    static TVQVector<PresetInfo> slots(int n, unsigned int fill = 0)
    {
        // Filled with junk so that a slot the call leaves alone shows.
        TVQVector<PresetInfo> v;
        PresetInfo junk;
        junk.freq = fill;
        junk.name = fill != 0 ? "junk" : "";
        v.resize(n, junk);
        return v;
    }

    // The rows are in the form presetRows returns them, in key order. For driver 3 the keys start
    // at 3 << 16 = 196608, so its slot 2 is 196610.
    static std::string defaultRows(unsigned int driverID, int count)
    {
        std::string rows;
        for (int i = 0; i < count; ++i) {
            rows += std::to_string((driverID << 16) | static_cast<unsigned int>(i)) + "|" + kDefaultValue + "\n";
        }
        return rows;
    }

    // The directory is declared before the database object, so it is created first and destroyed
    // last, after mDb is gone.
    presettest::PresetDirectory mDir;
    CDabPresetPersistency mDb;
};

TEST_F(PresetDatabase, NewFileGetsBothTablesAndTheFirstRetrievalTwelveDefaultRows)
{
    EXPECT_EQ(
        "CREATE TABLE PresetsTable (ID int NOT NULL, Value text, PRIMARY KEY(ID));\n"
        "CREATE TABLE CurrentPresetIDTable (DriverID int NOT NULL, CurrentPresetID int ,PRIMARY KEY(DriverID));\n",
        client(".schema"));
    EXPECT_TRUE(mDb.doesTableExist("PresetsTable"));
    EXPECT_TRUE(mDb.doesTableExist("CurrentPresetIDTable"));
    // Table names are compared with their case, although SQLite itself ignores it; createTable
    // below also refuses a name that is not one of its own.
    EXPECT_FALSE(mDb.doesTableExist("presetstable"));
    EXPECT_FALSE(mDb.createTable("OtherTable"));

    // The retrieval has two effects to check: the junk in the caller's list is replaced by
    // defaults, and the same defaults are stored as rows.
    TVQVector<PresetInfo> presets = slots(12, 99);
    ASSERT_EQ(0u, mDb.retrievePresetList(0, presets));
    EXPECT_EQ(show(slots(12)), show(presets));
    EXPECT_EQ(defaultRows(0, 12), presetRows(mDir.dbFile()));

    // Reconnecting keeps the file and its rows and creates nothing twice.
    ASSERT_EQ(0u, mDb.connectDB());
    EXPECT_EQ(defaultRows(0, 12), presetRows(mDir.dbFile()));
    // Disconnecting twice must succeed both times, so callers need not track whether the
    // connection is still open.
    EXPECT_EQ(0u, mDb.disconnectDB());
    EXPECT_EQ(0u, mDb.disconnectDB());
    EXPECT_EQ("ok\n", integrityCheck(mDir.dbFile()));
}

TEST_F(PresetDatabase, RowKeysAreDriverAndSlotAndValuesThePresetObject)
{
    // Driver 1 starts at key 65536, so slots 0, 3 and 11 are the rows 65536, 65539 and 65547.
    ASSERT_EQ(0u, mDb.savePresetList(1, presetSet(7)));
    EXPECT_EQ(expectedRows(1, 7), presetRows(mDir.dbFile()));
    EXPECT_EQ("65536\n65539\n65547\n", client("SELECT ID FROM PresetsTable WHERE ID IN (65536, 65539, 65547);"));

    // One slot replaced in place; the others stay.
    PresetInfo p = *presetSet(9).get(3);
    ASSERT_EQ(0u, mDb.savePreset(1, 3, p));
    EXPECT_EQ(presetJSON(9, 3) + "\n", client("SELECT Value FROM PresetsTable WHERE ID = 65539;"));
    EXPECT_EQ("12\n", client("SELECT count(*) FROM PresetsTable;"));

    // The slot index keeps its low 16 bits only.
    ASSERT_EQ(0u, mDb.savePreset(2, 0x10005, p));
    EXPECT_EQ("131077\n", client("SELECT ID FROM PresetsTable WHERE ID >= 131072;"));

    // A shorter list rewrites its slots and leaves the rows behind it.
    ASSERT_EQ(0u, mDb.savePresetList(1, presetSet(8, 2)));
    std::string rows = presetRows(mDir.dbFile());
    EXPECT_NE(std::string::npos, rows.find("65537|" + presetJSON(8, 1) + "\n"));
    EXPECT_NE(std::string::npos, rows.find("65538|" + presetJSON(7, 2) + "\n"));
    // An empty list succeeds and does not mean "delete all": the rows stay as they were.
    EXPECT_EQ(0u, mDb.savePresetList(1, TVQVector<PresetInfo>()));
    EXPECT_EQ(rows, presetRows(mDir.dbFile()));
}

TEST_F(PresetDatabase, TextsFromTheTunerNeverChangeTheStatement)
{
    PresetInfo p;
    // The quote in this text would end a quoted SQL string, and %q in gdname is a format of
    // SQLite's own printf. All three texts must come back unchanged, which shows they were handled
    // as data.
    p.name = "x'); DROP TABLE PresetsTable; --";
    p.gsname = "a' OR '1'='1";
    p.gdname = "%q %s";
    ASSERT_EQ(0u, mDb.savePreset(0, 0, p));
    TVQVector<PresetInfo> back = slots(1);
    ASSERT_EQ(0u, mDb.retrievePresetList(0, back));
    EXPECT_STREQ(p.name.c_str(), back.get(0)->name.c_str());
    EXPECT_STREQ(p.gsname.c_str(), back.get(0)->gsname.c_str());
    EXPECT_STREQ(p.gdname.c_str(), back.get(0)->gdname.c_str());
    // The count also proves that the table still exists.
    EXPECT_EQ("1\n", client("SELECT count(*) FROM PresetsTable;"));
    EXPECT_EQ("ok\n", integrityCheck(mDir.dbFile()));
}

struct StoredText {
    char const* text;
    char const* stored; // as it stands inside the Value's quotes
};

TEST_F(PresetDatabase, StationTextsAreStoredWithTheTunerStringWriter)
{
    // Tab, line feed and the like get their short escapes, other control characters become blanks,
    // and a slash or quote gets a backslash. Escapes that are already valid are kept, while a lone
    // backslash is doubled. The French literal is split because the "a" after \xa7 would otherwise
    // be read as part of the hex escape.
    StoredText const cases[] = {
        {"Radio 1", "Radio 1"},
        {"a\tb\rc\nd\fe\bf", "a\\tb\\rc\\nd\\fe\\bf"},
        {"x\x01y\x1fz", "x y z"},
        {"AC/DC \"live\"", "AC\\/DC \\\"live\\\""},
        {"kept\\n and \\/ and \\\\", "kept\\n and \\/ and \\\\"},
        {"lone \\x and end\\", "lone \\\\x and end\\\\"},
        {"Fran\xc3\xa7"
         "ais",
         "Fran\xc3\xa7"
         "ais"},
    };
    for (unsigned int i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].text);
        PresetInfo p;
        // The same text goes into name and gdname to show that both fields pass through the same
        // writer. Under driver 0 the row key is simply the slot, here i.
        p.name = cases[i].text;
        p.gdname = cases[i].text;
        ASSERT_EQ(0u, mDb.savePreset(0, i, p));
        EXPECT_EQ(std::string("{\"freq\":0,\"eid\":0,\"sid\":0,\"name\":\"") + cases[i].stored +
                      "\",\"gsname\":\"\",\"gdname\":\"" + cases[i].stored + "\"}\n",
                  client("SELECT Value FROM PresetsTable WHERE ID = " + std::to_string(i) + ";"));
    }
    // Texts without escapes come back as they went in.
    TVQVector<PresetInfo> back = slots(7);
    ASSERT_EQ(0u, mDb.retrievePresetList(0, back));
    // Slot 3 is stored with backslashes before its slash and quotes; reading removes them again.
    EXPECT_STREQ("AC/DC \"live\"", back.get(3)->name.c_str());
    EXPECT_STREQ("Fran\xc3\xa7"
                 "ais",
                 back.get(6)->gdname.c_str());
}

TEST_F(PresetDatabase, RetrievalWritesDefaultsOnlyForADriverWithoutRows)
{
    // Driver 1: rows written by another writer, with gaps, a slot beyond the list, a null value
    // and values that are not sound preset objects.
    ASSERT_EQ(0, runSqlite(mDir.dbFile(),
                           "INSERT INTO PresetsTable VALUES (65538, '" + presetJSON(4, 2) +
                               "');"
                               "INSERT INTO PresetsTable VALUES (65556, '" +
                               presetJSON(4, 20) +
                               "');"
                               "INSERT INTO PresetsTable VALUES (65541, NULL);"
                               "INSERT INTO PresetsTable VALUES (65542, '{\"freq\":5,\"bogus\":1,\"sid\":3}');"
                               "INSERT INTO PresetsTable VALUES (65543, '{\"sid\":0x10,\"name\":null,\"freq\":1,}');"
                               "INSERT INTO PresetsTable VALUES (131072, '" +
                               presetJSON(6, 0) + "');")
                     .status);
    // This snapshot shows later that the retrieval repaired, filled or removed nothing for driver
    // 1.
    std::string const before = presetRows(mDir.dbFile());

    TVQVector<PresetInfo> presets = slots(12, 99);
    ASSERT_EQ(0u, mDb.retrievePresetList(1, presets));
    // Slots without a row and slot 5 with its NULL value read as defaults. The row for slot 20
    // (65556) lies past the twelve slots and is passed over, and 131072 belongs to driver 2. One
    // unsound value does not fail the call or disturb the other slots.
    TVQVector<PresetInfo> expected = slots(12);
    *expected.get(2) = *presetSet(4).get(2);
    expected.get(6)->freq = 5; // read up to the unknown key
    // The hexadecimal 0x10 is read as 16, and the null name and trailing comma are accepted.
    expected.get(7)->sid = 16;
    expected.get(7)->freq = 1;
    EXPECT_EQ(show(expected), show(presets));
    EXPECT_EQ(before, presetRows(mDir.dbFile())) << "a driver with rows gets no defaults";

    // Driver 3 has none: its first retrieval stores as many default rows as the list has slots.
    TVQVector<PresetInfo> five = slots(5, 99);
    ASSERT_EQ(0u, mDb.retrievePresetList(3, five));
    EXPECT_EQ(show(slots(5)), show(five));
    // The new rows can simply be appended to the snapshot, because driver 3's keys from 196608 on
    // are higher than all those already there.
    EXPECT_EQ(before + defaultRows(3, 5), presetRows(mDir.dbFile()));

    // Key 0x1FFFF lies outside driver 1's range as the query bounds it.
    ASSERT_EQ(0, runSqlite(mDir.dbFile(), "DELETE FROM PresetsTable WHERE ID >= 196608;"
                                          "INSERT INTO PresetsTable VALUES (262143, '" +
                                              presetJSON(5, 0) + "');")
                     .status);
    // 262143 is (3 << 16) | 0xFFFF, the last key driver 3 could have. That row does not count as
    // one of its presets, so the driver is still treated as empty and gets three default rows
    // beside it.
    TVQVector<PresetInfo> three = slots(3, 99);
    ASSERT_EQ(0u, mDb.retrievePresetList(3, three));
    EXPECT_EQ(show(slots(3)), show(three));
    EXPECT_EQ("196608\n196609\n196610\n262143\n", client("SELECT ID FROM PresetsTable WHERE ID >= 196608;"));
}

TEST_F(PresetDatabase, CopyBetweenDrivers)
{
    ASSERT_EQ(0u, mDb.savePresetList(0, presetSet(1)));
    ASSERT_EQ(0u, mDb.savePresetList(1, presetSet(2, 4)));
    ASSERT_EQ(0,
              runSqlite(mDir.dbFile(), "INSERT INTO PresetsTable VALUES (65556, '" + presetJSON(2, 20) + "');").status);

    // Source slots 0..3 and 20 overwrite or add; destination slots 4..11 stay.
    ASSERT_EQ(0u, mDb.copyPresetList(1, 0));
    // Slots 0 to 3 now carry set 2 and slots 4 to 11 still carry set 1; slot 20 arrives although
    // no twelve-slot list would show it. A copy thus merges rows and does not first clear the
    // destination.
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        expected += std::to_string(i) + "|" + presetJSON(i < 4 ? 2 : 1, i) + "\n";
    }
    expected += "20|" + presetJSON(2, 20) + "\n";
    EXPECT_EQ(expected, client("SELECT ID, Value FROM PresetsTable WHERE ID < 65536 ORDER BY ID;"));

    // Onto a driver without rows, and back from it.
    ASSERT_EQ(0u, mDb.copyPresetList(0, 5));
    // Driver 5 owns the keys from 5 << 16 = 327680 up to 393216. The thirteen rows are the twelve
    // slots and slot 20, which the list comparison below cannot see.
    EXPECT_EQ("13\n", client("SELECT count(*) FROM PresetsTable WHERE ID >= 327680 AND ID < 393216;"));
    TVQVector<PresetInfo> copied = slots(12);
    ASSERT_EQ(0u, mDb.retrievePresetList(5, copied));
    TVQVector<PresetInfo> original = slots(12);
    ASSERT_EQ(0u, mDb.retrievePresetList(0, original));
    EXPECT_EQ(show(original), show(copied));

    std::string const rows = presetRows(mDir.dbFile());
    // Copying a driver onto itself succeeds and changes nothing, while a source without rows fails
    // and leaves the destination's rows in place.
    EXPECT_EQ(0u, mDb.copyPresetList(0, 0));
    EXPECT_EQ(1u, mDb.copyPresetList(9, 0)) << "a source without rows";
    EXPECT_EQ(rows, presetRows(mDir.dbFile()));
}

TEST_F(PresetDatabase, CurrentPresetIdPerDriver)
{
    unsigned char id = 77;
    // A missing row is not an error: the call returns 0, so a caller must set a sensible start
    // value beforehand.
    EXPECT_EQ(0u, mDb.retrieveCurrentPresetID(0, id));
    EXPECT_EQ(77, id) << "no row leaves the caller's value";

    ASSERT_EQ(0u, mDb.saveCurrentPresetID(0, 5));
    ASSERT_EQ(0u, mDb.saveCurrentPresetID(1, 7));
    // The second save for driver 0 replaces its row, since DriverID is the primary key; the table
    // keeps one row per driver.
    ASSERT_EQ(0u, mDb.saveCurrentPresetID(0, 11));
    EXPECT_EQ("0|11\n1|7\n", client("SELECT * FROM CurrentPresetIDTable ORDER BY DriverID;"));
    EXPECT_EQ(0u, mDb.retrieveCurrentPresetID(0, id));
    EXPECT_EQ(11, id);
    EXPECT_EQ(0u, mDb.retrieveCurrentPresetID(1, id));
    EXPECT_EQ(7, id);

    // Stored values keep their low 8 bits when read; the table does not narrow them.
    ASSERT_EQ(0u, mDb.saveCurrentPresetID(2, 300));
    EXPECT_EQ("300\n", client("SELECT CurrentPresetID FROM CurrentPresetIDTable WHERE DriverID = 2;"));
    EXPECT_EQ(0u, mDb.retrieveCurrentPresetID(2, id));
    // 300 - 256 = 44: the result goes into an unsigned char, though the row still says 300.
    EXPECT_EQ(44, id);
}

// Without a connection the operations report failure through their return values, with two
// exceptions that return 0: saving an empty list and disconnecting.
TEST(PresetDatabaseClosed, EveryOperationFailsWithoutAConnection)
{
    presettest::PresetDirectory dir;
    CDabPresetPersistency db;
    TVQVector<PresetInfo> presets = presetSet(3, 2);
    unsigned char id = 9;
    EXPECT_FALSE(db.doesTableExist("PresetsTable"));
    EXPECT_FALSE(db.createTable("PresetsTable"));
    EXPECT_EQ(1u, db.savePreset(0, 0, PresetInfo()));
    EXPECT_EQ(1u, db.savePresetList(0, presets));
    EXPECT_EQ(0u, db.savePresetList(0, TVQVector<PresetInfo>())) << "an empty list is done before anything else";
    EXPECT_EQ(1u, db.retrievePresetList(0, presets));
    // A failed retrieval does not preserve the caller's list, unlike retrieveCurrentPresetID
    // below, which leaves id at 9.
    EXPECT_EQ(0u, presets.get(1)->freq) << "the caller's slots are reset first";
    EXPECT_EQ(1u, db.copyPresetList(0, 1));
    // Copying a driver onto itself needs the connection too; on an open database the same call
    // returns 0.
    EXPECT_EQ(1u, db.copyPresetList(0, 0));
    EXPECT_EQ(1u, db.saveCurrentPresetID(0, 1));
    EXPECT_EQ(1u, db.retrieveCurrentPresetID(0, id));
    EXPECT_EQ(9, id);
    EXPECT_EQ(0u, db.disconnectDB());

    // Without its directory the file cannot be opened.
    ASSERT_EQ(0, ::rename("usr/var/qdb", "usr/var/qdb.away"));
    EXPECT_EQ(1u, db.connectDB());
    // After the failed connect the object behaves as closed, just as before the attempt.
    EXPECT_EQ(1u, db.saveCurrentPresetID(0, 1));
}

struct ReadCase {
    char const* text;
    bool good;
    // Given for refused texts as well, because the fields read before the error stay set.
    char const* fields; // as PresetDatabase::show prints one slot
};

TEST(PresetJSON, ReadsItsOwnKeysOnly)
{
    // A missing comma, a trailing comma, hexadecimal numbers and null for 0 are accepted, and a
    // repeated key takes its last value. Keys are compared with their case: "Freq" is unknown, so
    // reading stops there and the later sid stays 0. A text without its closing brace is refused,
    // yet its freq of 1 has already been taken.
    ReadCase const cases[] = {
        {"{\"freq\":1,\"eid\":2,\"sid\":3,\"name\":\"n\",\"gsname\":\"g\",\"gdname\":\"h\"}", true, "1/2/3/n/g/h"},
        {"{\"gdname\":\"h\",\"sid\":3}", true, "0/0/3///h"},
        {" { \"freq\" : 0x1F , \"eid\":null \"sid\":4294967295,}", true, "31/0/4294967295///"},
        {"{\"freq\":1,\"freq\":2}", true, "2/0/0///"},
        {"{}", true, "0/0/0///"},
        {"{\"freq\":1,\"Freq\":2,\"sid\":3}", false, "1/0/0///"},
        {"{\"freq\":\"1\"}", false, "0/0/0///"},
        {"{\"name\":5}", false, "0/0/0///"},
        {"{\"freq\" 1}", false, "0/0/0///"},
        {"{\"freq\":1", false, "1/0/0///"},
        {"[\"freq\",1]", false, "0/0/0///"},
        {"", false, "0/0/0///"},
    };
    for (ReadCase const& c : cases) {
        SCOPED_TRACE(c.text);
        CDabPresetPersistency::PresetInfo p;
        // Old values are put in first to show that fromJSON resets the preset before it reads:
        // even the empty text must end with 0 and an empty name, not 99 and "old".
        p.freq = 99;
        p.name = "old";
        CJSONIStream in(c.text);
        CDabPresetPersistency::fromJSON(in, p);
        EXPECT_EQ(c.good, in.mErrorPos == nullptr);
        std::string const fields = std::to_string(p.freq) + "/" + std::to_string(p.eid) + "/" + std::to_string(p.sid) +
                                   "/" + p.name.c_str() + "/" + p.gsname.c_str() + "/" + p.gdname.c_str();
        EXPECT_EQ(c.fields, fields);
    }
}

TEST(PresetJSON, WritesKeysInOrderWithoutWhiteSpaceAndReadsBack)
{
    CDabPresetPersistency::PresetInfo p;
    p.freq = 227360;
    p.eid = 0xE1C238;
    // The largest 32-bit value shows that ids are written and read as unsigned; as a signed number
    // it would appear as -1.
    p.sid = 4294967295u;
    p.name = "Radio \"Eins\"";
    p.gsname = "Rock_Music";
    p.gdname = "None";
    CJSONOStream out;
    CDabPresetPersistency::toJSON(out, p);
    // Checked first, since the text comparison and the stream that reads it back both need a
    // buffer.
    ASSERT_NE(nullptr, out.mBegin);
    EXPECT_STREQ("{\"freq\":227360,\"eid\":14795320,\"sid\":4294967295,\"name\":\"Radio \\\"Eins\\\"\","
                 "\"gsname\":\"Rock_Music\",\"gdname\":\"None\"}",
                 out.mBegin);
    CDabPresetPersistency::PresetInfo back;
    CJSONIStream in(out.mBegin);
    CDabPresetPersistency::fromJSON(in, back);
    EXPECT_EQ(nullptr, in.mErrorPos);
    EXPECT_EQ(p.freq, back.freq);
    EXPECT_EQ(p.eid, back.eid);
    EXPECT_EQ(p.sid, back.sid);
    // The quotes in the name were escaped in the text and must come back plain.
    EXPECT_STREQ(p.name.c_str(), back.name.c_str());
    EXPECT_STREQ(p.gsname.c_str(), back.gsname.c_str());
    EXPECT_STREQ(p.gdname.c_str(), back.gdname.c_str());
}

} // namespace
