#include "app/bridges/FollowingMasterLinkingSwitch.h"

#include "app/core/CConfiguration.h"

namespace FollowingMasterLinkingSwitch {

bool configured()
{
    return getDabSvcConfiguration().getDab2fmLinkingSwitch();
}

void configure(bool on)
{
    getDabSvcConfiguration().setDab2fmLinkingSwitch(on);
}

} // namespace FollowingMasterLinkingSwitch
