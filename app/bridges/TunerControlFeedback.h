// The device feedback reply ({"code":n,"description":text}) the tuner-control and
// following-master services answer with, and how a device refusal or a lost device maps
// onto a feedback value.
// Free functions without state: any thread.
#pragma once

#include "xrb/XRB.h"

namespace TunerControlFeedback {

// The feedback values the service answers with itself.
enum : unsigned int {
    eSuccess = 0,
    eInterrupted = 1,
    eNotSupported = 2,
    eNoEffect = 3,
    eInvalidParameters = 4,
    eDelayed = 5,
};

// The fixed text of a feedback value; "" above 5.
const char* text(unsigned int feedback);

// The whole reply of eInterrupted: {"code":1,"description":<its text>}.
const char* interruptedReply();

// The feedback that tells a caller why the device refused its request: an id the device
// does not serve is "not supported", a busy device "interrupted", any other error result
// "invalid parameters".
unsigned int fromRefusal(XRB::ResultType result);

} // namespace TunerControlFeedback
