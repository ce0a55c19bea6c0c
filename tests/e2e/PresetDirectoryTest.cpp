// radiomux started in a working directory of its own, as a user would start it: the
// directory of the preset database is made at start-up and a stored preset is kept
// across a restart; a database that cannot be opened is said on standard output and
// in the system log instead of presets silently not being kept.
#include "tests/e2e/E2EFixture.h"

#include <string>
#include <sys/stat.h>

using testsupport::DBusDaemon;
using testsupport::E2ESystem;

namespace {

constexpr char const* kSuccess = "{\"code\":0,\"description\":\"success\"}";
constexpr char const* kSlot3Radio2 = "{\"presetID\":3,\"name\":\"\",\"genre\":\"Easy_Listening\"";
constexpr char const* kRadio2 = "{\"deviceType\":16128,\"frequency\":225648,\"id\":[3457482977,49698,0]}";
constexpr char const* kUnusable = "preset database usr/var/qdb/dabPersistency.db cannot be opened";

class E2EPresetDirectoryTest : public E2ETest {
protected:
    testsupport::E2EOptions options() const override
    {
        testsupport::E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    void SetUp() override
    {
        E2ETest::SetUp();
        // Nothing below it: no usr/var/qdb.
        mWorkDir = mSystem.root() + "/work";
        ASSERT_EQ(::mkdir(mWorkDir.c_str(), 0700), 0);
    }

    std::string station(std::string const& method, std::string const& parameters)
    {
        return mSystem.bus().invoke(E2ESystem::kStationBus, method, parameters).result;
    }

    // radiomux may be writing the current preset just then: wait for its lock as any
    // reader would, instead of reading nothing.
    std::string sql(std::string const& query)
    {
        return DBusDaemon::run({"sqlite3", "-cmd", ".timeout 5000", mWorkDir + "/usr/var/qdb/dabPersistency.db", query})
            .out;
    }

    std::string mWorkDir;
};

} // namespace

TEST_F(E2EPresetDirectoryTest, PresetIsKeptWhenStartedInAnEmptyDirectory)
{
    ASSERT_TRUE(mSystem.startRadiomuxIn(mWorkDir, {})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();

    struct stat made {};
    ASSERT_EQ(::lstat((mWorkDir + "/usr/var/qdb").c_str(), &made), 0) << mSystem.radiomux().output();
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 022, 0u) << std::oct << made.st_mode;

    ASSERT_EQ(station("requestStartTune", std::string("{\"station\":") + kRadio2 + "}"), kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationCurrentStation", "\"receptionState\":1"));
    EXPECT_EQ(station("requestStorePreset", "{\"presetID\":3}"), kSuccess);
    ASSERT_TRUE(mSystem.bus().waitSignal("informationPresetList", kSlot3Radio2));
    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    EXPECT_NE(sql("SELECT Value FROM PresetsTable WHERE ID=3;").find("\"sid\":49698"), std::string::npos);
    EXPECT_EQ(mSystem.radiomux().output().find(kUnusable), std::string::npos);

    // A new process in the same directory recalls the preset to the device.
    ASSERT_NE(mSystem.radiomux().kill(), -1);
    ASSERT_TRUE(mSystem.bus().waitOwner(E2ESystem::kStationBus, false));
    ASSERT_TRUE(mSystem.startRadiomuxIn(mWorkDir, {})) << mSystem.error();
    ASSERT_TRUE(mSystem.waitStationStarted()) << mSystem.radiomux().output();
    mSystem.dabsim().clearReceived();
    (void)mSystem.deviceReceived("station", "requestStartTune");
    mSystem.dabsim().clearReceived();
    EXPECT_EQ(station("requestRecallPreset", "{\"presetID\":3}"), kSuccess);
    // A preset tune carries 0x40000 plus the slot as its handle.
    EXPECT_TRUE(
        mSystem.waitDeviceReceived("station", "requestStartTune", "[16128,225648,[3457482977,49698,0]],262147"));
    EXPECT_NE(sql("SELECT Value FROM PresetsTable WHERE ID=3;").find("\"sid\":49698"), std::string::npos);
}

TEST_F(E2EPresetDirectoryTest, DatabaseThatCannotBeOpenedIsSaid)
{
    // A directory where the database file should be.
    testsupport::makeDirs(mWorkDir + "/usr/var/qdb/dabPersistency.db");
    ASSERT_TRUE(mSystem.startRadiomuxIn(mWorkDir, {})) << mSystem.error();
    EXPECT_TRUE(mSystem.radiomux().waitOutput(kUnusable)) << mSystem.radiomux().output();
    // The system log hears of it just after standard output.
    EXPECT_TRUE(mSystem.waitSyslog(kUnusable)) << mSystem.syslog();
    // It goes on serving all the same.
    EXPECT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    EXPECT_TRUE(mSystem.radiomux().running());
}
