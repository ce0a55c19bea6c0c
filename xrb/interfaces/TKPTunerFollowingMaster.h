// The following-master interface: identity, value types, update ids and
// codecs. The following master serves it; CTKPTunerFollowingMasterXRBProxy is
// the system's client side.
#pragma once

#include "xrb/interfaces/TKPTunerTypes.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPTunerFollowingMaster {

// Name and version are passed by the proxy constructor to CXRBClient as they stand here, so a
// change alters what the client asks for.
const char* const SERVICE_NAME = "TKPTunerFollowingMaster";
const int MAJOR_VERSION = 2;
const int MINOR_VERSION = 0;

// Engineering parameter codes of the following master, passed through unchanged.
enum EngineeringParam : unsigned int {};

// Here deviceType is a plain unsigned int, whereas the structs below use
// TKPTunerTypes::DeviceType, so assigning it to one of their fields needs a cast.
struct StationSelector {
    unsigned int deviceType = 0;
    unsigned int frequency = 0;
    TVQVector<unsigned int> id;
    XRB_FIELDS(StationSelector, deviceType, frequency, id)
};

// One master and slave pair, read by the proxy as the single followingState attribute.
struct FollowingState {
    TKPTunerTypes::DeviceType master{};
    TKPTunerTypes::DeviceType slave{};
    XRB_FIELDS(FollowingState, master, slave)
};

// Has the same fields as FollowingState but is a separate type, so a mode cannot be passed as a
// state by mistake. Modes come as a vector, which allows several pairs at once, and
// requestSetFollowingMode switches one pair on or off.
struct FollowingMode {
    TKPTunerTypes::DeviceType master{};
    TKPTunerTypes::DeviceType slave{};
    XRB_FIELDS(FollowingMode, master, slave)
};

// Relates two stations, and the three figures apply to the pair. They are signed 16-bit values
// from -32768 to 32767, so a wider result has to be range-checked before it is stored here.
struct CorrelationData {
    StationSelector sel1;
    StationSelector sel2;
    short delay = 0;
    short reliability = 0;
    short volumeAdaption = 0;
    XRB_FIELDS(CorrelationData, sel1, sel2, delay, reliability, volumeAdaption)
};

// Attributes reach the proxy through this list alone: the header expands it once for the update
// handlers and once for the cached members. Requests and the response are declared by hand, so a
// new entry of those kinds also needs a method in the proxy class.
#define TKPTunerFollowingMaster_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE)                                     \
    REQUEST(requestSetFollowingSwitch)                                                                       \
    REQUEST(requestSetDebugEvent)                                                                            \
    REQUEST(requestSetCodingFlags)                                                                           \
    REQUEST(requestSetCorrelationDataList)                                                                   \
    REQUEST(requestSetFollowingMode)                                                                         \
    REQUEST(requestSetEngineeringParam)                                                                      \
    REQUEST(requestGetEngineeringParam)                                                                      \
    RESPONSE(responseGetEngineeringParam)                                                                    \
    ATTRIBUTE(followingSwitch, FollowingSwitch, bool)                                                        \
    ATTRIBUTE(followingState, FollowingState, TKPTunerFollowingMaster::FollowingState)                       \
    ATTRIBUTE(codingFlags, CodingFlags, unsigned int)                                                        \
    ATTRIBUTE(correlationDataList, CorrelationDataList, TVQVector<TKPTunerFollowingMaster::CorrelationData>) \
    ATTRIBUTE(followingModes, FollowingModes, TVQVector<TKPTunerFollowingMaster::FollowingMode>)

// The list must be defined above this line, as the macro expands it here to declare the ids.
XRB_DECLARE_UPDATE_IDS(TKPTunerFollowingMaster_UPDATE_IDS);

// FollowingModes and CorrelationDataList encode the vectors of the two list attributes and come
// after the codecs of their elements. The bool and unsigned int attributes have no line here
// because they use built-in types.
XRB_CODECS(EngineeringParam, EngineeringParam)
XRB_CODECS(StationSelector, StationSelector)
XRB_CODECS(FollowingState, FollowingState)
XRB_CODECS(FollowingMode, FollowingMode)
XRB_CODECS(FollowingModes, TVQVector<FollowingMode>)
XRB_CODECS(CorrelationData, CorrelationData)
XRB_CODECS(CorrelationDataList, TVQVector<CorrelationData>)

} // namespace TKPTunerFollowingMaster
