// What several tuner interfaces share: the open device code, the feedback of
// a tuner request, and the wire forms of these and of number and string lists.
#pragma once

#include "xrb/interfaces/XRBCodec.h"

namespace TKPTunerTypes {

// Open code of a tuner device; every value from a peer is passed on unchanged.
enum DeviceType : unsigned int { DEVICE_TYPE_DAB = 0x3F00 };

// Outcome of a tuner request, the last field of every station and
// announcement response; values above 5 are passed on as numbers.
enum Feedback : unsigned int {
    FEEDBACK_SUCCESS = 0,
    FEEDBACK_INTERRUPTED = 1,
    FEEDBACK_NOT_SUPPORTED = 2,
    FEEDBACK_NO_EFFECT = 3,
    FEEDBACK_INVALID_PARAMETERS = 4,
    FEEDBACK_DELAYED = 5
};

XRB_CODECS(DeviceType, DeviceType)
XRB_CODECS(Feedback, Feedback)
XRB_CODECS(UInt32s, TVQVector<unsigned int>)
XRB_CODECS(CVQStrings, TVQVector<CVQString>)

} // namespace TKPTunerTypes
