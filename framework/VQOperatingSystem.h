// Operating-system helpers: errno, ids, bounded printf, sleeping and clocks.
#pragma once

#include <cstdarg>

namespace VQOperatingSystem {

// The monotonic clock id of getClockValue.
constexpr int kClockMonotonic = 2;

int getLastError();
void setLastError(int error);
int getCurrentTID();
int getCurrentPID();

// Prints into buf, cut at size-1 characters and always terminated. Returns
// the printed length, size-1 when the text was cut, -1 on a formatting error
// (and for a null format); size 0 returns 0.
int vsnprintf(char* buf, unsigned int size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// Sleeps the whole time, also across interruptions.
void sleepMs(unsigned int ms);

// Nanoseconds of a clock; a reading of 0 is returned as 1, a failed one as 0.
unsigned long long getClockValue(int clockId);
// Monotonic nanoseconds (never 0), also stored through time when not null;
// errno is preserved.
unsigned long long getMonotonicTime(unsigned long long* time = nullptr);
// The absolute monotonic deadline now + ms; a negative ms gives all ones.
unsigned long long calculateKernelTimeout(int ms);
// Arms a kernel time-out at that deadline for the calling thread's next blocking call in one of the states; true on success.
bool setKernelTimeout(unsigned long long deadline, int states);

} // namespace VQOperatingSystem
