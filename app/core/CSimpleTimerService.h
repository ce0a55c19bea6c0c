// The timer thread of the process ("SimpleTimerServiceThread"): it sleeps until
// the nearest timer deadline, sends the due timers' pulses to its own channel,
// receives them and calls the listener registered for each timer. One instance
// per process, created by the first getMe() (the station engine's constructor).
// registerTimer runs on the owner's thread while the timer thread reads the
// listener map, so the map is guarded by mListenerLock, never held while a
// listener runs; the timers' armed state lives in CSimpleTimerTable.
#pragma once

#include "app/core/ISimpleTimerListener.h"
#include "framework/CVQCriticalSection.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/TVQMap.h"

#include <atomic>

class CSimpleTimerService : public CVQThreadCtrl::IRunnable {
public:
    // The pulse code whose value is the address of the owner's handle variable.
    static constexpr int kTimerPulseCode = 1;

    // The instance, created on first call with its channel; the thread is not started.
    static CSimpleTimerService* getMe();
    // Deletes the instance when its thread is not running; otherwise nothing.
    static void releaseMe();

    // Starts the timer thread (not detached, priority 10, 32 KiB stack).
    void start();
    // Asks the timer thread to end; it ends after the pulses queued before.
    void stop();

    // The listener for a timer handle, replacing an earlier one; false for a null handle.
    bool registerTimer(int const* timer, ISimpleTimerListener& listener);

    // The channel the owners' timers send their pulses to.
    int getChannelId() const { return mChannelId; }
    bool isRunning() const { return mRunning.load(); }

    void run() override;

private:
    CSimpleTimerService();
    ~CSimpleTimerService() override;
    CSimpleTimerService(CSimpleTimerService const&) = delete;
    CSimpleTimerService& operator=(CSimpleTimerService const&) = delete;

    void initChannel();
    void onTimerPulse(void* handleVariable);

    // Codes of the service's own pulses: below every code a timer may use.
    static constexpr int kStopPulseCode = -100;
    static constexpr int kWakePulseCode = -101;

    int mChannelId;
    int mConnectionId;
    std::atomic<bool> mRunning;
    CVQCriticalSection mListenerLock;
    TVQMap<int const*, ISimpleTimerListener*> mListeners;
    int mThreadId;

    static CSimpleTimerService* m_pMe;
};
