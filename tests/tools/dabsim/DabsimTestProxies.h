// The system's proxies as dabsim's tests use them: each subscribes to the ids
// it is given once linked and logs what its handlers see as text lines, which
// the tests wait for with a bound; a fixture with dabsim and the proxies'
// connection on its own thread.
#pragma once

#include "tests/support/DabsimProcess.h"
#include "tests/support/XRBInterfacePeers.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dabsimtest {

using testsupport::EventLines;
using testsupport::LinkedProxy;

// Writes both numbers even when a caller passes one or none, so line("versionsFailed", 516) gives
// "versionsFailed 516 0". Expected strings in the tests must carry these filler zeros too.
inline std::string line(const std::string& what, unsigned long a = 0, unsigned long b = 0)
{
    return what + " " + std::to_string(a) + " " + std::to_string(b);
}

// The id list in the constructor and the overrides below belong together: an override whose update
// id is missing from the list is not subscribed to, so its line does not reach the log and a test
// waiting for it runs into its bound.
class StationProxy : public LinkedProxy<CTKPTunerStationXRBProxy> {
public:
    StationProxy()
        : LinkedProxy({TKPTunerStation::UPD_ID_informationCurrentStation,
                       TKPTunerStation::UPD_ID_informationStationList, TKPTunerStation::UPD_ID_informationSeek,
                       TKPTunerStation::UPD_ID_responseStartTune, TKPTunerStation::UPD_ID_responseAbortTune,
                       TKPTunerStation::UPD_ID_responseControlSeek, TKPTunerStation::UPD_ID_responseSetSourceActivity},
                      "DABTunerXRBDevice")
    {
    }
    // "station <name 0> <flags> <type>" and "quality <name 0> <quality 0>".
    void informationCurrentStation(const TKPTunerStation::Station& s) override
    {
        // The name list can be empty; "?" stands in then, so entry 0 is not read from an empty
        // list and the log line keeps its shape.
        const std::string name = s.name.getSize() > 0 ? s.name.get(0)->c_str() : "?";
        log.add(line("station " + name, s.flags, s.stationType));
        // A station without quality values gives no "quality" line at all, so a test can wait for
        // one just where it expects a value. The name is repeated to tie the line to its station.
        if (s.quality.getSize() > 0) {
            log.add(line("quality " + name, *s.quality.get(0)));
        }
    }
    void informationStationList(const TKPTunerStation::StationList& l) override
    {
        // Stored before the line is logged: a test woken by the "list" line must find the list
        // already in the vector.
        lists.push_back(l);
        // Type first, then the number of stations, so a list of three stations of type t logs
        // "list t 3". The content is read from the stored copy.
        log.add(line("list", l.stationType, static_cast<unsigned long>(l.stations.getSize())));
    }
    void informationSeek(const TKPTunerStation::SeekData& d) override { log.add(line("seek", d.mode, d.frequency)); }
    // The answers log h first and the feedback as its number second, so a test can tell apart the
    // answers to requests it made with different values of h.
    void responseStartTune(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("startTune", h, f)); }
    void responseAbortTune(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("abortTune", h, f)); }
    void responseControlSeek(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("controlSeek", h, f)); }
    void responseSetSourceActivity(unsigned int h, TKPTunerTypes::Feedback f) override
    {
        log.add(line("sourceActivity", h, f));
    }

    std::vector<TKPTunerStation::StationList> lists; // main-loop thread; read after waiting on the log
};

// Subscribes to the whole interface, not to a chosen list as the other proxies do. That lets a
// test wait for ATTRIBUTE_COUNT "state" lines and know that the initial updates have all come in.
class TunerControlProxy : public LinkedProxy<CTKPDabTunerControlXRBProxy> {
public:
    TunerControlProxy() : LinkedProxy(everything(), "DABTunerXRBDevice") {}

    // Static because it runs in the constructor's initializer list, before the base class exists.
    // It relies on ids that run without gaps: attribute i has the id UPD_ID_ATTRIBUTE_BASE + i,
    // response i the id UPD_ID_RESPONSE_BASE + i, with i from 0 to count - 1.
    static std::vector<unsigned int> everything()
    {
        std::vector<unsigned int> ids;
        for (unsigned int i = 0; i < TKPDabTunerControl::ATTRIBUTE_COUNT; ++i) {
            ids.push_back(XRB::UPD_ID_ATTRIBUTE_BASE + i);
        }
        for (unsigned int i = 0; i < TKPDabTunerControl::RESPONSE_COUNT; ++i) {
            ids.push_back(XRB::UPD_ID_RESPONSE_BASE + i);
        }
        return ids;
    }

    // Every handler logs "<what> <a> <b>".
    void requestGetFirmwareVersionsFailed(XRB::ResultType r) override { log.add(line("versionsFailed", r)); }
    // Logs the raw update id, which can be that of a request or of a response. The fault test sees
    // both for the firmware versions: "invalid 2 0" for the request, "invalid 2147483650 0" for
    // the response.
    void responseInvalid(TKPDabTunerControl::UpdateIdEnum id) override { log.add(line("invalid", id)); }
    void responseStatusPoolVersion(const TKPDabTunerControl::VersionNumber& v) override
    {
        // The digit after "response" is part of the fixed text; the version follows it, so version
        // 4.2 reads "response 0 4 2".
        log.add(line("response 0", v.majorVersion, v.minorVersion));
    }
    void responseStatusRequiredFirmwareVersion(const TKPDabTunerControl::VersionNumber& v) override
    {
        log.add(line("response 1", v.majorVersion, v.minorVersion));
    }
    void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& v) override
    {
        // Logs just the number of versions: an answer with 700 entries reads "response 2 700 0".
        log.add(line("response 2", static_cast<unsigned long>(v.getSize())));
    }
    void responseSwapTunerRoles(TKPDabTunerControl::Tuner t1, TKPDabTunerControl::Tuner t2) override
    {
        log.add(line("response 3", t1, t2));
    }
    void responseFrequencyLabel(const CVQString& label) override
    {
        // The label goes into the text part, so the two filler zeros follow it: label "5C" reads
        // "response 4 5C 0 0".
        log.add(line(std::string("response 4 ") + label.c_str()));
    }
    void responseTunerParameter(unsigned int p, unsigned int v) override { log.add(line("response 5", p, v)); }

    void onDeviceStateUpdate(TKPDabTunerControl::DeviceState, XRB::DataStateType s) override
    {
        // The value is not logged; the 0 is fixed, and a test can check just the data state here.
        attr("deviceState", 0, s);
    }
    // A bool becomes 1 or 0 in the line, so a valid true reads "attr linking 1 2".
    void onDAB2DABLinkingSwitchUpdate(bool v, XRB::DataStateType s) override { attr("linking", v, s); }
    void onDynamicRangeControlSwitchUpdate(bool v, XRB::DataStateType s) override { attr("drc", v, s); }
    void onCodingDataUpdate(const TKPDabTunerControl::CodingData& v, XRB::DataStateType s) override
    {
        attr("codingData", v.codingFlags, s);
    }
    void onHwErrorUpdate(const TVQVector<TKPDabTunerControl::ModuleError>& v, XRB::DataStateType s) override
    {
        // Size of the list, not its content. The entries themselves can be read through
        // hwErrorCache().
        attr("hwError", static_cast<unsigned long>(v.getSize()), s);
    }
    void onReferenceTimeUpdate(const TKPDabTunerControl::DateAndTime&, XRB::DataStateType s) override
    {
        // As with the device state, the 0 is fixed and does not come from the time received.
        attr("referenceTime", 0, s);
    }
    void onLBandSwitchUpdate(bool v, XRB::DataStateType s) override { attr("lBand", v, s); }
    void onTunerStateUpdate(const TVQVector<TKPDabTunerControl::TunerState>& v, XRB::DataStateType s) override
    {
        attr("tunerState", static_cast<unsigned long>(v.getSize()), s);
    }
    void onTunerQualityUpdate(const TVQVector<TKPDabTunerControl::TunerQuality>& v, XRB::DataStateType s) override
    {
        attr("tunerQuality", static_cast<unsigned long>(v.getSize()), s);
    }
    void onDiagSwitchUpdate(bool v, XRB::DataStateType s) override { attr("diag", v, s); }

    // The cache of the hardware-error list as the proxy keeps it (main-loop thread; read when it is quiet).
    const TXRBAttribute<TVQVector<TKPDabTunerControl::ModuleError>>& hwErrorCache() const { return mHwError; }

private:
    // Logs two lines for each update, for example "attr diag 1 2" and then "state 2". The second
    // names no attribute, so a test can count updates by data state alone; because it comes last,
    // the attribute's own line is already in the log when that count is reached.
    void attr(const char* name, unsigned long value, XRB::DataStateType state)
    {
        log.add(line(std::string("attr ") + name, value, state));
        log.add("state " + std::to_string(state));
    }
};

// Its updates log a single line with the data state as the last number. There is no separate
// "state" line as in TunerControlProxy, so tests wait for each attribute by name.
class FollowingMasterProxy : public LinkedProxy<CTKPTunerFollowingMasterXRBProxy> {
public:
    FollowingMasterProxy()
        : LinkedProxy({TKPTunerFollowingMaster::UPD_ID_followingSwitch, TKPTunerFollowingMaster::UPD_ID_followingState,
                       TKPTunerFollowingMaster::UPD_ID_codingFlags, TKPTunerFollowingMaster::UPD_ID_correlationDataList,
                       TKPTunerFollowingMaster::UPD_ID_followingModes,
                       TKPTunerFollowingMaster::UPD_ID_responseGetEngineeringParam},
                      "FollowingMaster")
    {
    }
    void onFollowingSwitchUpdate(bool v, XRB::DataStateType s) override { log.add(line("attr followingSwitch", v, s)); }
    void onFollowingStateUpdate(const TKPTunerFollowingMaster::FollowingState& v, XRB::DataStateType s) override
    {
        // Of the whole state just the master is logged; a change in another field gives the same
        // line again.
        log.add(line("attr followingState", v.master, s));
    }
    void onCodingFlagsUpdate(unsigned int v, XRB::DataStateType s) override { log.add(line("attr codingFlags", v, s)); }
    void onCorrelationDataListUpdate(const TVQVector<TKPTunerFollowingMaster::CorrelationData>& v,
                                     XRB::DataStateType s) override
    {
        log.add(line("attr correlation", static_cast<unsigned long>(v.getSize()), s));
    }
    void onFollowingModesUpdate(const TVQVector<TKPTunerFollowingMaster::FollowingMode>& v,
                                XRB::DataStateType s) override
    {
        log.add(line("attr followingModes", static_cast<unsigned long>(v.getSize()), s));
    }
    void responseGetEngineeringParam(TKPTunerFollowingMaster::EngineeringParam p, unsigned int v) override
    {
        // Parameter first, then its value: parameter 3 set to 33 reads "engineering 3 33".
        log.add(line("engineering", p, v));
    }
};

class AnnouncementProxy : public LinkedProxy<CTKPTunerAnnouncementXRBProxy> {
public:
    AnnouncementProxy()
        : LinkedProxy({TKPTunerAnnouncement::UPD_ID_filters, TKPTunerAnnouncement::UPD_ID_announcements,
                       TKPTunerAnnouncement::UPD_ID_currentStation, TKPTunerAnnouncement::UPD_ID_tunerState,
                       TKPTunerAnnouncement::UPD_ID_responseSetFilter, TKPTunerAnnouncement::UPD_ID_responseAbort,
                       TKPTunerAnnouncement::UPD_ID_responseStartTune,
                       TKPTunerAnnouncement::UPD_ID_informationCurrentAnnouncement},
                      "DABTunerXRBDevice")
    {
    }
    void onFiltersUpdate(const TVQVector<TKPTunerAnnouncement::Filter>& v, XRB::DataStateType s) override
    {
        log.add(line("attr filters", static_cast<unsigned long>(v.getSize()), s));
    }
    void onAnnouncementsUpdate(const TVQVector<TKPTunerAnnouncement::Announcement>& v, XRB::DataStateType s) override
    {
        log.add(line("attr announcements", static_cast<unsigned long>(v.getSize()), s));
    }
    void onCurrentStationUpdate(const TKPTunerAnnouncement::Station& v, XRB::DataStateType s) override
    {
        // Logs the second id of the selector, which is where cannedSelector() puts the sid. A
        // selector with fewer than two ids logs 0 and is not read past its end.
        log.add(line("attr currentStation", v.sel.id.getSize() > 1 ? *v.sel.id.get(1) : 0, s));
    }
    void onTunerStateUpdate(const TKPTunerAnnouncement::TunerState& v, XRB::DataStateType s) override
    {
        log.add(line("attr tunerState", v.flags, s));
    }
    // The first number is the one given to the request: requestSetFilter(filter, 9) answered with
    // feedback 0 reads "setFilter 9 0".
    void responseSetFilter(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("setFilter", h, f)); }
    void responseAbort(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("abort", h, f)); }
    void responseStartTune(unsigned int h, TKPTunerTypes::Feedback f) override { log.add(line("startTune", h, f)); }
    void informationCurrentAnnouncement(const TKPTunerAnnouncement::Announcement& a) override
    {
        // Has no filler zeros, unlike the lines built with line(): the text ends with the name, as
        // in "announcement Traffic".
        log.add(std::string("announcement ") + a.name.c_str());
    }
};

// dabsim with its broker, and the four proxies; those a test links run on one
// connection thread, which stops before they go.
class DabsimTest : public ::testing::Test {
protected:
    // Must run before link(), since the proxies need the broker that is started here. It returns
    // void because ASSERT_TRUE can be used just in functions that do.
    void startDabsim(const std::vector<std::string>& args = {})
    {
        ASSERT_TRUE(dabsim.start(testsupport::dabsimExecutable(), testsupport::brokerExecutable(), args));
    }
    // Adds the proxies, runs the connection and waits until each is linked.
    template <class... P>
    void link(P&... proxies)
    {
        // A braced list is evaluated left to right, so the proxies are added in the order of the
        // arguments. At least one is needed, as an array cannot have size zero.
        const bool added[] = {thread.connection.add(proxies)...};
        for (bool a : added) {
            ASSERT_TRUE(a);
        }
        // Started after the last add(), so the proxies are all on the connection before its thread
        // runs.
        ASSERT_TRUE(thread.start());
        // The waits run one after the other, each with its own bound, and they all finish before
        // the first check. With several unlinked proxies the bounds add up.
        const bool linked[] = {proxies.log.waitFor("connected")...};
        for (bool l : linked) {
            ASSERT_TRUE(l);
        }
    }
    // The main loop ends before any proxy goes; dabsim must end cleanly (a
    // sanitizer finding in it shows as another exit status).
    void TearDown() override
    {
        thread.stop();
        // A test that did not get as far as a running dabsim has no process to stop and no exit
        // status to check.
        if (dabsim.pid() > 0) {
            EXPECT_EQ(dabsim.stop(), 0);
        }
    }

    // Members are destroyed in reverse order, so the order here matters: the thread goes first,
    // then the proxies it serves, and dabsim last. Keep thread at the end when adding a proxy.
    testsupport::DabsimProcess dabsim;
    StationProxy station;
    TunerControlProxy control;
    FollowingMasterProxy master;
    AnnouncementProxy announcement;
    testsupport::ConnectionThread thread;
};

// The selector of a station of the canned band.
inline TKPTunerStation::StationSelector cannedSelector(unsigned int frequency, unsigned int ensemble, unsigned int sid)
{
    // The order is fixed: ensemble at index 0, sid at index 1, then a 0. AnnouncementProxy reads
    // index 1 when it logs the current station.
    TVQVector<unsigned int> ids;
    (void)ids.push_back(ensemble);
    (void)ids.push_back(sid);
    (void)ids.push_back(0);
    return TKPTunerStation::StationSelector(TKPTunerTypes::DEVICE_TYPE_DAB, frequency, ids);
}

} // namespace dabsimtest
