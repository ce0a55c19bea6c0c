// JSON form of the following-slave types that the following-slave bridge's
// D-Bus client sends to the AM/FM tuner (selectors, following modes,
// occupation priority) and reads from it (tuner values, stations, alternative
// selectors). Booleans are read as true or false only.
// Free functions over the caller's streams: any thread, no state of their own.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "xrb/interfaces/TKPTunerFollowingSlave.h"

namespace TKPTunerFollowingSlave {

void toJSON(CJSONOStream& s, const StationSelector& v);
void toJSON(CJSONOStream& s, const FollowingMode& v);
void toJSON(CJSONOStream& s, OccupationPriority v);

// Unknown keys are logged (severity 4) and fail the read.
void fromJSON(CJSONIStream& s, StationSelector& v);
void fromJSON(CJSONIStream& s, TunerValues& v);
void fromJSON(CJSONIStream& s, Station& v);
void fromJSON(CJSONIStream& s, TVQVector<StationSelector>& v);

} // namespace TKPTunerFollowingSlave
