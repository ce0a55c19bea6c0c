#include "app/json/JSONTKPTunerFollowingSlave.h"

#include "app/json/JSONCodec.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"

namespace {

// The unit's trace scope; its readers report to the system log instead.
CVQTraceScopeDef gsJSONProcessDef("radiomux_JSONTKPTunerFollowingSlave", "JSONProcess");
CVQTraceScope gsJSONProcess(gsJSONProcessDef);

void logUnknownKey(const char* typeName, const char* key)
{
    VQSyslog::logMsg(0, VQSyslog::Notice, "Unknown Struct Member %s &::%s", typeName, key);
}

struct FollowingSlaveShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::UnknownKeyReport kReport = &logUnknownKey;
};

} // namespace

// "deviceType" uint, "frequency" uint, "id" array of uint
template <>
struct JSONCodec::Shape<TKPTunerFollowingSlave::StationSelector> : FollowingSlaveShape {
    static constexpr const char* kName = "TKPTunerFollowingSlave::StationSelector";
    static constexpr int maxElements(std::string_view key) { return JSONCodec::selectorIdBound(key); }
};

// "master" int, "slave" int (device types); written only
template <>
struct JSONCodec::Shape<TKPTunerFollowingSlave::FollowingMode> : FollowingSlaveShape {
    static constexpr const char* kName = "TKPTunerFollowingSlave::FollowingMode";
};

// "channelSeparation", "bandwidth" unsigned 16-bit; read only
template <>
struct JSONCodec::Shape<TKPTunerFollowingSlave::TunerValues> : FollowingSlaveShape {
    static constexpr const char* kName = "TKPTunerFollowingSlave::TunerValues";
};

// "sel" selector, "quality" int, "signalQuality" unsigned 8-bit,
// "followingAllowed" and "followingForced" true/false; read only
template <>
struct JSONCodec::Shape<TKPTunerFollowingSlave::Station> : FollowingSlaveShape {
    static constexpr const char* kName = "TKPTunerFollowingSlave::Station";
};

namespace TKPTunerFollowingSlave {

using JSONCodec::Strings;

// clang-format off
void toJSON(CJSONOStream& s, const StationSelector& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const FollowingMode& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, OccupationPriority v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
// clang-format on

// clang-format off
void fromJSON(CJSONIStream& s, StationSelector& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, TunerValues& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, Station& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, TVQVector<StationSelector>& v) { JSONCodec::readValue(s, v); }
// clang-format on

} // namespace TKPTunerFollowingSlave
