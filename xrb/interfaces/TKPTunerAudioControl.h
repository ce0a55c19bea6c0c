// The audio-control interface: identity, update ids and codecs. The system
// serves it through CTKPTunerAudioControlXRBStub; the DAB tuner device is its
// client. It has no attributes.
#pragma once

#include "xrb/interfaces/XRBCodec.h"
#include "xrb/interfaces/XRBUpdateIds.h"

namespace TKPTunerAudioControl {

const char* const SERVICE_NAME = "TKPTunerAudioControl";
const int MAJOR_VERSION = 0;
const int MINOR_VERSION = 2;

// 0 is the AM/FM tuner, any other value DAB.
enum AudioSource : unsigned int {};
// 0 is the first DAB tuner, any other value the second.
enum AudioSourceDab : unsigned int {};

#define TKPTunerAudioControl_UPDATE_IDS(REQUEST, RESPONSE, ATTRIBUTE) \
    REQUEST(requestSetCurrentAudioSource)                             \
    REQUEST(requestSwitchAudioSource)                                 \
    REQUEST(requestStartCorrelation)                                  \
    REQUEST(requestSetDelay)                                          \
    REQUEST(requestSwitchAudioSourceDab)                              \
    REQUEST(requestSetMuteState)                                      \
    RESPONSE(responseSwitchAudioSource)                               \
    RESPONSE(responseStartCorrelation)                                \
    RESPONSE(informationCorrelation)                                  \
    RESPONSE(responseSetDelay)                                        \
    RESPONSE(responseSwitchAudioSourceDab)                            \
    RESPONSE(responseSetMuteState)

XRB_DECLARE_UPDATE_IDS(TKPTunerAudioControl_UPDATE_IDS);

XRB_CODECS(AudioSource, AudioSource)
XRB_CODECS(AudioSourceDab, AudioSourceDab)

} // namespace TKPTunerAudioControl
