// The following-slave interface: identity, value types, update ids and
// codecs. The system serves it for the AM/FM tuner through
// CTKPTunerFollowingSlaveXRBStub; the DAB tuner device is its client.
#pragma once

#include "xrb/interfaces/TKPTunerTypes.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPTunerFollowingSlave {

// The stub constructor hands these three constants to CXRBServer, so they are what the server
// announces itself with.
const char* const SERVICE_NAME = "TKPTunerFollowingSlave";
const int MAJOR_VERSION = 5;
const int MINOR_VERSION = 2;

// Codes of the peers, passed through unchanged.
enum OccupationPriority : unsigned int {};
// No enumerators are declared, so comparing against a named quality is not possible here; values
// are carried as numbers.
enum AudioQuality : unsigned int {};

// Used both for the station to tune in requestStartTune and for each entry of the alternatives
// attribute.
struct StationSelector {
    unsigned int deviceType = 0;
    unsigned int frequency = 0;
    TVQVector<unsigned int> id;
    XRB_FIELDS(StationSelector, deviceType, frequency, id)
};

// Extends a selector with two separate quality figures: quality is a peer code, while
// signalQuality is a byte from 0 to 255. Both following flags start as false, so a default station
// does not permit following.
struct Station {
    StationSelector sel;
    AudioQuality quality{};
    unsigned char signalQuality = 0;
    bool followingAllowed = false;
    bool followingForced = false;
    XRB_FIELDS(Station, sel, quality, signalQuality, followingAllowed, followingForced)
};

// A default value is not all zero: bandwidth starts at 10000 while channelSeparation starts at 0.
// Clearing the struct to zero bytes would therefore give a different state from TunerValues{}.
struct TunerValues {
    unsigned short channelSeparation = 0;
    unsigned short bandwidth = 10000;
    XRB_FIELDS(TunerValues, channelSeparation, bandwidth)
};

// Same layout as the FollowingMode of the master interface, yet a distinct type, so a mode passed
// from one side to the other has to be copied member by member.
struct FollowingMode {
    TKPTunerTypes::DeviceType master{};
    TKPTunerTypes::DeviceType slave{};
    XRB_FIELDS(FollowingMode, master, slave)
};

// The two requests for following mode and current following state have no RESPONSE entry, so the
// client gets no answer payload for them. The stub expands the ATTRIBUTE entries twice, for
// setters and for members; the middle argument gives names such as setTunerValues and
// mTunerValues.
#define TKPTunerFollowingSlave_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE)                       \
    REQUEST(requestStartTune)                                                                 \
    REQUEST(requestUnblockStation)                                                            \
    REQUEST(requestSwitchSource)                                                              \
    REQUEST(requestSetFollowingMode)                                                          \
    REQUEST(requestSetCurrentFollowingState)                                                  \
    RESPONSE(responseStartTune)                                                               \
    RESPONSE(responseSwitchSource)                                                            \
    RESPONSE(responseUnblockStation)                                                          \
    RESPONSE(informationMuteRequest)                                                          \
    ATTRIBUTE(occupationState, OccupationState, unsigned int)                                 \
    ATTRIBUTE(currentStation, CurrentStation, TKPTunerFollowingSlave::Station)                \
    ATTRIBUTE(alternatives, Alternatives, TVQVector<TKPTunerFollowingSlave::StationSelector>) \
    ATTRIBUTE(softMuteStatus, SoftMuteStatus, bool)                                           \
    ATTRIBUTE(tunerValues, TunerValues, TKPTunerFollowingSlave::TunerValues)

// Also the source of RESPONSE_COUNT, which sizes the response bitmap of the stub.
XRB_DECLARE_UPDATE_IDS(TKPTunerFollowingSlave_UPDATE_IDS);

// StationSelectors is the vector form needed by the alternatives attribute. FollowingMode has no
// vector codec here because this interface passes one mode per request.
XRB_CODECS(OccupationPriority, OccupationPriority)
XRB_CODECS(AudioQuality, AudioQuality)
XRB_CODECS(StationSelector, StationSelector)
XRB_CODECS(StationSelectors, TVQVector<StationSelector>)
XRB_CODECS(Station, Station)
XRB_CODECS(TunerValues, TunerValues)
XRB_CODECS(FollowingMode, FollowingMode)

} // namespace TKPTunerFollowingSlave
