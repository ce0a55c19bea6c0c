/*
 * Hands events from sending threads to one event thread through a pulse channel. sendEvent copies
 * the event to the heap and posts its address; run receives the pulse, lets deliver call the
 * matching consumers, then frees the copy. mPosted and mDone follow each event through this path
 * so that waitDelivered can tell when the queue has caught up. The channel and connection must
 * exist before the thread starts, so the constructor makes them and getMe calls start afterwards.
 */
#include "app/core/CDabEventService.h"

#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQChannelAccess.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "platform/QnxMsg.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <unistd.h>

CDabEventService* CDabEventService::m_pMe = nullptr;

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CDabEventService_initChannel("radiomux_CDabEventService",
                                                                             "initChannel");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CDabEventService_run("radiomux_CDabEventService", "run");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CDabEventService_registerConsumer("radiomux_CDabEventService",
                                                                                  "registerConsumer");
CVQTraceScopeDef gsTraceServerScopeDef_radiomux_CDabEventService_sendEvent("radiomux_CDabEventService", "sendEvent");

// Two first calls of getMe() from different threads still make one instance.
CVQCriticalSection sInstanceLock;

// The lowest round-robin priority plus 10.
constexpr int kEventPulsePriority = 1 + 10;

// Keeps the low 32 bits of the address to fit the %08x of the trace lines; good for logging only,
// since two 64-bit addresses may look alike.
unsigned int traceAddress(void const* address)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(address));
}

} // namespace

CDabEventService* CDabEventService::getMe()
{
    TVQAutoLock<CVQCriticalSection> lock(sInstanceLock);
    if (m_pMe == nullptr) {
        // A failed allocation leaves m_pMe null, so the caller gets null and the next call tries
        // again. The thread is started under the same lock, so no caller gets the instance before
        // start has been called.
        m_pMe = new (std::nothrow) CDabEventService();
        if (m_pMe != nullptr)
            m_pMe->start();
    }
    return m_pMe;
}

CDabEventService::CDabEventService() : mChannelId(-1), mConnectionId(-1), mRunning(false)
{
    (void)initChannel(qnx::CHF_FIXED_PRIORITY);
}

CDabEventService::~CDabEventService()
{
    mRunning.store(false);
    if (mConnectionId != -1)
        (void)qnx::ConnectDetach(mConnectionId);
    if (mChannelId != -1)
        (void)qnx::ChannelDestroy(mChannelId);
}

bool CDabEventService::initChannel(unsigned int const& flags)
{
    CVQTraceScope scope(gsTraceServerScopeDef_radiomux_CDabEventService_initChannel);
    mChannelId = qnx::ChannelCreate(flags);
    if (mChannelId == -1) {
        scope.sendFormattedError("CDabEventService::initChannel: ChannelCreate failed\n");
        return false;
    }
    if (!VQChannelAccess::attach(mConnectionId, mChannelId, ::getpid(), qnx::ND_LOCAL_NODE)) {
        // The value -1 marks the missing connection for sendEvent, which then refuses to post, and
        // for run, which then returns at once.
        mConnectionId = -1;
        scope.sendFormattedError("CDabEventService::initChannel: can't attach to the server channel: %d", mChannelId);
        return false;
    }
    scope.sendFormattedMessage("CDabEventService::initChannel: succeed!");
    return true;
}

void CDabEventService::start()
{
    const int tid =
        CVQThreadCtrl::startThread(*this, false, CVQThreadCtrl::DEFAULTPRIORITY, CVQThreadCtrl::DEFAULTSTACKSIZE);
    if (tid != 0)
        (void)CVQThreadCtrl::setThreadName(tid, "DabEventServiceThread");
}

bool CDabEventService::registerConsumer(eDabEventTargetID target, IDabEventConsumer& consumer)
{
    CVQTraceScope scope(gsTraceServerScopeDef_radiomux_CDabEventService_registerConsumer);
    if (target == eDabEventTargetReserved) {
        scope.sendFormattedMessage(
            "CDabEventService::registerConsumer: the requested code is reserved. registration failed.");
        return false;
    }
    const TRegistration registration(target, &consumer);
    TVQAutoLock<CVQMutex> lock(mConsumerLock);
    if (mConsumers.find(registration) >= 0) {
        scope.sendFormattedMessage("CDabEventService::registerConsumer: consumer %08x for code %u is already there",
                                   traceAddress(&consumer), unsigned(target));
        return true;
    }
    if (!mConsumers.push_back(registration))
        return false;
    scope.sendFormattedMessage("CDabEventService::registerConsumer: consumer %08x for code %u is saved",
                               traceAddress(&consumer), unsigned(target));
    return true;
}

bool CDabEventService::unregisterConsumer(IDabEventConsumer const& consumer)
{
    TVQAutoLock<CVQMutex> lock(mConsumerLock);
    // Walks backwards because an erase shifts later entries down: going upwards, erasing index 1
    // would move the old entry 2 into its place and skip it.
    for (int i = mConsumers.getSize() - 1; i >= 0; --i) {
        if (mConsumers.get(i)->second == &consumer)
            (void)mConsumers.erase(i);
    }
    return true;
}

bool CDabEventService::sendEvent(eDabEventTargetID target, CDabEvent const& event)
{
    CVQTraceScope scope(gsTraceServerScopeDef_radiomux_CDabEventService_sendEvent);
    if (mConnectionId == -1) {
        scope.sendFormattedWarning("CDabEventService::sendEvent: Client connection ID is closed!");
        return false;
    }
    CDabEvent* copy = new (std::nothrow) CDabEvent(event);
    if (copy == nullptr) {
        scope.sendFormattedWarning("CDabEventService::sendEvent: Can't create event object!");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mCountLock);
        // Counted before the send, because the event thread may deliver the event and count it
        // done before the send call returns; mDone could otherwise run ahead of mPosted.
        ++mPosted;
    }
    if (qnx::MsgSendPulsePtr(mConnectionId, kEventPulsePriority, int(target), copy) == -1) {
        scope.sendFormattedWarning("CDabEventService::sendEvent: MsgSendPulse failed!");
        // No pulse went out, so the copy is still ours to free. Counting it done balances the step
        // of mPosted above; otherwise waitDelivered would wait for an event that never comes.
        delete copy;
        countDone();
        return false;
    }
    return true;
}

void CDabEventService::countDone()
{
    {
        std::lock_guard<std::mutex> lock(mCountLock);
        ++mDone;
    }
    mCountChanged.notify_all();
}

bool CDabEventService::waitDelivered(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mCountLock);
    // A snapshot, so that later posts don't raise the goal: with mPosted at 5 and mDone at 3, the
    // wait ends once mDone reaches 5, even if mPosted is 8 by then.
    uint64_t const posted = mPosted;
    // Waking through mEnded is no success in itself: the count is tested again, so an ended thread
    // with events outstanding gives false.
    return mCountChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, posted] {
        return mEnded || mDone >= posted;
    }) && mDone >= posted;
}

void CDabEventService::run()
{
    CVQTraceScope scope(gsTraceServerScopeDef_radiomux_CDabEventService_run);
    if (mChannelId == -1 || mConnectionId == -1) {
        scope.sendFormattedWarning("CDabEventService::run: invalid ID: channelID= %d, clientConnectID= %d", mChannelId,
                                   mConnectionId);
        return;
    }
    mRunning.store(true);
    const pid_t self = ::getpid();
    for (;;) {
        qnx::_pulse pulse{};
        qnx::_msg_info info{};
        const int ret = qnx::MsgReceivePulse(mChannelId, &pulse, sizeof(pulse), &info);
        if (ret == -1) {
            scope.sendFormattedError("CDabEventService::run: MsgReceivePulse error! ret= %d", ret);
            mRunning.store(false);
            break;
        }
        // The value is an address in the sending process: only our own
        // senders' pulses carry an event copy we may read and free. Nobody
        // else may end the thread either.
        if (info.pid != self) {
            scope.sendFormattedWarning("CDabEventService::run: pulse of process %d dropped", int(info.pid));
            continue;
        }
        CDabEvent* event = static_cast<CDabEvent*>(pulse.value.sival_ptr);
        const int code = pulse.code;
        // The reserved target doubles as the stop request. Only the flag falls here, so that the
        // pulse's copy is still freed and counted before the loop ends below.
        if (code == int(eDabEventTargetReserved)) {
            mRunning.store(false);
        } else if (code >= 1 && code <= int(eDabEventTargetAll)) {
            if (event != nullptr)
                deliver(code, *event);
        } else {
            scope.sendFormattedWarning("CDabEventService::run: unknown code = %d", code);
        }
        // Every pulse of this process on the channel was posted by sendEvent,
        // so a value is a copy only we free, whatever the code.
        delete event;
        // Counted only after deliver has returned, so a delivered event is done when its consumers
        // have finished with it, not when its pulse arrives.
        countDone();
        if (!mRunning.load())
            break;
    }
    {
        std::lock_guard<std::mutex> lock(mCountLock);
        // Set under mCountLock so that a waiter cannot test the flag, miss this change and sleep
        // through the notification.
        mEnded = true;
    }
    mCountChanged.notify_all();
}

void CDabEventService::deliver(int target, CDabEvent const& event)
{
    TVQAutoLock<CVQMutex> lock(mConsumerLock);
    // A consumer may change the list from its own call (the lock is
    // recursive): walk a copy, and skip entries removed meanwhile.
    const TVQVector<TRegistration> registrations(mConsumers);
    for (int i = 0; i < registrations.getSize(); ++i) {
        const TRegistration& entry = *registrations.get(i);
        // An event for eDabEventTargetAll passes to each registration, so a consumer registered
        // under two targets gets it twice. An entry registered under eDabEventTargetAll itself
        // gets only events sent to that target.
        if (target != eDabEventTargetAll && int(entry.first) != target)
            continue;
        if (mConsumers.find(entry) < 0)
            continue;
        entry.second->processDabEvent(&event);
    }
}
