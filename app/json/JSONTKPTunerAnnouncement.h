// JSON form of the announcement types that the announcement D-Bus service
// signals (tuner state, current station, announcements, filters) and of the
// selector and announcement type it reads. Booleans as 0 and 1.
// Free functions over the caller's streams: any thread; the only shared state
// is the unit's trace scope, which is safe to use from every thread.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "xrb/interfaces/TKPTunerAnnouncement.h"

namespace TKPTunerAnnouncement {

void toJSON(CJSONOStream& s, const StationSelector& v);
void toJSON(CJSONOStream& s, const TunerState& v);
void toJSON(CJSONOStream& s, const Station& v);
// "name" goes through the tuner string writer.
void toJSON(CJSONOStream& s, const Announcement& v);
void toJSON(CJSONOStream& s, const Filter& v);
void toJSON(CJSONOStream& s, const TVQVector<Announcement>& v);
void toJSON(CJSONOStream& s, const TVQVector<Filter>& v);

// An unknown key is traced under the station selector's name and fails the read.
void fromJSON(CJSONIStream& s, StationSelector& v);
void fromJSON(CJSONIStream& s, AnnouncementType& v);

} // namespace TKPTunerAnnouncement
