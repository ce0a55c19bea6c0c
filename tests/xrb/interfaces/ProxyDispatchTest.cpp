// How a proxy turns incoming messages into handler calls and cache updates:
// the result matrix, clean decoding, and list attributes replaced whole.
#include "tests/support/XRBTestStreams.h"
#include "xrb/interfaces/CTKPDabTunerControlXRBProxy.h"
#include "xrb/interfaces/CTKPTunerAnnouncementXRBProxy.h"
#include "xrb/interfaces/CTKPTunerFollowingMasterXRBProxy.h"
#include "xrb/interfaces/CTKPTunerStationXRBProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::Bytes;
using testsupport::encode;
using testsupport::PayloadIStream;

namespace {

using namespace TKPTunerAnnouncement;

// Joins a name and two numbers with single spaces. States, results and ids are all passed as
// unsigned long, so they print in decimal: id 0xC0000000 appears in the expected lines as
// 3221225472.
std::string text(const char* what, unsigned long a, unsigned long b)
{
    return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
}

// Each overridden handler appends one line to events, so a test sees which handlers ran, in what
// order and with which values. The accessors open the cached attributes to the test, since a
// handler call alone does not show what the proxy stored.
class RecordingAnnouncementProxy : public CTKPTunerAnnouncementXRBProxy {
public:
    RecordingAnnouncementProxy() : CTKPTunerAnnouncementXRBProxy("DABTunerXRBDevice") {}

    void componentConnected() override {}
    void componentDisconnected() override {}

    // The line holds the list size, then the state as a number: 1 is invalid and 2 is valid, so
    // "filters 2 1" means two filters still cached but marked invalid. An update must never be
    // reported with the state of an attribute that was not heard of yet.
    void onFiltersUpdate(const TVQVector<Filter>& filters, XRB::DataStateType state) override
    {
        events.push_back(text("filters", static_cast<unsigned long>(filters.getSize()), state));
        EXPECT_NE(state, XRB::DATA_STATE_NONE);
    }
    void onCurrentStationUpdate(const Station& station, XRB::DataStateType state) override
    {
        events.push_back(text("currentStation", station.sel.frequency, state));
        EXPECT_NE(state, XRB::DATA_STATE_NONE);
    }
    // The trailing 0 only fills the second place of text(); the first number is the result code,
    // such as 517 for a busy request.
    void requestAbortFailed(XRB::ResultType result) override { events.push_back(text("abortFailed", result, 0)); }
    void requestUnblockStationFailed(XRB::ResultType result) override
    {
        events.push_back(text("unblockFailed", result, 0));
    }
    void responseInvalid(UpdateIdEnum id) override { events.push_back(text("invalid", id, 0)); }
    void responseSetFilter(unsigned int handle, TKPTunerTypes::Feedback feedback) override
    {
        events.push_back(text("setFilter", handle, feedback));
    }
    void informationCurrentAnnouncement(const Announcement& a) override
    {
        events.push_back(text("announcement", a.source.frequency, a.repeated));
    }

    // Returns a reference to the live cache, so a read after processResponse shows what that
    // message left behind.
    const TXRBAttribute<TVQVector<Filter>>& filters() const { return mFilters; }
    const TXRBAttribute<Station>& currentStation() const { return mCurrentStation; }

    std::vector<std::string> events;
};

// The frequency tells one test filter from another; the other fields stay as the constructor sets
// them, apart from priority.
Filter filterAt(unsigned int frequency)
{
    Filter f;
    f.source.frequency = frequency;
    f.priority = 1;
    return f;
}

Station stationAt(unsigned int frequency)
{
    Station s;
    s.sel.frequency = frequency;
    s.activeSource = true;
    return s;
}

TVQVector<Filter> twoFilters()
{
    TVQVector<Filter> v;
    v.push_back(filterAt(1));
    v.push_back(filterAt(2));
    return v;
}

// Makes a payload that ends inside its last field. The argument is taken by value, so the caller's
// bytes stay whole; it must hold at least one byte, because pop_back needs an element to remove.
Bytes withoutLastByte(Bytes b)
{
    b.pop_back();
    return b;
}

// One message and its outcome: id and result go into the stream with the payload, and expected is
// the complete list of event lines. An empty list states that no handler may run.
struct Step {
    const char* what;
    unsigned int id;
    unsigned int result;
    Bytes payload;
    std::vector<std::string> expected;
};

// One proxy lives through every step in order, so later steps see the cache
// that earlier ones left.
TEST(ProxyDispatchTest, ResultMatrixOverOneProxyLife)
{
    Announcement announcement;
    announcement.source.frequency = 5;
    announcement.repeated = false;

    // The order of the rows matters. The first row must meet an empty cache to give "filters 0 1",
    // and the third reports two filters only because the second stored them. In the same way the
    // shortened station 8 is followed by "currentStation 7 1", which proves that 7 survived the
    // failed decoding. Put new rows where the cache they leave does not upset the rows below or
    // the checks after the loop.
    const Step steps[] = {
        {"invalid before any value", UPD_ID_filters, XRB::RESULT_DATA_INVALID, {}, {"filters 0 1"}},
        {"first value", UPD_ID_filters, XRB::RESULT_DATA_OK, encode(twoFilters()), {"filters 2 2"}},
        {"invalid keeps the value", UPD_ID_filters, XRB::RESULT_DATA_INVALID, {}, {"filters 2 1"}},
        {"513 on an attribute",
         UPD_ID_filters,
         XRB::RESULT_INVALID,
         encode(TVQVector<Filter>()),
         {"invalid 3221225472 0"}},
        {"short attribute value", UPD_ID_filters, XRB::RESULT_DATA_OK, withoutLastByte(encode(twoFilters())), {}},
        {"empty list", UPD_ID_filters, XRB::RESULT_DATA_OK, encode(TVQVector<Filter>()), {"filters 0 2"}},
        {"station value", UPD_ID_currentStation, XRB::RESULT_DATA_OK, encode(stationAt(7)), {"currentStation 7 2"}},
        {"short station value", UPD_ID_currentStation, XRB::RESULT_DATA_OK, withoutLastByte(encode(stationAt(8))), {}},
        {"any other result invalidates", UPD_ID_currentStation, XRB::RESULT_OK, {}, {"currentStation 7 1"}},
        {"busy on a request id", UPD_ID_requestAbort, XRB::RESULT_REQUEST_BUSY, encode(0), {"abortFailed 517 0"}},
        {"error on a request id",
         UPD_ID_requestUnblockStation,
         XRB::RESULT_REQUEST_ERROR,
         encode(0),
         {"unblockFailed 516 0"}},
        {"response", UPD_ID_responseSetFilter, XRB::RESULT_OK, encode(9u, 4u), {"setFilter 9 4"}},
        {"response, extra bytes", UPD_ID_responseSetFilter, XRB::RESULT_OK, encode(9u, 4u, 1u), {"setFilter 9 4"}},
        {"busy on a response id", UPD_ID_responseSetFilter, XRB::RESULT_REQUEST_BUSY, encode(0u, 0u), {}},
        {"error on a response id", UPD_ID_responseSetFilter, XRB::RESULT_REQUEST_ERROR, encode(0u, 0u), {}},
        {"short response", UPD_ID_responseSetFilter, XRB::RESULT_OK, encode(9u), {}},
        {"513 on a response", UPD_ID_responseSetFilter, XRB::RESULT_INVALID, encode(9u, 4u), {"invalid 2147483648 0"}},
        {"information",
         UPD_ID_informationCurrentAnnouncement,
         XRB::RESULT_OK,
         encode(announcement),
         {"announcement 5 0"}},
        {"information without its last field",
         UPD_ID_informationCurrentAnnouncement,
         XRB::RESULT_OK,
         withoutLastByte(encode(announcement)),
         {}},
        {"unknown response id", 0x80000004u, XRB::RESULT_OK, encode(1u, 1u), {}},
        {"unknown attribute id", 0xC0000004u, XRB::RESULT_DATA_OK, encode(1u), {}},
        {"unknown request id", 4u, XRB::RESULT_REQUEST_BUSY, encode(0), {}},
        {"interface version id", XRB::UPD_ID_implVersion, XRB::RESULT_OK, encode(1u), {}},
    };

    // Built once outside the loop; a fresh proxy for each step would lose the cached values that
    // later rows expect.
    RecordingAnnouncementProxy proxy;
    EXPECT_EQ(proxy.filters().state, XRB::DATA_STATE_NONE);
    for (const Step& step : steps) {
        // Only the log is emptied between steps, the cache is kept, so each comparison covers one
        // message.
        proxy.events.clear();
        PayloadIStream s(step.payload, step.id, step.result);
        proxy.processResponse(s);
        // Compares the whole log, so an extra or repeated handler call fails the step as a missing
        // one does.
        EXPECT_EQ(proxy.events, step.expected) << step.what;
    }
    // The short updates changed nothing: the last clean values are cached.
    EXPECT_EQ(proxy.filters().value.getSize(), 0);
    // The last message for filters was the empty list with a good result, so a size of 0 is here a
    // valid value and not a missing one.
    EXPECT_EQ(proxy.filters().state, XRB::DATA_STATE_VALID);
    // Value and state are kept apart: RESULT_OK on the attribute id changed the state to invalid,
    // yet station 7 can still be read.
    EXPECT_EQ(proxy.currentStation().value, stationAt(7));
    EXPECT_EQ(proxy.currentStation().state, XRB::DATA_STATE_INVALID);
}

// The payload is a complete station, so only the result code can stop it from being stored. The
// message goes to responseInvalid with id 3221225474, which is 0xC0000002, and the attribute keeps
// both its default value and its initial state.
TEST(ProxyDispatchTest, InvalidResultLeavesTheCacheAlone)
{
    RecordingAnnouncementProxy proxy;
    PayloadIStream s(encode(stationAt(3)), UPD_ID_currentStation, XRB::RESULT_INVALID);
    proxy.processResponse(s);
    EXPECT_EQ(proxy.events, std::vector<std::string>{"invalid 3221225474 0"});
    EXPECT_EQ(proxy.currentStation().state, XRB::DATA_STATE_NONE);
    EXPECT_EQ(proxy.currentStation().value, Station());
}

// Stores what the handlers receive in plain members instead of text lines, for tests that look at
// single values.
class TunerControlProxy : public CTKPDabTunerControlXRBProxy {
public:
    TunerControlProxy() : CTKPDabTunerControlXRBProxy("DABTunerXRBDevice") {}
    void componentConnected() override {}
    void componentDisconnected() override {}
    void onTunerStateUpdate(const TVQVector<TKPDabTunerControl::TunerState>& states,
                            XRB::DataStateType /*state*/) override
    {
        sizes.push_back(states.getSize());
    }
    void onReferenceTimeUpdate(const TKPDabTunerControl::DateAndTime& time, XRB::DataStateType /*state*/) override
    {
        offset = time.localTimeOffset;
    }
    // Kept as an unsigned int, so that a value without a named enumerator can be compared as a
    // number.
    void onDeviceStateUpdate(TKPDabTunerControl::DeviceState value, XRB::DataStateType /*state*/) override
    {
        deviceState = value;
    }
    void responseStatusFirmwareVersions(const TVQVector<TKPDabTunerControl::VersionNumber>& versions) override
    {
        versionCount = versions.getSize();
    }

    // One entry per update, which shows both how often the handler ran and how long the list was
    // each time.
    std::vector<int> sizes;
    int offset = 0;
    unsigned int deviceState = 0;
    // Starts at -1 because 0 would look the same as a response with an empty list.
    int versionCount = -1;
};

// The second, shorter list must leave exactly three elements. Appending to the cached list would
// report 13, and overwriting only the first three elements would report 10.
TEST(ProxyDispatchTest, ListAttributeIsReplacedWhole)
{
    TunerControlProxy proxy;
    TVQVector<TKPDabTunerControl::TunerState> ten;
    ten.resize(10);
    ten.get(9)->service.label = "last";
    TVQVector<TKPDabTunerControl::TunerState> three;
    three.resize(3);
    const unsigned int id = TKPDabTunerControl::UPD_ID_tunerState;
    PayloadIStream first(encode(ten), id, XRB::RESULT_DATA_OK);
    proxy.processResponse(first);
    PayloadIStream second(encode(three), id, XRB::RESULT_DATA_OK);
    proxy.processResponse(second);
    EXPECT_EQ(proxy.sizes, (std::vector<int>{10, 3}));
}

TEST(ProxyDispatchTest, ValuesReachHandlersAsSent)
{
    TunerControlProxy proxy;
    TKPDabTunerControl::DateAndTime time;
    // A negative offset shows that the sign survives encoding and decoding.
    time.localTimeOffset = -3;
    PayloadIStream t(encode(time), TKPDabTunerControl::UPD_ID_referenceTime, XRB::RESULT_DATA_OK);
    proxy.processResponse(t);
    EXPECT_EQ(proxy.offset, -3);

    // Enumerations carry values beyond any named member.
    PayloadIStream d(encode(0xFFFFFFF0u), TKPDabTunerControl::UPD_ID_deviceState, XRB::RESULT_DATA_OK);
    proxy.processResponse(d);
    EXPECT_EQ(proxy.deviceState, 0xFFFFFFF0u);

    // This id is a response, so it is sent with RESULT_OK, while the two attributes above need
    // RESULT_DATA_OK to deliver a value.
    TVQVector<TKPDabTunerControl::VersionNumber> versions;
    versions.resize(2);
    PayloadIStream v(encode(versions), TKPDabTunerControl::UPD_ID_responseStatusFirmwareVersions, XRB::RESULT_OK);
    proxy.processResponse(v);
    EXPECT_EQ(proxy.versionCount, 2);
}

class StationProxy : public CTKPTunerStationXRBProxy {
public:
    StationProxy() : CTKPTunerStationXRBProxy("DABTunerXRBDevice") {}
    void componentConnected() override {}
    void componentDisconnected() override {}
    void responseInvalid(TKPTunerStation::UpdateIdEnum id) override { events.push_back(text("invalid", id, 0)); }
    // Logs the mode as a number, so values need no name to show up in the expected line.
    void informationSeek(const TKPTunerStation::SeekData& seek) override
    {
        events.push_back(text("seek", seek.mode, seek.frequency));
    }
    void responseStartTune(unsigned int handle, TKPTunerTypes::Feedback feedback) override
    {
        events.push_back(text("startTune", handle, feedback));
    }
    void informationStationList(const TKPTunerStation::StationList& list) override
    {
        events.push_back(text("list", static_cast<unsigned long>(list.stations.getSize()), list.stationType));
    }
    std::vector<std::string> events;
};

// In this interface the informations take the first response ids, up to seek at 0x80000002, and
// the responses follow from 0x80000003. A proxy that numbered them the other way round would call
// the wrong handler. Id 0x80000007 lies one past the last, so its message is dropped without any
// call.
TEST(ProxyDispatchTest, StationInformationsComeBeforeResponses)
{
    TKPTunerStation::SeekData seek;
    seek.mode = TKPTunerStation::SeekMode(9);
    seek.frequency = 174928;
    // No station is added, so the list must arrive with size 0 and still carry its type, giving
    // "list 0 3".
    TKPTunerStation::StationList empty;
    empty.stationType = 3;
    const Step steps[] = {
        {"seek", 0x80000002u, XRB::RESULT_OK, encode(seek), {"seek 9 174928"}},
        {"seek, 513", 0x80000002u, XRB::RESULT_INVALID, encode(seek), {"invalid 2147483650 0"}},
        {"start tune", 0x80000003u, XRB::RESULT_OK, encode(11u, 5u), {"startTune 11 5"}},
        {"empty station list", 0x80000001u, XRB::RESULT_OK, encode(empty), {"list 0 3"}},
        {"past the last", 0x80000007u, XRB::RESULT_OK, encode(1u, 1u), {}},
    };
    StationProxy proxy;
    for (const Step& step : steps) {
        proxy.events.clear();
        PayloadIStream s(step.payload, step.id, step.result);
        proxy.processResponse(s);
        EXPECT_EQ(proxy.events, step.expected) << step.what;
    }
}

} // namespace
