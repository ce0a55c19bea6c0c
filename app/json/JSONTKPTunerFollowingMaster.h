// JSON form of the following-master types that the following-master D-Bus
// service sends and reads: selectors, following modes and state, correlation
// data and the engineering parameter. Booleans and device types as numbers.
// Free functions over the caller's streams: any thread; the only shared state
// is the unit's trace scope, which is safe to use from every thread.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "xrb/interfaces/TKPTunerFollowingMaster.h"

namespace TKPTunerFollowingMaster {

void toJSON(CJSONOStream& s, const StationSelector& v);
void toJSON(CJSONOStream& s, const FollowingMode& v);
void toJSON(CJSONOStream& s, const FollowingState& v);
void toJSON(CJSONOStream& s, const CorrelationData& v);
void toJSON(CJSONOStream& s, EngineeringParam v);
void toJSON(CJSONOStream& s, const TVQVector<FollowingMode>& v);
void toJSON(CJSONOStream& s, const TVQVector<CorrelationData>& v);

// Unknown keys of selectors and modes are traced, those of correlation data
// logged (severity 4); either fails the read. The three 16-bit correlation
// values must lie in the signed 16-bit range.
void fromJSON(CJSONIStream& s, StationSelector& v);
void fromJSON(CJSONIStream& s, FollowingMode& v);
void fromJSON(CJSONIStream& s, CorrelationData& v);
void fromJSON(CJSONIStream& s, EngineeringParam& v);
void fromJSON(CJSONIStream& s, TVQVector<CorrelationData>& v);

} // namespace TKPTunerFollowingMaster
