// Carries station events to other bridges without a reference between them:
// a sender posts an event to a target number and the event thread
// ("DabEventServiceThread") hands it to every consumer registered for it.
// Events travel as pulses to the service's own channel; the pulse value is the
// address of a heap copy of the event, honoured only from this process.
//
// Senders run on any thread. Consumers register and unregister from their
// bridges' threads while the event thread delivers: the consumer list is
// guarded by mConsumerLock (recursive, so a consumer may register or unregister
// from its own processDabEvent), which the event thread holds for the whole of
// one delivery; so once unregisterConsumer returns, that consumer is not called.
#pragma once

#include "app/core/CDabEvent.h"
#include "app/core/IDabEventConsumer.h"
#include "app/core/eDabEventTargetID.h"
#include "framework/CVQMutex.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/TVQMap.h"
#include "framework/TVQVector.h"

#include <atomic>

class CDabEventService : public CVQThreadCtrl::IRunnable {
public:
    // The instance; the first call creates it and starts its thread.
    static CDabEventService* getMe();

    // Creates the channel (with flags) and the connection used to send to it.
    bool initChannel(unsigned int const& flags);
    // Starts the event thread (not detached, priority 10, 32 KiB stack).
    void start();

    // False for the reserved target 0; true when the pair is (or already was) registered.
    bool registerConsumer(eDabEventTargetID target, IDabEventConsumer& consumer);
    // Removes every registration of the consumer; waits for a delivery in progress.
    bool unregisterConsumer(IDabEventConsumer const& consumer);
    // Posts a copy of the event for the target; true when posted.
    bool sendEvent(eDabEventTargetID target, CDabEvent const& event);

    bool isRunning() const { return mRunning.load(); }
    int getChannelId() const { return mChannelId; }

    void run() override;

private:
    CDabEventService();
    ~CDabEventService() override;
    CDabEventService(CDabEventService const&) = delete;
    CDabEventService& operator=(CDabEventService const&) = delete;

    void deliver(int target, CDabEvent const& event);

    typedef TVQPair<eDabEventTargetID, IDabEventConsumer*> TRegistration;

    int mChannelId;
    int mConnectionId;
    std::atomic<bool> mRunning;
    CVQMutex mConsumerLock;
    TVQVector<TRegistration> mConsumers;

    static CDabEventService* m_pMe;
};
