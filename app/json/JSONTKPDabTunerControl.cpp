#include "app/json/JSONTKPDabTunerControl.h"

#include "app/json/JSONCodec.h"
#include "framework/VQSyslog.h"
#include "framework/trace/CVQTraceScopeDef.h"

namespace {

// The unit's trace scope; its readers report to the system log instead.
CVQTraceScopeDef gsJSONProcessDef("radiomux_JSONTKPDabTunerControl", "JSONProcess");
CVQTraceScope gsJSONProcess(gsJSONProcessDef);

void logUnknownKey(const char* typeName, const char* key)
{
    VQSyslog::logMsg(0, VQSyslog::Notice, "Unknown Struct Member %s &::%s", typeName, key);
}

struct TunerControlShape : JSONCodec::ShapeDefaults {
    static constexpr JSONCodec::Strings kStrings = JSONCodec::Strings::Stream;
    static constexpr JSONCodec::UnknownKeyReport kReport = &logUnknownKey;
};

} // namespace

// Keys and forms follow the field lists: bool 0/1, 8- and 16-bit as int, float "%f".
#define TUNER_CONTROL_SHAPE(Type)                                           \
    template <>                                                             \
    struct JSONCodec::Shape<TKPDabTunerControl::Type> : TunerControlShape { \
        static constexpr const char* kName = "TKPDabTunerControl::" #Type;  \
    };

TUNER_CONTROL_SHAPE(Ber)              // "ber" float, "viterbi" 0/1
TUNER_CONTROL_SHAPE(TunerQuality)     // "role", "berFic" Ber, "ensemble", "audio", "following" 8-bit
TUNER_CONTROL_SHAPE(AudioState)       // "muted" 0/1, "valid" 0/1
TUNER_CONTROL_SHAPE(Time)             // "hour", "minute", "second" 8-bit, "fraction" uint
TUNER_CONTROL_SHAPE(Date)             // "year" 16-bit, "month", "day" 8-bit
TUNER_CONTROL_SHAPE(DateAndTime)      // "date", "time", "localTimeOffset" signed 8-bit
TUNER_CONTROL_SHAPE(ModuleError)      // "moduleId", then three 0/1 flags
TUNER_CONTROL_SHAPE(CodingData)       // "regionCode" int, "codingFlags" uint
TUNER_CONTROL_SHAPE(VersionNumber)    // "majorVersion", "minorVersion", "patchVersion" 16-bit
TUNER_CONTROL_SHAPE(ComponentState)   // "id" 16-bit, "label", "charSet" 16-bit
TUNER_CONTROL_SHAPE(ServiceState)     // "id" uint, "label", "charSet" 16-bit
TUNER_CONTROL_SHAPE(EnsembleState)    // "id" 16-bit, "ecc" 8-bit, "label", "charSet" 16-bit
TUNER_CONTROL_SHAPE(FrequencyState)   // "frequency" uint, "label", "locked" 0/1
TUNER_CONTROL_SHAPE(TunerState)       // "role", "frequency", "ensemble", "service", "component", "audio"
TUNER_CONTROL_SHAPE(FrequencyElement) // read: "frequency" uint, "label"

#undef TUNER_CONTROL_SHAPE

namespace TKPDabTunerControl {

using JSONCodec::Strings;

// clang-format off
void toJSON(CJSONOStream& s, Tuner v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
void toJSON(CJSONOStream& s, DeviceState v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
void toJSON(CJSONOStream& s, const Ber& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TunerQuality& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<TunerQuality>& v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
void toJSON(CJSONOStream& s, const AudioState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const Time& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const Date& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const DateAndTime& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const ModuleError& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<ModuleError>& v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
void toJSON(CJSONOStream& s, const CodingData& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const VersionNumber& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<VersionNumber>& v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
void toJSON(CJSONOStream& s, const ComponentState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const ServiceState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const EnsembleState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const FrequencyState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TunerState& v) { JSONCodec::writeObject(s, v); }
void toJSON(CJSONOStream& s, const TVQVector<TunerState>& v) { JSONCodec::writeValue<Strings::Stream>(s, v); }
// clang-format on

// clang-format off
void fromJSON(CJSONIStream& s, FrequencyElement& v) { JSONCodec::readObject(s, v); }
void fromJSON(CJSONIStream& s, TVQVector<FrequencyElement>& v) { JSONCodec::readValue(s, v); }
void fromJSON(CJSONIStream& s, BandType& v) { JSONCodec::readValue(s, v); }
void fromJSON(CJSONIStream& s, TunerRole& v) { JSONCodec::readValue(s, v); }
void fromJSON(CJSONIStream& s, RegionCode& v) { JSONCodec::readValue(s, v); }
// clang-format on

} // namespace TKPDabTunerControl
