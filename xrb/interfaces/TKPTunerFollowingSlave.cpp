/*
 * Generates the following-slave update-id names from the interface's list.
 */
#include "xrb/interfaces/TKPTunerFollowingSlave.h"

namespace TKPTunerFollowingSlave {

XRB_DEFINE_UPDATE_ID_NAMES(TKPTunerFollowingSlave_UPDATE_IDS)

} // namespace TKPTunerFollowingSlave
