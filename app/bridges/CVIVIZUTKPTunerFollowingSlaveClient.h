// The D-Bus side of the following-slave bridge: a client of the AM/FM tuner's own
// following-slave service. It carries the device's start-tune, unblock and switch-source
// requests to that service and turns the service's occupation, current-station and
// alternatives signals into attribute updates for the derived bridge.
//
// Threads: the requests run on the following-slave thread (the start-tune waits there for
// its bounded D-Bus call); signal handlers and subscription completions run on the
// service-IPC dispatcher thread; processDabEvent on the event thread; componentConnected on
// the dispatcher thread or the connecting thread. mSubscriptionLock guards the
// subscription handles and the count of subscriptions in flight; the signal caches are
// touched only by the dispatcher thread; the source-activity word is read whole.
#pragma once

#include "app/core/IDabEventConsumer.h"
#include "framework/TVQVector.h"
#include "vivizu/classes/CVIVIZUClient.h"
#include "vivizu/vivizu_api.h"
#include "xrb/interfaces/TKPTunerFollowingSlave.h"
#include "xrb/interfaces/TKPTunerStation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class CVIVIZUTKPTunerFollowingSlaveClient : public CVIVIZUClient, public IDabEventConsumer {
public:
    // 0 none yet, 1 invalid, 2 valid: the states of the device side.
    typedef XRB::DataStateType DataState;

    // How long a start-tune waits for the AM/FM tuner's answer unless set otherwise.
    static constexpr unsigned int kDefaultStartTuneTimeoutMs = 2000;

    explicit CVIVIZUTKPTunerFollowingSlaveClient(char const* roleName);
    ~CVIVIZUTKPTunerFollowingSlaveClient() override;

    // The process's source-activity word; start-tunes are refused while it reads 0.
    void setDabSourceActivity(TKPTunerStation::SourceActivity* activity) { mpDabSourceActivity.store(activity); }
    void setStartTuneTimeoutMs(unsigned int timeoutMs) { mStartTuneTimeoutMs.store(timeoutMs); }

    virtual void onOccupationStateUpdate(unsigned int /*value*/, DataState /*state*/) {}
    virtual void onCurrentStationUpdate(TKPTunerFollowingSlave::Station const& /*value*/, DataState /*state*/) {}
    virtual void onAlternativesUpdate(TVQVector<TKPTunerFollowingSlave::StationSelector> const& /*value*/,
                                      DataState /*state*/)
    {
    }
    virtual void onSoftMuteStatusUpdate(bool /*value*/, DataState /*state*/) {}
    virtual void onTunerValuesUpdate(TKPTunerFollowingSlave::TunerValues const& /*value*/, DataState /*state*/) {}

    virtual void requestStartTune(TKPTunerFollowingSlave::StationSelector const& station,
                                  TKPTunerFollowingSlave::OccupationPriority occupationPriority, bool blockStation,
                                  unsigned int handle);
    virtual void requestUnblockStation();
    virtual void requestSwitchSource();
    // Never called by the bridge: the device's following-mode requests stop at the gateway.
    virtual void requestSetFollowingMode(TKPTunerFollowingSlave::FollowingMode const& followingMode, bool enable);
    virtual void requestSetCurrentFollowingState(bool isCurrentAudioSource);

    virtual void responseStartTune(TKPTunerFollowingSlave::StationSelector const& /*station*/, bool /*success*/,
                                   unsigned int /*handle*/)
    {
    }
    virtual void responseSwitchSource(bool /*success*/) {}
    virtual void responseUnblockStation(bool /*success*/) {}
    virtual void informationMuteRequest(bool /*mute*/, bool /*serviceChange*/) {}

    void processDabEvent(CDabEvent const* event) override;

    // The signal handler of the three subscriptions; the context is the client.
    static void onSignal(char const* signalName, char const* data, void* context);

protected:
    // Subscribes the three signals of the peer, each at most once.
    void subscribeSignals();
    // Ends every way in from other threads (owner reports, events, signals); blocking, not
    // on the dispatcher thread. A derived bridge calls it first in its destructor.
    void closeClient();

    // The AM/FM tuner's attributes as last signalled, each with its state; written by the
    // signal handlers on the dispatcher thread. Soft-mute status and tuner values are kept
    // for the interface's sake: the tuner's signals for them are not followed.
    unsigned int mOccupationState = 0;
    DataState mOccupationStateState = XRB::DATA_STATE_NONE;
    TKPTunerFollowingSlave::Station mCurrentStation;
    DataState mCurrentStationState = XRB::DATA_STATE_NONE;
    TVQVector<TKPTunerFollowingSlave::StationSelector> mAlternatives;
    DataState mAlternativesState = XRB::DATA_STATE_NONE;
    bool mSoftMuteStatus = false;
    DataState mSoftMuteStatusState = XRB::DATA_STATE_NONE;
    TKPTunerFollowingSlave::TunerValues mTunerValues;
    DataState mTunerValuesState = XRB::DATA_STATE_NONE;

private:
    struct SubscriptionSlot {
        CVIVIZUTKPTunerFollowingSlaveClient* client;
        int index;
    };
    static constexpr int kSignalCount = 3;

    void setNotification(int index);
    static void onSubscribed(VIVIZU_tCallbackStatus const* status, VIVIZU_tSubscription subscription, void* context);
    void handleSignal(char const* signalName, char const* data);
    // The session connection, while the client was added to the D-Bus holder.
    VIVIZU_tConnection dbusConnection() const;

    std::mutex mSubscriptionLock;
    std::condition_variable mSubscriptionsIdle;
    VIVIZU_tSubscription mSubscriptions[kSignalCount] = {nullptr, nullptr, nullptr};
    bool mSubscribing[kSignalCount] = {false, false, false};
    SubscriptionSlot mSlots[kSignalCount];
    int mInFlight = 0;
    bool mClosing = false;

    std::atomic<TKPTunerStation::SourceActivity*> mpDabSourceActivity{nullptr};
    std::atomic<unsigned int> mStartTuneTimeoutMs{kDefaultStartTuneTimeoutMs};
    VIVIZU_tConnection mSession = nullptr;
    bool mEventConsumer = false;
};
