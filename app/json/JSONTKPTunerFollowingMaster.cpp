/*
 * Binds the following-master types to the shared JSON codec. The Shape specialisations give each
 * object type its printed name and its reporter for unknown keys, and the toJSON and fromJSON
 * overloads pass the caller's stream and value on to the codec's templates. The specialisations
 * must stay above the overloads, since a template has to be specialised before its first use
 * instantiates it.
 */
#include "app/json/JSONTKPTunerFollowingMaster.h"

#include "app/json/JSONCodec.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"

namespace {

// Must stay defined before gsJSONProcess, which is constructed from it: namespace-scope objects of
// one unit are initialised in order of definition.
CVQTraceScopeDef gsJSONProcessDef("radiomux_JSONTKPTunerFollowingMaster", "JSONProcess");
// Kept open for the whole run: the unit's messages have no function of their own.
CVQTraceScope gsJSONProcess(gsJSONProcessDef);

void traceUnknownKey(const char* typeName, const char* key)
{
    // Both arguments must be null-terminated for %s. A key "foo" in a following mode gives
    // "Unknown Struct Member TKPTunerFollowingMaster::FollowingMode &::foo".
    gsJSONProcess.sendFormattedMessage("Unknown Struct Member %s &::%s", typeName, key);
}

void logUnknownKey(const char* typeName, const char* key)
{
    VQSyslog::logMsg(0, VQSyslog::Notice, "Unknown Struct Member %s &::%s", typeName, key);
}

struct TracedShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::UnknownKeyReport kReport = &traceUnknownKey;
};

// Used for correlation data alone; changing a type's base between this and TracedShape moves its
// unknown-key messages between system log and trace.
struct LoggedShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::UnknownKeyReport kReport = &logUnknownKey;
};

} // namespace

// "deviceType" uint, "frequency" uint, "id" array of uint
template <>
struct JSONCodec::Shape<TKPTunerFollowingMaster::StationSelector> : TracedShape {
    static constexpr const char* kName = "TKPTunerFollowingMaster::StationSelector";
    // Passes no limit of its own, unlike the announcement selector, so the bound that
    // selectorIdBound applies by itself holds.
    static constexpr int maxElements(std::string_view key) { return JSONCodec::selectorIdBound(key); }
};

// "master" int, "slave" int (device types)
template <>
struct JSONCodec::Shape<TKPTunerFollowingMaster::FollowingMode> : TracedShape {
    static constexpr const char* kName = "TKPTunerFollowingMaster::FollowingMode";
};

// "master" int, "slave" int (device types); written only
template <>
struct JSONCodec::Shape<TKPTunerFollowingMaster::FollowingState> : TracedShape {
    static constexpr const char* kName = "TKPTunerFollowingMaster::FollowingState";
};

// "sel1", "sel2" selectors, "delay", "reliability", "volumeAdaption" signed 16-bit
template <>
struct JSONCodec::Shape<TKPTunerFollowingMaster::CorrelationData> : LoggedShape {
    static constexpr const char* kName = "TKPTunerFollowingMaster::CorrelationData";
};

namespace TKPTunerFollowingMaster {

using JSONCodec::Strings;

// clang-format off
void toJSON(CJSONOStream& s, const StationSelector& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const FollowingMode& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const FollowingState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const CorrelationData& v) { JSONCodec::writeObject(s, v); }
// This type and the vectors below have no Shape here, so they go through writeValue, which takes
// the string form as a template argument.
void toJSON(CJSONOStream& s, EngineeringParam v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<FollowingMode>& v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<CorrelationData>& v) { JSONCodec::writeValue<Strings::Tuner>(s, v); }
// clang-format on

// clang-format off
void fromJSON(CJSONIStream& s, StationSelector& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, FollowingMode& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, CorrelationData& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, EngineeringParam& v) { JSONCodec::readValue(s, v); }
// Correlation data is the only type here read as an array; arrays of following modes are only
// written.
void fromJSON(CJSONIStream& s, TVQVector<CorrelationData>& v) { JSONCodec::readValue(s, v); }
// clang-format on

} // namespace TKPTunerFollowingMaster
