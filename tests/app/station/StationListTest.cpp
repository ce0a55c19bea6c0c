// Station, ensemble and genre lists built from the device's lists (pushed by
// dabsim through the real proxy path) and the signals that carry them.
#include "tests/support/StationBus.h"

#include "app/core/CConfiguration.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace testsupport;

namespace {

constexpr unsigned int kEnsembleA = 0x10E100E1; // ensemble 0x10E1, low byte 0xE1
// B differs from A in the upper 16 bits, so a list for one must never clear services of the other,
// whatever the low bytes are.
constexpr unsigned int kEnsembleB = 0x20E200E2;

// Nothing is escaped, so names passed in must not contain quotes or backslashes.
std::string quoted(std::string const& s)
{
    return "\"" + s + "\"";
}

// A device station in dabsim's positional form.
std::string station(unsigned int freq, std::vector<unsigned int> const& ids, unsigned int type,
                    std::vector<std::string> const& names, unsigned int genre0 = 10)
{
    // For example, station(1, {5, 2, 0}, 0x11, {"A2"}) gives
    // [[16128,1,[5,2,0]],17,["A2"],[],[10,0],393216,[80,75,99]]. The ids are written as given,
    // without padding to three, which lets a test send a selector that is too short.
    std::ostringstream os;
    os << "[[16128," << freq << ",[";
    for (size_t i = 0; i < ids.size(); ++i)
        os << (i ? "," : "") << ids[i];
    os << "]]," << type << ",[";
    for (size_t i = 0; i < names.size(); ++i)
        os << (i ? "," : "") << quoted(names[i]);
    os << "],[],[" << genre0 << ",0],393216,[80,75,99]]";
    return os.str();
}

// This type belongs to the list as a whole and is separate from the type in each station. Tests
// set the two apart to send a service that is no longer receivable inside an ordinary list.
std::string list(unsigned int type, std::vector<std::string> const& stations)
{
    std::string out = "[0," + std::to_string(type) + ",[";
    for (size_t i = 0; i < stations.size(); ++i)
        out += (i ? "," : "") + stations[i];
    return out + "]]";
}

class StationLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start());
        // Signals emitted during start-up are dropped, so each test sees only those its own pushes
        // cause.
        rig.headUnit.clearSignals();
    }

    // The device sends a list; waits for the signal the engine emits for it.
    void push(std::string const& stationList)
    {
        std::string const answer = rig.bus.dabsim().command(
            R"({"cmd":"push","interface":"station","id":"informationStationList","args":[)" + stationList + "]}");
        // Only the start of the answer is compared, so further fields after "ok" do no harm.
        ASSERT_EQ(answer.rfind("{\"ok\":true", 0), 0u) << answer;
    }
    void pushAndWait(std::string const& stationList, char const* signal)
    {
        // The count is taken before the push, because the signal may arrive before the wait
        // begins. Waiting for one more than that keeps a signal from an earlier push from passing
        // as the answer to this one.
        size_t const before = rig.headUnit.signals(signal).size();
        push(stationList);
        ASSERT_TRUE(rig.headUnit.waitSignal(signal, "", 10000, before + 1)) << signal;
    }
    std::string lastSignal(char const* name)
    {
        std::vector<HeadUnit::Signal> const s = rig.headUnit.signals(name);
        // With no such signal the result is empty, so a search in it finds nothing.
        return s.empty() ? std::string() : s.back().data;
    }
    // The display order of the station list as "name0|name0|...".
    std::string stationOrder()
    {
        return rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
            std::string out;
            for (int i = 0; i < s.g_stationsList.stations.getSize(); ++i) {
                // After each name comes "#" and the second id, as in "A1#1|A2#2", which tells
                // services with equal names apart. A station without names shows an empty name,
                // but each station in the list needs at least two ids.
                auto const& st = *s.g_stationsList.stations.get(i);
                out += (i ? "|" : "") + std::string(st.name.getSize() > 0 ? st.name.get(0)->c_str() : "") + "#" +
                       std::to_string(*st.sel.id.get(1));
            }
            return out;
        });
    }
    // These are the names the engine sorts by. A secondary's full name is its primary's name, " -
    // " and its own name, so it sorts directly behind its primary unless another name falls
    // between.
    std::string fullNames()
    {
        return rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
            std::string out;
            for (int i = 0; i < s.mFullNameSortedStations.getSize(); ++i)
                out += (i ? "|" : "") + std::string(s.mFullNameSortedStations.get(i)->fullName.c_str());
            return out;
        });
    }

    StationRig rig;
};

TEST_F(StationLists, ServicesSortedByFullNameWithSecondariesNamedByTheirPrimary)
{
    // The primary table takes the whole list before the names are made, so a
    // secondary finds a primary that comes later in the same list; one whose
    // primary is nowhere is left out.
    pushAndWait(list(0x11, {station(225648, {kEnsembleA, 3, 7}, 0x11, {"News", "N"}),
                            station(225648, {kEnsembleA, 1, 0}, 0x11, {"Zeta", "Z"}, 11),
                            station(225648, {kEnsembleA, 2, 0}, 0x11, {"Alpha", "A"}, 10),
                            station(225648, {kEnsembleA, 2, 5}, 0x11, {"Sport", "S"}, 4),
                            station(225648, {kEnsembleA, 8, 5}, 0x11, {"Orphan", "O"}, 4),
                            station(225648, {kEnsembleA, 3, 0}, 0x11, {"Mid", "M"}, 10)}),
                "informationStationList");
    // News (3, 7) comes first in the list and its primary Mid (3, 0) last, yet it becomes "Mid -
    // News". Orphan (8, 5) has no service (8, 0) and is missing.
    EXPECT_EQ(fullNames(), "Alpha|Alpha - Sport|Mid|Mid - News|Zeta");
    // Three of the services carry genre 10, but its name appears once.
    EXPECT_TRUE(rig.headUnit.waitSignal("informationGenreList", R"({"GenreList":["Pop_Music","Rock_Music","Sport"]})"));
    std::string const signal = lastSignal("informationStationList");
    EXPECT_EQ(signal.rfind(R"({"StationList":{"stations":[{"sel":{"deviceType":16128,"frequency":225648,"id":[)", 0),
              0u)
        << signal;
    // The signal is ordered by full name but carries the plain names: Sport follows Alpha because
    // it sorts as "Alpha - Sport". Sorted by its own name it would come after News.
    EXPECT_LT(signal.find("\"Alpha\""), signal.find("\"Sport\""));
    EXPECT_LT(signal.find("\"Sport\""), signal.find("\"Mid\""));
    EXPECT_LT(signal.find("\"Mid\""), signal.find("\"News\""));
    EXPECT_LT(signal.find("\"News\""), signal.find("\"Zeta\""));
    EXPECT_EQ(signal.find("Orphan"), std::string::npos);

    // Its primary arrives with the next list of the ensemble.
    pushAndWait(list(0x11, {station(225648, {kEnsembleA, 8, 0}, 0x11, {"Beta", "B"}),
                            station(225648, {kEnsembleA, 8, 5}, 0x11, {"Orphan", "O"})}),
                "informationStationList");
    // This list names the same ensemble and low byte as the first, so Alpha, Mid, Zeta and their
    // secondaries are gone.
    EXPECT_EQ(fullNames(), "Beta|Beta - Orphan");
}

TEST_F(StationLists, EachListReplacesOnlyItsOwnEnsemble)
{
    pushAndWait(
        list(0x11, {station(1, {kEnsembleA, 1, 0}, 0x11, {"A1"}), station(1, {kEnsembleA, 2, 0}, 0x11, {"A2"})}),
        "informationStationList");
    pushAndWait(list(0x11, {station(2, {kEnsembleB, 5, 0}, 0x11, {"B5"})}), "informationStationList");
    // The upper halves of the two ensemble ids differ, so the list for B leaves both services of A
    // in place.
    EXPECT_EQ(stationOrder(), "A1#1|A2#2|B5#5");

    // Another non-zero low byte is another ensemble: nothing of A goes.
    pushAndWait(list(0x11, {station(1, {(kEnsembleA & 0xFFFF0000u) | 0x07, 9, 0}, 0x11, {"C9"})}),
                "informationStationList");
    // The id here is 0x10E10007: the same upper half as A, with low byte 0x07 in place of 0xE1.
    EXPECT_EQ(stationOrder(), "A1#1|A2#2|B5#5|C9#9");

    // A low byte of 0 matches every low byte: both of those go and the new list stands for them.
    pushAndWait(list(0x11, {station(1, {kEnsembleA & 0xFFFF0000u, 2, 0}, 0x11, {"A2 new"})}), "informationStationList");
    // The id 0x10E10000 clears A1 and A2 (low byte 0xE1) as well as C9 (0x07). B5 has another
    // upper half and stays.
    EXPECT_EQ(stationOrder(), "A2 new#2|B5#5");

    // A list whose first station has fewer than three ids clears nothing; its services still come in.
    pushAndWait(
        list(0x11, {station(2, {kEnsembleB, 6}, 0x11, {"short ids"}), station(2, {kEnsembleB, 6, 0}, 0x11, {"B6"})}),
        "informationStationList");
    // The first station decides what is cleared, and with two ids it names no ensemble to clear,
    // so B5 survives. That station itself is not taken in either.
    EXPECT_EQ(stationOrder(), "A2 new#2|B5#5|B6#6");

    // A service that is no longer receivable leaves the list.
    pushAndWait(
        list(0x11, {station(2, {kEnsembleB, 6, 0}, 0x10, {"B6"}), station(2, {kEnsembleB, 5, 0}, 0x11, {"B5"})}),
        "informationStationList");
    // All services of B are cleared first, then B5 (type 0x11) comes back in while B6 (type 0x10,
    // lowest bit clear) does not.
    EXPECT_EQ(stationOrder(), "A2 new#2|B5#5");
}

TEST_F(StationLists, EqualNamesAreBothKeptTheLaterFirst)
{
    pushAndWait(
        list(0x11, {station(1, {kEnsembleA, 1, 0}, 0x11, {"Same"}), station(1, {kEnsembleA, 2, 0}, 0x11, {"Same"})}),
        "informationStationList");
    // On a tie the new service goes in front of the one already there, so the order depends on the
    // order of arrival.
    EXPECT_EQ(stationOrder(), "Same#2|Same#1");
}

TEST_F(StationLists, EnsemblesAccumulateSortedByNameAndGoWhenUnreceivable)
{
    EXPECT_FALSE(rig.engine.gateway().isAvailableFrequency(225648));
    pushAndWait(list(0x05, {station(225648, {kEnsembleA, 0, 0}, 0x05, {"Zulu Mux"})}), "informationEnsembleList");
    pushAndWait(list(0x05, {station(222064, {kEnsembleB, 0, 0}, 0x05, {"Alpha Mux"})}), "informationEnsembleList");
    std::string const ensembles = lastSignal("informationEnsembleList");
    EXPECT_EQ(ensembles.rfind(R"({"EnsembleList":{"stations":[)", 0), 0u);
    EXPECT_LT(ensembles.find("Alpha Mux"), ensembles.find("Zulu Mux"));
    // Availability follows the ensemble list: both frequencies became known through the pushes
    // above, and one that no ensemble uses stays unavailable.
    EXPECT_TRUE(rig.engine.gateway().isAvailableFrequency(225648));
    EXPECT_TRUE(rig.engine.gateway().isAvailableFrequency(222064));
    EXPECT_FALSE(rig.engine.gateway().isAvailableFrequency(1));

    // The list type stays 0x05; only the station's own type drops to 0x04, with the lowest bit
    // clear, and that removes the ensemble and its frequency.
    pushAndWait(list(0x05, {station(225648, {kEnsembleA, 0, 0}, 0x04, {"Zulu Mux"})}), "informationEnsembleList");
    EXPECT_EQ(lastSignal("informationEnsembleList").find("Zulu Mux"), std::string::npos);
    EXPECT_FALSE(rig.engine.gateway().isAvailableFrequency(225648));
    // The stored list ends with type 4, although the list pushed last had type 5.
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.mEnsembleList.stationType; }), 4u);
}

TEST_F(StationLists, AutostoreListReemitsAndLeavesTheListsAsTheyAre)
{
    pushAndWait(list(0x11, {station(1, {kEnsembleA, 1, 0}, 0x11, {"Kept"})}), "informationStationList");
    // The flag is set directly instead of starting a seek, so that dabsim sends no result list of
    // its own and the test decides when the autostore ends.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        s.mbInAutoStoreMode = 1;
        return 0;
    });

    // While the autostore runs, lists are stored and only the genre list is signalled.
    push(list(0x11, {station(1, {kEnsembleB, 2, 0}, 0x11, {"Stored"}, 12)}));
    ASSERT_TRUE(rig.headUnit.waitSignal("informationGenreList", "Easy_Listening"));
    push(list(0x05, {station(225648, {kEnsembleA, 0, 0}, 0x05, {"Mux"})}));
    rig.headUnit.clearSignals();

    // The autostore result: nothing of it is used, both lists go out as they stand.
    push(list(0x13, {station(9, {kEnsembleB, 9, 0}, 0x11, {"Ignored"})}));
    // The signals were cleared before this push, so these two are emitted for the autostore
    // result. They also show that Stored and Mux, which came in without a list signal, were kept.
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "Stored"));
    ASSERT_TRUE(rig.headUnit.waitSignal("informationEnsembleList", "Mux"));
    EXPECT_EQ(lastSignal("informationStationList").find("Ignored"), std::string::npos);
    EXPECT_EQ(stationOrder(), "Kept#1|Stored#2");
    // The result list also ends the autostore mode, so later lists are signalled as usual.
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.mbInAutoStoreMode; }), 0);
}

TEST_F(StationLists, ListsFromTheDeviceRefreshWithOneTunerAndTwo)
{
    // Two tuners: the refresh asks for the lists; dabsim sends its two ensembles and eight services.
    ASSERT_EQ(rig.headUnit.invoke("requestForceTunerRefresh", "{}"), R"({"code":0,"description":"success"})");
    ASSERT_TRUE(rig.headUnit.waitSignal("informationEnsembleList", "D1 National"));
    // The eight services come in more than one list, so the size is read only after the second
    // signal. Reading it after the first could find part of them.
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "", 10000, 2));
    EXPECT_TRUE(rig.headUnit.waitSignal("informationEnsembleList", "BBC National DAB"));
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); }), 8);

    // One tuner: the refresh is an autostore seek, whose result list ends it.
    getDabSvcConfiguration().setTunerType(eSingleDabTuner);
    // The refresh with two tuners has already sent signals naming the BBC, which would satisfy the
    // wait below before the seek has ended.
    rig.headUnit.clearSignals();
    ASSERT_EQ(rig.headUnit.invoke("requestForceTunerRefresh", "{}"), R"({"code":0,"description":"success"})");
    EXPECT_TRUE(rig.bus.waitDevice(R"("id":"requestControlSeek","updateId":1,)"));
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[9,0,0,0])"));
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "BBC"));
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.mbInAutoStoreMode; }), 0);
    // The result list neither adds nor removes services, so the eight from the first refresh
    // remain.
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); }), 8);

    // A cancel while no autostore runs sends nothing; while one runs it stops it.
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        s.mbInAutoStoreMode = 1;
        return 0;
    });
    ASSERT_EQ(rig.headUnit.invoke("requestCancelTunerRefresh", "{}"), R"({"code":0,"description":"success"})");
    EXPECT_TRUE(rig.bus.waitDevice(R"("args":[0,0,0,1])"));
    // Cancelling ends the mode at once, without a result list from the device.
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.mbInAutoStoreMode; }), 0);
}

TEST_F(StationLists, ListLongerThanOneFragment)
{
    std::vector<std::string> stations;
    for (unsigned int sid = 1; sid <= 200; ++sid) {
        char name[32];
        // Names run against the service ids: sid 1 is "Service 200" and sid 200 is "Service 001".
        // The list thus arrives in reverse and has to be sorted. Three digits keep text order
        // equal to number order.
        std::snprintf(name, sizeof name, "Service %03u", 201 - sid);
        stations.push_back(station(225648, {kEnsembleA, sid, 0}, 0x11, {name, "short", "label"}));
    }
    pushAndWait(list(0x11, stations), "informationStationList");
    std::string const signal = lastSignal("informationStationList");
    // More than 16384 bytes means that the signal is far longer than one block of 4096 and was
    // still put together whole.
    EXPECT_GT(signal.size(), 4096u * 4);
    EXPECT_LT(signal.find("Service 001"), signal.find("Service 200"));
    EXPECT_EQ(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); }),
              200);

    // dabsim's own long lists arrive whole too.
    ASSERT_TRUE(
        rig.bus.dabsim().ok(R"({"cmd":"fault","interface":"station","id":"informationStationList","kind":"long"})"));
    rig.headUnit.clearSignals();
    ASSERT_EQ(rig.headUnit.invoke("requestForceTunerRefresh", "{}"), R"({"code":0,"description":"success"})");
    ASSERT_TRUE(rig.headUnit.waitSignal("informationStationList", "", 10000, 2));
    // The 200 services pushed above stay, because dabsim's lists are for other ensembles, and at
    // least 70 more come in. The bound is a minimum, not an exact count.
    EXPECT_GE(rig.engine.locked([](CDBGWTKPTunerStationServer& s) { return s.g_stationsList.stations.getSize(); }),
              200 + 70);
}

TEST_F(StationLists, LongDeviceNamesAreCutOnCharacterBoundaries)
{
    std::string longName;
    for (int i = 0; i < 100; ++i)
        longName += "\xC3\xA9"; // é, two bytes
    pushAndWait(list(0x11, {station(1, {kEnsembleA, 1, 0}, 0x11, {longName, "P"}),
                            station(1, {kEnsembleA, 1, 4}, 0x11, {"Sec"})}),
                "informationStationList");
    std::string cut;
    // Of the 100 characters (200 bytes) 64 remain, which is 128 bytes, and no character is split.
    // The secondary builds on the same cut name and keeps its own " - Sec" whole.
    for (int i = 0; i < 64; ++i)
        cut += "\xC3\xA9";
    EXPECT_EQ(fullNames(), cut + "|" + cut + " - Sec");
}

TEST_F(StationLists, DeviceSeekDataIsSignalled)
{
    ASSERT_TRUE(
        rig.bus.dabsim().ok(R"({"cmd":"push","interface":"station","id":"informationSeek","args":[[1,225648]]})"));
    // The device's positional [1,225648] becomes an object with named fields for the head unit.
    EXPECT_TRUE(rig.headUnit.waitSignal("informationSeek", R"({"seekData":{"mode":1,"frequency":225648}})"));
}

TEST_F(StationLists, CurrentPropertyIsTheBrowsedStation)
{
    pushAndWait(list(0x11, {station(225648, {kEnsembleA, 2, 0}, 0x11, {"Alpha", "A", "Alpha Display"})}),
                "informationStationList");
    std::string const reply = rig.headUnit.invoke("getProperties", R"({"props":["informationCurrentStation"]})");
    EXPECT_EQ(reply.rfind(R"({"current":{"sel":{"deviceType":16128,"frequency":225648,)", 0), 0u) << reply;
    // The display name is the third name of this primary service, by the rule that DisplayNames
    // checks in detail.
    EXPECT_NE(reply.find(R"("autoSeekContinuedFlag":0,"receptionState":0,"displayName":"Alpha Display")"),
              std::string::npos)
        << reply;
    rig.engine.locked([](CDBGWTKPTunerStationServer& s) {
        // The counter is the index of the browsed station in the list. With one station in it, 5
        // is out of range, and the property turns into a plain text instead of an object.
        s.g_stationCnt = 5;
        return 0;
    });
    EXPECT_EQ(rig.headUnit.invoke("getProperties", R"({"props":["informationCurrentStation"]})"),
              R"({"current":"NO station"})");
}

// The display name rule, on the engine directly.
struct DisplayCase {
    char const* what;
    std::vector<unsigned int> ids;
    std::vector<std::string> names;
    char const* expected;
};

TEST_F(StationLists, DisplayNames)
{
    // The primary table holds service 2 of ensemble A with an empty name 1 and a ten-character name 0.
    pushAndWait(list(0x11, {station(1, {kEnsembleA, 2, 0}, 0x11, {"Ten Chars!", ""})}), "informationStationList");
    // Where a name is cut, 8 characters remain: "Ten Chars!" gives "Ten Char" and "Fourth name"
    // gives "Fourth n". Without a primary, name 3 comes first, and an empty name 3 falls back to
    // name 2. That fallback needs four names: with three the result is empty.
    std::vector<DisplayCase> const cases = {
        {"primary: name 2", {kEnsembleA, 2, 0}, {"a", "b", "Shown"}, "Shown"},
        {"primary without name 2", {kEnsembleA, 2, 0}, {"a", "b"}, ""},
        {"fewer than three ids", {kEnsembleA, 2}, {"a", "b", "Two ids"}, "Two ids"},
        {"secondary: primary's name 0 cut, own name 5",
         {kEnsembleA, 2, 9},
         {"", "", "", "", "", "Five"},
         "Ten Char - Five"},
        {"secondary: own name 4 cut when name 5 is empty",
         {kEnsembleA, 2, 9},
         {"", "", "", "", "Fourth name", ""},
         "Ten Char - Fourth n"},
        {"secondary without primary: own name 3",
         {kEnsembleB, 7, 9},
         {"", "", "", "Three", "", "Five"},
         "Three - Five"},
        {"secondary without primary: own name 2 cut", {kEnsembleB, 7, 9}, {"", "", "Long name two"}, ""},
        {"secondary without primary, four names", {kEnsembleB, 7, 9}, {"", "", "Long name two", ""}, "Long nam"},
        {"secondary: nothing at all", {kEnsembleB, 7, 9}, {}, ""},
    };
    for (DisplayCase const& c : cases) {
        TKPTunerStation::Station s;
        // Ids are added one at a time so that a case can have only two, which makes the service
        // count as a primary.
        for (unsigned int id : c.ids)
            s.sel.id.push_back(id);
        for (std::string const& n : c.names)
            s.name.push_back(CVQString(n.c_str()));
        std::string const got = rig.engine.locked([&](CDBGWTKPTunerStationServer& server) {
            // The output starts with text in it, so the cases that expect an empty name also prove
            // that buildDisplayName clears what was there.
            CVQString out("stale");
            server.buildDisplayName(s, out);
            return std::string(out.c_str());
        });
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

} // namespace
