/*
 * Generates the announcement update-id names from the interface's list.
 */
#include "xrb/interfaces/TKPTunerAnnouncement.h"

namespace TKPTunerAnnouncement {

XRB_DEFINE_UPDATE_ID_NAMES(TKPTunerAnnouncement_UPDATE_IDS)

} // namespace TKPTunerAnnouncement
