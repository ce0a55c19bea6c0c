// The announcement interface of the DAB tuner device: identity, value types,
// update ids and codecs. The device serves it; CTKPTunerAnnouncementXRBProxy
// is the system's client side.
#pragma once

#include "xrb/interfaces/TKPTunerTypes.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPTunerAnnouncement {

// Identity of the announcement service; each interface namespace has its own constants under these
// same names.
const char* const SERVICE_NAME = "TKPTunerAnnouncement";
const int MAJOR_VERSION = 1;
const int MINOR_VERSION = 1;

// Codes of the device, passed through unchanged.
enum AnnouncementType : unsigned int {};
enum AnnouncementState : unsigned int {};

// The id is a vector, so its length can vary and a default selector has none. The same layout is
// declared again in other interface namespaces, but those are distinct types and need a
// field-by-field conversion.
struct StationSelector {
    unsigned int deviceType = 0;
    unsigned int frequency = 0;
    TVQVector<unsigned int> id;
    XRB_FIELDS(StationSelector, deviceType, frequency, id)
};

// The enable flag travels inside the filter, so an entry can be present in the filters attribute
// and still be switched off. A default filter is off.
struct Filter {
    StationSelector source;
    AnnouncementType type{};
    bool enable = false;
    unsigned short priority = 0;
    XRB_FIELDS(Filter, source, type, enable, priority)
};

// The repeated flag starts as true, unlike the other flags in this header, so code that builds an
// Announcement must clear it explicitly for one that is not repeated.
struct Announcement {
    StationSelector source;
    AnnouncementType type{};
    AnnouncementState state{};
    CVQString name;
    bool repeated = true;
    XRB_FIELDS(Announcement, source, type, state, name, repeated)
};

struct Station {
    StationSelector sel;
    bool activeSource = false;
    XRB_FIELDS(Station, sel, activeSource)
};

// Shares only its name with the TunerState of the tuner-control interface: this one is a selector
// with a flag word, not a reception chain.
struct TunerState {
    StationSelector sel;
    unsigned int flags = 0;
    XRB_FIELDS(TunerState, sel, flags)
};

// The informationCurrentAnnouncement entry is listed as a RESPONSE, as the list has no separate
// kind for informations. The attribute types are fully qualified so that the list can be expanded
// outside this namespace.
#define TKPTunerAnnouncement_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE)                      \
    REQUEST(requestSetFilter)                                                              \
    REQUEST(requestAbort)                                                                  \
    REQUEST(requestStartTune)                                                              \
    REQUEST(requestUnblockStation)                                                         \
    RESPONSE(responseSetFilter)                                                            \
    RESPONSE(responseAbort)                                                                \
    RESPONSE(responseStartTune)                                                            \
    RESPONSE(informationCurrentAnnouncement)                                               \
    ATTRIBUTE(filters, Filters, TVQVector<TKPTunerAnnouncement::Filter>)                   \
    ATTRIBUTE(announcements, Announcements, TVQVector<TKPTunerAnnouncement::Announcement>) \
    ATTRIBUTE(currentStation, CurrentStation, TKPTunerAnnouncement::Station)               \
    ATTRIBUTE(tunerState, TunerState, TKPTunerAnnouncement::TunerState)

// Expanded inside the namespace because entries such as requestStartTune also occur in other
// interfaces.
XRB_DECLARE_UPDATE_IDS(TKPTunerAnnouncement_UPDATE_IDS);

// The plural codec names serve the vector attributes, the singular ones a single element.
XRB_CODECS(AnnouncementType, AnnouncementType)
XRB_CODECS(AnnouncementState, AnnouncementState)
XRB_CODECS(StationSelector, StationSelector)
XRB_CODECS(Filter, Filter)
XRB_CODECS(Filters, TVQVector<Filter>)
XRB_CODECS(Announcement, Announcement)
XRB_CODECS(Announcements, TVQVector<Announcement>)
XRB_CODECS(Station, Station)
XRB_CODECS(TunerState, TunerState)

} // namespace TKPTunerAnnouncement
