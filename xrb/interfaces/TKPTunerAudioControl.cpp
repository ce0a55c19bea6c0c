/*
 * Generates the audio-control update-id names from the interface's list.
 */
#include "xrb/interfaces/TKPTunerAudioControl.h"

namespace TKPTunerAudioControl {

XRB_DEFINE_UPDATE_ID_NAMES(TKPTunerAudioControl_UPDATE_IDS)

} // namespace TKPTunerAudioControl
