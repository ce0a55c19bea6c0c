/*
 * Defines the update-id names from the header's one id table.
 */
#include "xrb/interfaces/TKPTunerStation.h"

namespace TKPTunerStation {

XRB_DEFINE_UPDATE_ID_NAMES(TKPTunerStation_UPDATE_IDS)

} // namespace TKPTunerStation
