// Millisecond timers of the station engine. Each timer is a periodic deadline
// on the monotonic clock; when it passes, the timer thread of
// CSimpleTimerService sends the timer's pulse (the owner's code and value) to
// the owner's channel and then calls the listener registered for the handle.
// Called from any thread (the station engine arms and clears timers from the
// D-Bus dispatcher thread, the DAB service thread and the timer thread itself);
// the state lives in CSimpleTimerTable under its lock.
#pragma once

class CSimpleTimer {
public:
    // A new, disarmed timer whose expiries send a pulse with pulseCode (0 to
    // 127) and pulseValue to channelId of this process. Ends the process with
    // status 1 when the timer cannot be made.
    static int* createTimer(int const& channelId, int const& pulseCode, void* pulseValue);
    // Arms periodically: first expiry and period both milliseconds; 0 disarms.
    static void setTimer(int* timer, unsigned int const& milliseconds);
    // Disarms. Once it returns, the listener is not called for this timer
    // again until it is armed anew (an expiry already queued is dropped).
    static void clearTimer(int* timer);
    // Disarms, forgets and frees a timer; a null handle does nothing.
    static void destroyTimer(int* timer);

private:
    CSimpleTimer() = delete;
};
