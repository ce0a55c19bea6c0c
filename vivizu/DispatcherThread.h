// Whether the calling thread is the dispatcher thread, where every blocking call is
// refused; callers ask before taking locks that other threads hold across blocking calls.
// Lock-free: each thread reads its own flag, which only the dispatcher thread sets.
// Private to the engine and its service classes; outside vivizu/ the same answer
// comes from VIVIZU_isDispatcherThread in vivizu_api.h.
#pragma once

namespace vivizu {

bool onDispatcherThread();
// Called by the dispatcher thread on each loop pass.
void markDispatcherThread();

} // namespace vivizu
