// The call-stack reader: return addresses of the calling thread.
#pragma once

namespace qnx {

// Loads the unwinder once. Runs during start-up as well, so that a later
// call (on the out-of-memory path) needs no heap.
void backtraceInit();

// Fills at most max return addresses of the calling thread, innermost first;
// returns their number.
int backtraceCollect(void** addresses, int max);

} // namespace qnx
