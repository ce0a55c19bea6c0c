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
//
// Delivery is late by the event thread's turn. A consumer that must act on
// everything posted so far (the announcement bridge deciding on a list with the
// engine's latest reception) waits for it with waitDelivered from its own thread.
#pragma once

#include "app/core/CDabEvent.h"
#include "app/core/IDabEventConsumer.h"
#include "app/core/eDabEventTargetID.h"
#include "framework/CVQMutex.h"
#include "framework/CVQThreadCtrl.h"
#include "framework/TVQMap.h"
#include "framework/TVQVector.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    // Waits until every event whose post had returned before this call has been
    // delivered, at most timeoutMs; true when it has. Never from the event thread
    // (nor from a consumer's processDabEvent): it would wait for itself.
    bool waitDelivered(int timeoutMs);

    bool isRunning() const { return mRunning.load(); }
    int getChannelId() const { return mChannelId; }

    void run() override;

private:
    CDabEventService();
    ~CDabEventService() override;
    CDabEventService(CDabEventService const&) = delete;
    CDabEventService& operator=(CDabEventService const&) = delete;

    void deliver(int target, CDabEvent const& event);
    void countDone();

    typedef TVQPair<eDabEventTargetID, IDabEventConsumer*> TRegistration;

    int mChannelId;
    int mConnectionId;
    std::atomic<bool> mRunning;
    CVQMutex mConsumerLock;
    TVQVector<TRegistration> mConsumers;

    // Events posted and events done with (delivered, or lost to a failed post), for
    // waitDelivered. Pulses travel in the order their sends complete, so once as many
    // are done as were counted posted, every post that had returned is among them.
    std::mutex mCountLock;
    std::condition_variable mCountChanged;
    uint64_t mPosted = 0;
    uint64_t mDone = 0;
    bool mEnded = false; // the event thread left its loop: nothing more is delivered

    static CDabEventService* m_pMe;
};
