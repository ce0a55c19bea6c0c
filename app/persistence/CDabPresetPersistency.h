// The station presets of every driver profile and each driver's current preset, kept in the
// SQLite file "usr/var/qdb/dabPersistency.db" below the working directory.
// Called only by the station service (its request handling and device updates), which
// serialises the calls under its critical section; the class has no lock of its own.
#pragma once

#include "framework/CVQString.h"
#include "framework/TVQVector.h"

#include <memory>

struct sqlite3;
class CJSONOStream;
class CJSONIStream;

// Table and column names; literals, so that every statement is one constant text.
#define DAB_PERSISTENCY_PRESET_TABLE "PresetsTable"
#define DAB_PRESISTENCY_CURRENTPRESETID_TABLE "CurrentPresetIDTable"
#define COLUMN_NAME_ID "ID"
#define COLUMN_NAME_VALUE "Value"
#define DRIVER_ID "DriverID"
#define CURRENTPRESETID "CurrentPresetID"

class CDabPresetPersistency {
public:
    struct PresetInfo {
        unsigned int freq = 0;
        unsigned int eid = 0;
        unsigned int sid = 0;
        CVQString name;
        CVQString gsname;
        CVQString gdname;
    };

    // The database file, relative to the working directory.
    static constexpr char const* sDatabasePath = "usr/var/qdb/dabPersistency.db";

    CDabPresetPersistency();
    ~CDabPresetPersistency();
    CDabPresetPersistency(CDabPresetPersistency const&) = delete;
    CDabPresetPersistency& operator=(CDabPresetPersistency const&) = delete;

    // Results: 0 success, 1 failure.
    [[nodiscard]] unsigned int connectDB();
    unsigned int disconnectDB();
    [[nodiscard]] bool doesTableExist(char const* name);
    [[nodiscard]] bool createTable(char const* name);

    [[nodiscard]] unsigned int savePreset(unsigned int driverID, unsigned int index, PresetInfo const& preset);
    [[nodiscard]] unsigned int savePresetList(unsigned int driverID, TVQVector<PresetInfo> const& presets);
    // The caller chooses the vector's size; a driver without rows gets that many default rows.
    [[nodiscard]] unsigned int retrievePresetList(unsigned int driverID, TVQVector<PresetInfo>& presets);
    [[nodiscard]] unsigned int copyPresetList(unsigned int srcDriverID, unsigned int destDriverID);
    [[nodiscard]] unsigned int saveCurrentPresetID(unsigned int driverID, unsigned int presetID);
    [[nodiscard]] unsigned int retrieveCurrentPresetID(unsigned int driverID, unsigned char& presetID);

    // The Value column's text of one preset.
    static void toJSON(CJSONOStream& stream, PresetInfo const& preset);
    static void fromJSON(CJSONIStream& stream, PresetInfo& preset);

private:
    struct SDatabaseCloser {
        void operator()(sqlite3* db) const;
    };

    std::unique_ptr<sqlite3, SDatabaseCloser> mDatabase;
};
