// The station-list file and the status file: shutdown from the on/off peer,
// the atomic replacement of the list file, reading it back, the factory reset.
#include "tests/support/StationBus.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// The fragment is one service, not a whole list: pushOneService wraps it in the list and argument
// brackets. The test looks for its first name, "BBC Radio 1", in signals, and for its selector at
// the head of the saved file.
constexpr char const* kService =
    R"([[16128,225648,[282198241,49697,0]],17,["BBC Radio 1","Radio 1","Radio 1 Display"],[],[10,0],393216,[80,75,99]])";

// Earlier content is dropped and the bytes go out unchanged. The stream closes on return, so a
// read that follows sees the whole text.
void writeText(std::string const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Hidden files are listed too, so a leftover temporary file shows up whatever its name. A
// directory that cannot be opened gives an empty vector. readdir promises no order, so compare
// whole results only where a single entry is expected.
std::vector<std::string> entries(std::string const& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string const name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

class StationFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.start()); }

    // dabsim's ok answers only the command. Waiting for the signal with the service's name shows
    // that the list went through the engine, so a shutdown after this has something to save.
    void pushOneService()
    {
        ASSERT_TRUE(rig.bus.dabsim().ok(
            std::string(R"({"cmd":"push","interface":"station","id":"informationStationList","args":[[0,17,[)") +
            kService + "]]]}"));
        ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "BBC Radio 1"));
    }
    // The on/off peer calls the method the bridge registered; its answer line.
    std::string shutdownFromPeer()
    {
        // The peer can call the method only after the bridge has registered it, so the
        // registration is awaited before the command goes out.
        EXPECT_TRUE(rig.bus.peers().awaitCalls("onoff", "registerShutdown", 1));
        return rig.bus.peers().command("shutdown 5000");
    }
    int listSize()
    {
        return rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); });
    }

    StationRig rig;
};

TEST_F(StationFiles, ShutdownFromTheOnOffPeerSavesEverything)
{
    pushOneService();
    // A start tune through the service remembers the station for the store.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        s.requestStartTune(makeSelector(225648, {282198241u, 49697u, 0u}), 0x10000);
        return 0;
    });

    // The colon inside the key "save:" is part of the answer, here and in the replies to the head
    // unit.
    EXPECT_EQ(shutdownFromPeer(), R"(ok {"save:":"success"})");
    EXPECT_EQ(readFile(rig.bus.statusFile()), "save");
    std::string const list = readFile(rig.bus.stationListFile());
    EXPECT_EQ(list.rfind(R"({"stations":[{"sel":{"deviceType":16128,"frequency":225648,"id":[282198241,49697,0]})", 0),
              0u)
        << list;
    EXPECT_EQ(list.back(), '}');
    struct stat st {};
    ASSERT_EQ(::stat(rig.bus.stationListFile().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // read for everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Exactly one entry means that replacing the list file left no temporary file next to it.
    EXPECT_EQ(entries(rig.platformRootDir() + "/usr/var/dab"), std::vector<std::string>{"dab.pers"});

    ASSERT_TRUE(rig.bus.peers().awaitCalls("kv", "write", 1));
    std::vector<DabPeersProcess::Call> const writes = rig.bus.peers().calls("kv", "write");
    EXPECT_EQ(writes.back().parameters,
              R"({"STATION_SELECTOR":{"frequency":225648,"ensembleId":282198241,"serviceId":49697,"componentId":0}})");
}

TEST_F(StationFiles, ShutdownWithNothingToRememberWritesAnEmptyListAndNoStation)
{
    EXPECT_EQ(shutdownFromPeer(), R"(ok {"save:":"success"})");
    EXPECT_EQ(readFile(rig.bus.stationListFile()), R"({"stations":[]})");
    // No start tune was made in this test, so there is no station to store, while the list file is
    // written even when empty.
    EXPECT_TRUE(rig.bus.peers().calls("kv", "write").empty());
}

TEST_F(StationFiles, ShutdownReportsEachFailedWrite)
{
    // No status device: the list is saved all the same, the answer says failure.
    removeTree(rig.platformRootDir() + "/dev/tuner/status");
    EXPECT_EQ(rig.headUnit.invoke("shutdown", "{}"), R"({"save:":"failure"})");
    EXPECT_EQ(readFile(rig.bus.stationListFile()), R"({"stations":[]})");

    // A list file that cannot be replaced: failure too, and no temporary file stays behind.
    makeDirs(rig.platformRootDir() + "/dev/tuner/status");
    ::unlink(rig.bus.stationListFile().c_str());
    // Creating a directory below the list file's path turns that path into a non-empty directory,
    // which a file cannot replace. The file from the first shutdown has to be unlinked before, or
    // the directory could not be made.
    makeDirs(rig.bus.stationListFile() + "/blocked");
    EXPECT_EQ(rig.headUnit.invoke("shutdown", "{}"), R"({"save:":"failure"})");
    // The status is written although the list failed, just as the list was written above without
    // the status: one failure does not stop the other write, but either makes the answer a
    // failure.
    EXPECT_EQ(readFile(rig.bus.statusFile()), "save");
    EXPECT_EQ(entries(rig.platformRootDir() + "/usr/var/dab"), std::vector<std::string>{"dab.pers"});
}

TEST_F(StationFiles, ListFileIsReplacedNeverWrittenThroughALink)
{
    std::string const outside = rig.bus.workDir() + "/outside.txt";
    writeText(outside, "untouched");
    ASSERT_EQ(::symlink(outside.c_str(), rig.bus.stationListFile().c_str()), 0);
    EXPECT_EQ(rig.headUnit.invoke("shutdown", "{}"), R"({"save:":"success"})");
    EXPECT_EQ(readFile(outside), "untouched");
    struct stat st {};
    // lstat looks at the path itself. stat would follow a surviving link and report outside.txt as
    // a regular file, hiding the very case tested here.
    ASSERT_EQ(::lstat(rig.bus.stationListFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(StationFiles, ListFileReadsBackAndStandsInUntilTheDeviceSendsOne)
{
    pushOneService();
    ASSERT_EQ(rig.headUnit.invoke("shutdown", "{}"), R"({"save:":"success"})");
    std::string const saved = readFile(rig.bus.stationListFile());

    // As after a restart: no list from the device yet, none in the engine.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        s.mbDeviceListReceived = 0;
        s.g_stationsList = TKPTunerStation::StationList();
        return 0;
    });
    // The signal from pushOneService carries the same name and would satisfy the wait below, so it
    // is dropped before the file is read.
    rig.headUnit.clearSignals();
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.readStationList(); }), 0);
    EXPECT_EQ(listSize(), 1);
    EXPECT_TRUE(rig.headUnit.waitSignal("informationStationList", "BBC Radio 1"));
    // Writing the list just read must give the same bytes, so nothing that the file holds is lost
    // on the way in and out.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.writeStationList(); });
    EXPECT_EQ(readFile(rig.bus.stationListFile()), saved);

    // Once the device sent a list, the file no longer stands in.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        // The file on disk still holds one service and the engine's list is emptied, so a size of
        // 0 afterwards can only mean that the read took nothing from it.
        s.mbDeviceListReceived = 1;
        s.g_stationsList = TKPTunerStation::StationList();
        return s.readStationList();
    });
    EXPECT_EQ(listSize(), 0);
}

struct ReadCase {
    char const* what;
    char const* content; // nullptr: no file
    int result;
    int stations; // the engine's list afterwards; it held one station before
};

TEST_F(StationFiles, ListFileReading)
{
    // A missing or empty file gives -1 and keeps the engine's list. Any of the other texts gives 0
    // and replaces it, even when no station can be read from it: the cut short one ends with 0
    // stations.
    std::vector<ReadCase> const cases = {
        {"missing", nullptr, -1, 1},
        {"empty", "", -1, 1},
        {"emptied by a reset", R"({"StationList":{"stations":[]}})", 0, 0},
        {"cut short", R"({"stations":[{"sel":{"deviceType":16128,"frequency":2)", 0, 0},
        {"not json", "\x01\x02garbage", 0, 0},
        {"one station", R"({"stations":[{"sel":{"deviceType":0,"frequency":5,"id":[1,2,0]},"name":["X"]}]})", 0, 1},
    };
    // The file is removed first, so nothing from the previous case carries over and a null content
    // really means no file.
    for (ReadCase const& c : cases) {
        ::unlink(rig.bus.stationListFile().c_str());
        if (c.content != nullptr)
            writeText(rig.bus.stationListFile(), c.content);
        int const result = rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
            s.mbDeviceListReceived = 0;
            s.g_stationsList = TKPTunerStation::StationList();
            // This seeded station tells a list left alone from one replaced by an empty one. The
            // last case also ends with 1 station, and its result of 0 sets it apart from the first
            // two.
            TKPTunerStation::Station one;
            one.sel = makeSelector(9, {9u, 9u, 0u}, 0);
            s.g_stationsList.stations.push_back(one);
            return s.readStationList();
        });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(listSize(), c.stations) << c.what;
    }
}

TEST_F(StationFiles, FactoryResetEmptiesTheFileStoresAndTunesTheDefault)
{
    pushOneService();
    ASSERT_EQ(rig.headUnit.invoke("shutdown", "{}"), R"({"save:":"success"})");
    // Messages the device got before the reset are dropped, so the tune found below was sent by
    // the reset.
    rig.bus.clearReceived();
    ASSERT_EQ(rig.headUnit.invoke("requestResetFactoryDefaults", "{}"), R"({"code":0,"description":"success"})");
    // The reset wraps the empty list in a "StationList" object, unlike a shutdown, which writes
    // "stations" at the top. ListFileReading covers reading this form.
    EXPECT_EQ(readFile(rig.bus.stationListFile()), R"({"StationList":{"stations":[]}})");
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[[16128,174928,[0,0,0]],0])"));
    ASSERT_TRUE(rig.bus.peers().awaitCalls("kv", "write", 1));
    EXPECT_EQ(rig.bus.peers().calls("kv", "write").back().parameters,
              R"({"STATION_SELECTOR":{"frequency":174928,"ensembleId":0,"serviceId":0,"componentId":0}})");
}

} // namespace
