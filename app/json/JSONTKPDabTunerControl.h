// JSON form of the tuner-control types that the tuner-control D-Bus service
// sends (qualities, times, errors, versions, tuner states) and of the few it
// reads (the frequency table and three enumerations). Booleans are written as
// 0 and 1, labels with the JSON writer's own escaping.
// Free functions over the caller's streams: any thread, no state of their own.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "xrb/interfaces/TKPDabTunerControl.h"

namespace TKPDabTunerControl {

void toJSON(CJSONOStream& s, Tuner v);
void toJSON(CJSONOStream& s, DeviceState v);
void toJSON(CJSONOStream& s, const Ber& v);
void toJSON(CJSONOStream& s, const TunerQuality& v);
void toJSON(CJSONOStream& s, const TVQVector<TunerQuality>& v);
void toJSON(CJSONOStream& s, const AudioState& v);
void toJSON(CJSONOStream& s, const Time& v);
void toJSON(CJSONOStream& s, const Date& v);
void toJSON(CJSONOStream& s, const DateAndTime& v);
void toJSON(CJSONOStream& s, const ModuleError& v);
void toJSON(CJSONOStream& s, const TVQVector<ModuleError>& v);
void toJSON(CJSONOStream& s, const CodingData& v);
void toJSON(CJSONOStream& s, const VersionNumber& v);
void toJSON(CJSONOStream& s, const TVQVector<VersionNumber>& v);
void toJSON(CJSONOStream& s, const ComponentState& v);
void toJSON(CJSONOStream& s, const ServiceState& v);
void toJSON(CJSONOStream& s, const EnsembleState& v);
void toJSON(CJSONOStream& s, const FrequencyState& v);
void toJSON(CJSONOStream& s, const TunerState& v);
void toJSON(CJSONOStream& s, const TVQVector<TunerState>& v);

// An unknown key in a frequency element is logged (severity 4) and fails the read.
void fromJSON(CJSONIStream& s, FrequencyElement& v);
void fromJSON(CJSONIStream& s, TVQVector<FrequencyElement>& v);
void fromJSON(CJSONIStream& s, BandType& v);
void fromJSON(CJSONIStream& s, TunerRole& v);
void fromJSON(CJSONIStream& s, RegionCode& v);

} // namespace TKPDabTunerControl
