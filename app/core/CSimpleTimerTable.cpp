/*
 * Keeps periodic timers in a map keyed by the address of a heap-allocated int, which is also the
 * owner's handle. set() computes a deadline and may wake the timer thread; fireDue() sends the
 * pulses that are due and returns the next deadline to sleep until; claimExpiry() then decides
 * whether an arrived pulse still counts. The pulseQueued flag links those last two, and mWaitUntil
 * tells set() whether the sleeper would wake too late.
 */
#include "app/core/CSimpleTimerTable.h"

#include "framework/TVQAutoLock.h"
#include "platform/QnxMsg.h"

#include <ctime>
#include <new>

CSimpleTimerTable& CSimpleTimerTable::getInstance()
{
    // Never destroyed: the timer thread and the timers' owners may use it
    // until the very end of the process.
    static CSimpleTimerTable* const sTable = new CSimpleTimerTable();
    return *sTable;
}

uint64_t CSimpleTimerTable::nowNs()
{
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

int* CSimpleTimerTable::create(int chid, int coid, int code, void* value)
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    int* handle = new (std::nothrow) int(mNextId);
    if (handle == nullptr)
        return nullptr;
    ++mNextId;
    STimer& timer = mTimers[handle];
    timer.chid = chid;
    timer.coid = coid;
    timer.code = code;
    timer.value = value;
    return handle;
}

void CSimpleTimerTable::set(int const* handle, unsigned int ms)
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    auto it = mTimers.find(handle);
    if (it == mTimers.end())
        return;
    STimer& timer = it->second;
    // A pulse already on its way belongs to the earlier arming.
    timer.pulseQueued = false;
    timer.armed = ms != 0;
    if (!timer.armed)
        return;
    // The period is built in 64 bits, so large values of ms do not overflow: 1500 ms gives 1 s
    // plus 500 ms, that is 1500000000 ns.
    timer.periodNs = uint64_t(ms / 1000) * 1000000000ull + uint64_t(ms % 1000) * 1000000ull;
    timer.deadlineNs = nowNs() + timer.periodNs;
    // Recording the new deadline at once spares needless pulses: with the thread waiting until
    // 900, arming for 500 wakes it, and arming another timer for 700 right after does not.
    if (mWakeCoid != -1 && (!mWaitUntil || timer.deadlineNs < *mWaitUntil)) {
        mWaitUntil = timer.deadlineNs;
        (void)qnx::MsgSendPulse(mWakeCoid, -1, mWakeCode, 0);
    }
}

void CSimpleTimerTable::destroy(int* handle)
{
    {
        TVQAutoLock<CVQCriticalSection> lock(mLock);
        // Only the call that removes the entry goes on to free the int; null or a handle no longer
        // in the map ends here.
        if (mTimers.erase(handle) == 0)
            return;
    }
    delete handle;
}

bool CSimpleTimerTable::exists(int const* handle) const
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    return mTimers.count(handle) != 0;
}

std::vector<int const*> CSimpleTimerTable::timersSending(void const* value, int chid) const
{
    std::vector<int const*> found;
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    for (auto const& entry : mTimers) {
        if (entry.second.value == value && entry.second.chid == chid)
            found.push_back(entry.first);
    }
    return found;
}

std::optional<uint64_t> CSimpleTimerTable::fireDue(uint64_t now, int ownChid, int wakeCoid, int wakeCode)
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    std::optional<uint64_t> nearest;
    for (auto& entry : mTimers) {
        STimer& timer = entry.second;
        if (!timer.armed)
            continue;
        if (timer.deadlineNs <= now) {
            // One pulse at a time: a listener slower than its period gets one
            // call for the expiries it missed, not a backlog.
            const bool claimed = timer.chid == ownChid;
            // A failed send leaves pulseQueued false, so the next expiry tries again instead of
            // waiting for a pulse that will not arrive.
            if (!(claimed && timer.pulseQueued) && qnx::MsgSendPulsePtr(timer.coid, -1, timer.code, timer.value) == 0)
                timer.pulseQueued = claimed;
            // Keep the phase: the next expiry is the first multiple of the
            // period after now.
            const uint64_t missed = (now - timer.deadlineNs) / timer.periodNs;
            timer.deadlineNs += (missed + 1) * timer.periodNs;
        }
        if (!nearest || timer.deadlineNs < *nearest)
            nearest = timer.deadlineNs;
    }
    mWaitUntil = nearest;
    mWakeCoid = wakeCoid;
    mWakeCode = wakeCode;
    return nearest;
}

bool CSimpleTimerTable::claimExpiry(int const* handle)
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    auto it = mTimers.find(handle);
    if (it == mTimers.end())
        return false;
    const bool call = it->second.armed && it->second.pulseQueued;
    it->second.pulseQueued = false;
    return call;
}

void CSimpleTimerTable::stopWaking()
{
    TVQAutoLock<CVQCriticalSection> lock(mLock);
    mWakeCoid = -1;
}
