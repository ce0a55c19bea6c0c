// The station interface of the DAB tuner device: identity, value types,
// update ids and codecs. The device serves it; CTKPTunerStationXRBProxy is the
// system's client side.
#pragma once

#include "xrb/interfaces/TKPTunerTypes.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPTunerStation {

const char* const SERVICE_NAME = "TKPTunerStation";
const int MAJOR_VERSION = 3;
const int MINOR_VERSION = 1;

// Search kinds of the device (9 refreshes, 0 cancels), passed through otherwise.
enum SeekMode : unsigned int {};
// Activity of the DAB source: 2 on, 0 off; other values pass through.
enum SourceActivity : unsigned int { SOURCE_ACTIVITY_OFF = 0, SOURCE_ACTIVITY_ON = 2 };

struct StationSelector {
    // Decoding default-constructs a selector before filling it, so this constructor must stay
    // beside the three-argument one.
    StationSelector() = default;
    StationSelector(unsigned int deviceType_, unsigned int frequency_, const TVQVector<unsigned int>& id_)
        : deviceType(deviceType_), frequency(frequency_), id(id_)
    {
    }

    unsigned int deviceType = 0;
    unsigned int frequency = 0;
    TVQVector<unsigned int> id;
    // List order is wire order for reading and writing alike, so reordering breaks peers. The
    // smallest selector takes 12 bytes: two numbers and an empty list's count.
    XRB_FIELDS(StationSelector, deviceType, frequency, id)
};

struct Metadata {
    unsigned char type = 0;
    CVQString str;
    XRB_FIELDS(Metadata, type, str)
};

struct Station {
    StationSelector sel;
    unsigned int stationType = 0;
    // Each name is trimmed when the list is read, unlike a single string such as Metadata's str.
    TVQVector<CVQString> name;
    TVQVector<Metadata> meta;
    TVQVector<unsigned int> genre;
    unsigned int flags = 0;
    TVQVector<unsigned int> quality;
    // The minimum is 36 bytes, 12 of them the selector, so with 80 bytes left a station count of 3
    // is refused before allocation. Equality covers quality too.
    XRB_FIELDS(Station, sel, stationType, name, meta, genre, flags, quality)
};

struct SeekData {
    SeekMode mode{};
    unsigned int frequency = 0;
    XRB_FIELDS(SeekData, mode, frequency)
};

struct StationList {
    unsigned int deviceType = 0;
    unsigned int stationType = 0;
    TVQVector<Station> stations;
    XRB_FIELDS(StationList, deviceType, stationType, stations)
};

// ATTRIBUTE goes unused, so proxy dispatch gets no cached values here. In a proxy, each REQUEST
// name needs a member of that name plus Failed, and each RESPONSE name a handler called exactly
// that.
#define TKPTunerStation_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE) \
    REQUEST(requestStartTune)                                    \
    REQUEST(requestControlSeek)                                  \
    REQUEST(requestAbortTune)                                    \
    REQUEST(requestForceUpdate)                                  \
    REQUEST(requestSetSourceActivity)                            \
    RESPONSE(informationCurrentStation)                          \
    RESPONSE(informationStationList)                             \
    RESPONSE(informationSeek)                                    \
    RESPONSE(responseStartTune)                                  \
    RESPONSE(responseAbortTune)                                  \
    RESPONSE(responseControlSeek)                                \
    RESPONSE(responseSetSourceActivity)

XRB_DECLARE_UPDATE_IDS(TKPTunerStation_UPDATE_IDS);

// Both enumerations travel as unsigned 32-bit numbers, so an unnamed SourceActivity such as 1
// survives a round trip.
XRB_CODECS(SeekMode, SeekMode)
XRB_CODECS(SourceActivity, SourceActivity)
XRB_CODECS(StationSelector, StationSelector)
XRB_CODECS(Metadata, Metadata)
XRB_CODECS(Metadatas, TVQVector<Metadata>)
XRB_CODECS(Station, Station)
XRB_CODECS(Stations, TVQVector<Station>)
XRB_CODECS(StationList, StationList)
XRB_CODECS(SeekData, SeekData)

} // namespace TKPTunerStation
