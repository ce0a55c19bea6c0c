#include "app/json/JSONTKPTunerAnnouncement.h"

#include "app/json/JSONCodec.h"
#include "framework/trace/CVQTraceScopeDef.h"

namespace {

CVQTraceScopeDef gsJSONProcessDef("radiomux_JSONTKPTunerAnnouncement", "JSONProcess");
// Kept open for the whole run: the unit's messages have no function of their own.
CVQTraceScope gsJSONProcess(gsJSONProcessDef);

void traceUnknownKey(const char* typeName, const char* key)
{
    gsJSONProcess.sendFormattedMessage("Unknown Struct Member %s &::%s", typeName, key);
}

struct AnnouncementShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::UnknownKeyReport kReport = &traceUnknownKey;
};

} // namespace

// "deviceType" uint, "frequency" uint, "id" array of uint. Its messages carry
// the station selector's name, as the station codec's do.
template <>
struct JSONCodec::Shape<TKPTunerAnnouncement::StationSelector> : AnnouncementShape {
    static constexpr const char* kName = "TKPTunerStation::StationSelector";
    static constexpr int maxElements(std::string_view key)
    {
        return JSONCodec::selectorIdBound(key, RequestBounds::kMaxAnnouncementSelectorIds);
    }
};

// "sel" selector, "flags" uint
template <>
struct JSONCodec::Shape<TKPTunerAnnouncement::TunerState> : AnnouncementShape {
    static constexpr const char* kName = "TKPTunerAnnouncement::TunerState";
};

// "sel" selector, "activeSource" 0/1
template <>
struct JSONCodec::Shape<TKPTunerAnnouncement::Station> : AnnouncementShape {
    static constexpr const char* kName = "TKPTunerAnnouncement::Station";
};

// "source" selector, "type" int, "state" int, "name" string, "repeated" 0/1
template <>
struct JSONCodec::Shape<TKPTunerAnnouncement::Announcement> : AnnouncementShape {
    static constexpr const char* kName = "TKPTunerAnnouncement::Announcement";
};

// "source" selector, "type" int, "enable" 0/1, "priority" 16-bit
template <>
struct JSONCodec::Shape<TKPTunerAnnouncement::Filter> : AnnouncementShape {
    static constexpr const char* kName = "TKPTunerAnnouncement::Filter";
};

namespace TKPTunerAnnouncement {

using JSONCodec::Strings;

// clang-format off
void toJSON(CJSONOStream& s, const StationSelector& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TunerState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const Station& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const Announcement& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const Filter& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<Announcement>& v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<Filter>& v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
// clang-format on

void fromJSON(CJSONIStream& s, StationSelector& v)
{
    JSONCodec::readObject(s, v);
}
void fromJSON(CJSONIStream& s, AnnouncementType& v)
{
    JSONCodec::readValue(s, v);
}

} // namespace TKPTunerAnnouncement
