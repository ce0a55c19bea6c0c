// Arbitrary parameter texts through the request readers of the station,
// tuner-control, following-master and announcement services: nothing may
// crash or read past the text, and a text the tuner-control reader takes as
// clean has every value inside its field.
#include "FuzzSetup.h"

#include "app/bridges/FollowingMasterAnnouncementRequests.h"
#include "app/bridges/TunerControlParameters.h"
#include "app/json/JSONTKPTunerStation.h"
#include "app/json/JSONTKPTunerTypes.h"
#include "app/station/StationParams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void tunerControl(const char* text)
{
    bool flag = false;
    unsigned int number = 0;
    CVQString label;
    TKPDabTunerControl::TunerRole role{};
    TKPDabTunerControl::RegionCode region{};
    TKPDabTunerControl::BandType band{};
    TVQVector<TKPDabTunerControl::FrequencyElement> table;
    using namespace TunerControlParameters;
    const Key keys[] = {key("switch", flag),   key("value", number), key("label", label), key("role", role),
                        key("region", region), key("band", band),    key("table", table)};
    const UnknownKeyReport report{"fuzz", false, false};
    if (parse(text, keys, report) == Outcome::Ok && table.getSize() > MAX_FREQUENCY_TABLE) {
        std::abort();
    }
}

void followingAndAnnouncement(const char* text)
{
    using namespace RequestText;
    const Range ranges[] = {u32("frequency"), i32("mode"), i16("delay")};
    (void)numbersInRange(text, ranges);
    unsigned int frequency = 0;
    (void)readObject(
        text,
        [&frequency](CJSONIStream& s, const std::string& key) {
            if (key != "frequency") {
                return false;
            }
            s >> frequency;
            return true;
        },
        [](const std::string&) {});
}

void station(const char* text)
{
    TKPTunerStation::StationSelector selector;
    unsigned char preset = 0xFF;
    bool unknown = false;
    (void)StationParams::read(
        text, "fuzz",
        [&](StationParams::Key const& key, CJSONIStream& in) {
            if (key.is("station")) {
                TKPTunerStation::fromJSON(in, selector);
                return true;
            }
            if (key.is("presetID")) {
                JSON::fromJSON(in, preset);
                return true;
            }
            return false;
        },
        &unknown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The readers take NUL-terminated texts, as the D-Bus layer hands them over.
    const std::string text(reinterpret_cast<const char*>(data), size);
    tunerControl(text.c_str());
    followingAndAnnouncement(text.c_str());
    station(text.c_str());
    return 0;
}
