// JSON form of the station types: selectors, metadata, stations (also with the
// station list's extra keys), station lists, seek data and the source activity,
// and the programme-type name table that the station texts use.
// Free functions over the caller's streams: any thread; the only shared state
// is the unit's trace scope, which is safe to use from every thread.
#pragma once

#include "app/json/JSONTKPTunerTypes.h"
#include "xrb/interfaces/TKPTunerStation.h"

namespace TKPTunerStation {

// Reception of the current station as the station engine tracks it.
enum eReceptionState : unsigned int {
    RECEPTION_STATE_NONE = 0, // before the first station
    RECEPTION_STATE_TUNED = 1,
    RECEPTION_STATE_TUNING = 2,
    RECEPTION_STATE_NOT_RECEIVABLE = 3
};

// The programme-type names, indexed by programme-type number.
extern const char* const PROGRAMTYPESTR[32];

// The name of programme type n; "None" for n above 31.
const char* PTyNumbertoString(unsigned int n);
// The first n whose name equals the text byte for byte; 0 when none does.
unsigned int PTyStringToNumber(const char* name);

void toJSON(CJSONOStream& s, const SeekData& v);
void toJSON(CJSONOStream& s, const Metadata& v);
void toJSON(CJSONOStream& s, const TVQVector<Metadata>& v);
void toJSON(CJSONOStream& s, const StationSelector& v);
// "genre" is written as exactly two programme-type names, "None" standing in
// for a number above 31 or one the station does not have.
void toJSON(CJSONOStream& s, const Station& v);
void toJSON(CJSONOStream& s, const TVQVector<Station>& v);
// Only "stations" is written.
void toJSON(CJSONOStream& s, const StationList& v);
// A station as the station list shows it: the station's keys, then
// "autoSeekContinuedFlag", "receptionState" and "displayName".
void toJSON(CJSONOStream& s, const Station& v, unsigned int autoSeekContinuedFlag, eReceptionState receptionState,
            const CVQString& displayName);

// Readers fill only the fields whose keys occur; the stream keeps the error.
// "genre" appends the numbers of the known names to those already there.
void fromJSON(CJSONIStream& s, StationSelector& v);
void fromJSON(CJSONIStream& s, SourceActivity& v);
void fromJSON(CJSONIStream& s, Metadata& v);
void fromJSON(CJSONIStream& s, TVQVector<Metadata>& v);
void fromJSON(CJSONIStream& s, Station& v);
void fromJSON(CJSONIStream& s, TVQVector<Station>& v);
void fromJSON(CJSONIStream& s, StationList& v);

} // namespace TKPTunerStation
