// The configured DAB-FM linking switch as the following-master bridge sees it: the process
// configuration holds it. Any thread.
#pragma once

namespace FollowingMasterLinkingSwitch {

bool configured();
void configure(bool on);

} // namespace FollowingMasterLinkingSwitch
