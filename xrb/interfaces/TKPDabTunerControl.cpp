/*
 * Generates the tuner-control update-id names from the interface's list.
 */
#include "xrb/interfaces/TKPDabTunerControl.h"

namespace TKPDabTunerControl {

XRB_DEFINE_UPDATE_ID_NAMES(TKPDabTunerControl_UPDATE_IDS)

} // namespace TKPDabTunerControl
