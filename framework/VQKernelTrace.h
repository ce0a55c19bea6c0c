// Writes user events into the kernel's event trace, where the kernel has one.
#pragma once

namespace VQKernelTrace {
// Inserts a string user event. False for a null text or a failed insertion;
// a kernel without event tracing is no failure (true).
bool addStringUserEvent(int event, char const* text);
} // namespace VQKernelTrace
