// The timer thread of the process ("SimpleTimerServiceThread"): it sleeps until
// the nearest timer deadline, sends the due timers' pulses to its own channel,
// receives them and calls the listener registered for each timer. One instance
// per process, created by the first getMe() (the station engine's start()).
// registerTimer and unregisterTimer run on the owners' threads while the timer
// thread reads the listener map, so the map and the call under way are guarded
// by mListenerLock, never held while a listener runs; the timers' armed state
// lives in CSimpleTimerTable.
#pragma once

#include "app/core/ISimpleTimerListener.h"
#include "framework/CVQThreadCtrl.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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
    // stop(), then waits for the thread's end and reaps it: once it returns no
    // listener call runs. Nothing to wait for when no thread was started or it
    // was joined already; on the timer thread itself it only asks (a thread
    // cannot wait for its own end).
    void stopAndJoin();

    // The listener for a timer handle, replacing an earlier one; false for a null handle.
    bool registerTimer(int const* timer, ISimpleTimerListener& listener);
    // Forgets the timer's listener. Once it returns no call for this timer is
    // running or will run: a call under way on the timer thread is waited for,
    // unless the caller is that call itself. False when none was registered
    // (a null handle among them).
    bool unregisterTimer(int const* timer);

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
    std::mutex mListenerLock;
    std::condition_variable mCallEnded;
    std::map<int const*, ISimpleTimerListener*> mListeners;
    // The timer whose listener the timer thread calls now (null between calls),
    // and that thread.
    int const* mCalling = nullptr;
    std::thread::id mCallingThread;
    // Written by start() and stopAndJoin() on the owner's thread.
    int mThreadId;

    static CSimpleTimerService* m_pMe;
};
