// The configured DAB-FM linking switch as the following-master bridge sees it: the process
// configuration holds it, the key/value store keeps it across runs. Any thread; the blocking
// read only on the DAB service thread (never on the D-Bus dispatcher thread).
#pragma once

namespace FollowingMasterLinkingSwitch {

bool configured();
void configure(bool on);
// Blocking read of the stored switch into the configuration; a failed read leaves it.
void readStored();
// Queued write of the configured switch to the store.
void writeStoredAsync();

} // namespace FollowingMasterLinkingSwitch
