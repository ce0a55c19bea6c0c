/*
 * Generates the following-master update-id names from the interface's list.
 */
#include "xrb/interfaces/TKPTunerFollowingMaster.h"

namespace TKPTunerFollowingMaster {

XRB_DEFINE_UPDATE_ID_NAMES(TKPTunerFollowingMaster_UPDATE_IDS)

} // namespace TKPTunerFollowingMaster
