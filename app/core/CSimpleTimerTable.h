// The armed state of every timer of the process: deadlines on the monotonic
// clock, periods, and whether an expiry pulse is on its way. The timer thread
// sleeps until the nearest deadline and sends each due timer's pulse; the
// threads that arm and clear timers (any thread) wake it when a nearer
// deadline appears. Everything is guarded by the table's one lock, which is
// never held while a listener runs.
//
// The table is what lets a cleared timer stay silent: at most one expiry pulse
// per timer travels at a time, arming or clearing a timer marks that pulse as
// stale, and the timer thread calls a listener only for a pulse claimed while
// the timer is armed.
#pragma once

#include "framework/CVQCriticalSection.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class CSimpleTimerTable {
public:
    static CSimpleTimerTable& getInstance();

    // A new, disarmed timer whose expiry sends (code, value) on connection coid
    // to channel chid. Returns the new handle, null when it cannot be allocated.
    int* create(int chid, int coid, int code, void* value);
    // Arms periodically (first expiry and period ms) or, for 0 ms, disarms.
    // Either way an expiry not yet handed to the listener is dropped.
    void set(int const* timer, unsigned int ms);
    // Disarms and forgets the timer and frees the handle.
    void destroy(int* timer);
    bool exists(int const* timer) const;
    // The live timers of channel chid whose expiry sends value (one, unless an
    // owner left a timer behind and its variable's address was reused).
    std::vector<int const*> timersSending(void const* value, int chid) const;

    // For the timer thread of channel ownChid: sends the pulses of the timers
    // that are due at nowNs and returns the nearest later deadline (none when
    // nothing is armed). Timers of other channels are not claimed by this thread,
    // so each of their expiries sends a pulse.
    // wakeCoid is where set() sends a wake-up pulse with wakeCode when a timer
    // gets a deadline nearer than the one the thread now waits for.
    std::optional<uint64_t> fireDue(uint64_t nowNs, int ownChid, int wakeCoid, int wakeCode);
    // For the timer thread, when a timer's pulse arrives: true when the listener
    // is to be called (the timer is armed and this pulse is the one it sent
    // since it was last armed); the pulse is consumed either way.
    bool claimExpiry(int const* timer);
    // The timer thread no longer waits: set() wakes nobody.
    void stopWaking();

    static uint64_t nowNs();

private:
    CSimpleTimerTable() = default;

    struct STimer {
        int chid = -1;
        int coid = -1;
        int code = 0;
        void* value = nullptr;
        bool armed = false;
        bool pulseQueued = false;
        uint64_t deadlineNs = 0;
        uint64_t periodNs = 0;
    };

    mutable CVQCriticalSection mLock;
    std::map<int const*, STimer> mTimers;
    int mNextId = 1;
    // The deadline the timer thread sleeps until (none: for ever), and where
    // to wake it; -1 while no thread waits.
    std::optional<uint64_t> mWaitUntil;
    int mWakeCoid = -1;
    int mWakeCode = 0;
};
