// Arbitrary parameter texts through the request parameter reader with the member tables of
// the station, tuner-control, following-master and announcement services, and through the
// range check of numbers by key: nothing may crash or read past the text, a reported key
// lies inside the text, a whole read leaves the stream just past a "}", and a text the
// tuner-control table reads whole has every value inside its field.
#include "FuzzSetup.h"

#include "app/bridges/TunerControlParameters.h"
#include "app/json/JSONTKPTunerAnnouncement.h"
#include "app/json/JSONTKPTunerFollowingMaster.h"
#include "app/json/JSONTKPTunerStation.h"
#include "app/json/JSONTKPTunerTypes.h"
#include "app/json/RequestParameters.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using RequestParameters::member;
using RequestParameters::Member;
using RequestParameters::Outcome;
using RequestParameters::Result;
using RequestParameters::UnknownKey;

struct Text {
    const char* begin;
    std::size_t length;
};

void checkReport(const void* context, std::string_view key)
{
    const Text& t = *static_cast<const Text*>(context);
    if (key.data() < t.begin || key.data() + key.size() > t.begin + t.length) {
        std::abort();
    }
}

template <std::size_t N>
Outcome readChecked(const Text& t, const Member (&members)[N], UnknownKey rule)
{
    CJSONIStream s(t.begin);
    const Outcome outcome = RequestParameters::read(s, members, N, rule, {&checkReport, &t});
    if (s.mPos < t.begin || s.mPos > t.begin + t.length) {
        std::abort();
    }
    if (outcome.whole() && (s.mErrorPos != nullptr || s.mPos[-1] != '}')) {
        std::abort();
    }
    if (outcome.result == Result::Malformed && s.mErrorPos == nullptr) {
        std::abort();
    }
    return outcome;
}

void tunerControl(const Text& t)
{
    using namespace TunerControlParameters;
    bool flag = false;
    unsigned int number = 0;
    CVQString label;
    TKPDabTunerControl::TunerRole role{};
    TKPDabTunerControl::RegionCode region{};
    TKPDabTunerControl::BandType band{};
    TVQVector<TKPDabTunerControl::FrequencyElement> table;
    const Member members[] = {
        member("switch", flag),           member("value", number, readWord),    member("label", label),
        member("role", role, readRole),   member("region", region, readRegion), member("band", band, readBand),
        member("table", table, readTable)};
    if (readChecked(t, members, UnknownKey::ValueAsKey).whole() && table.getSize() > MAX_FREQUENCY_TABLE) {
        std::abort();
    }
}

void followingAndAnnouncement(const Text& t)
{
    using namespace RequestParameters;
    const Range ranges[] = {u32("frequency"), i32("mode"), i16("delay")};
    (void)numbersInRange(t.begin, ranges);
    TKPTunerAnnouncement::StationSelector selector;
    TKPTunerAnnouncement::AnnouncementType type{};
    TVQVector<TKPTunerFollowingMaster::CorrelationData> list;
    CVQBuffer data;
    int mode = 0;
    const Member members[] = {member("station", selector), member("annType", type),
                              member("correlationDataList", list, TKPTunerFollowingMaster::fromJSON),
                              member("evData", data), member("mode", mode)};
    (void)numbersInRange(t.begin, ranges, members, UnknownKey::ValueAsKey);
    (void)readChecked(t, members, UnknownKey::Fails);
    (void)readChecked(t, members, UnknownKey::ValueAsKey);
}

void station(const Text& t)
{
    TKPTunerStation::StationSelector selector;
    unsigned char preset = 0xFF;
    signed char direction = 0;
    TVQVector<CVQString> props;
    const Member members[] = {member("station", selector), member("presetID", preset), member("direction", direction),
                              member("props", props, TKPTunerTypes::fromJSON)};
    const Outcome outcome = readChecked(t, members, UnknownKey::ValueAsKey);
    if (outcome.has(1) && std::strstr(t.begin, "\"presetID\"") == nullptr) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The readers take NUL-terminated texts, as the D-Bus layer hands them over.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Text t{text.c_str(), std::strlen(text.c_str())};
    tunerControl(t);
    followingAndAnnouncement(t);
    station(t);
    return 0;
}
