/*
 * Passes each call straight on to the process configuration or to the persistency singleton. The
 * store's results are dropped, so a caller learns nothing of a failed read or write.
 */
#include "app/bridges/FollowingMasterLinkingSwitch.h"

#include "app/core/CConfiguration.h"
#include "app/persistence/DABPersistency.h"

namespace FollowingMasterLinkingSwitch {

bool configured()
{
    return getDabSvcConfiguration().getDab2fmLinkingSwitch();
}

void configure(bool on)
{
    getDabSvcConfiguration().setDab2fmLinkingSwitch(on);
}

void readStored()
{
    (void)DABPersistency::getInstance()->readDab2fmLinkingSwitch();
}

void writeStoredAsync()
{
    (void)DABPersistency::getInstance()->writeDab2fmLinkingSwitchAsync();
}

} // namespace FollowingMasterLinkingSwitch
