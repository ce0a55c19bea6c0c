#include "app/core/CSimpleTimerService.h"

#include "app/core/CSimpleTimerTable.h"
#include "framework/CVQCriticalSection.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

CSimpleTimerService* CSimpleTimerService::m_pMe = nullptr;

namespace {
// getMe() may meet a first call from two threads; the instance is made once.
CVQCriticalSection sInstanceLock;
} // namespace

CSimpleTimerService* CSimpleTimerService::getMe()
{
    TVQAutoLock<CVQCriticalSection> lock(sInstanceLock);
    if (m_pMe == nullptr)
        m_pMe = new CSimpleTimerService();
    return m_pMe;
}

void CSimpleTimerService::releaseMe()
{
    TVQAutoLock<CVQCriticalSection> lock(sInstanceLock);
    if (m_pMe == nullptr || m_pMe->mRunning.load())
        return;
    // The loop has ended; let the thread leave run() before its object goes.
    if (m_pMe->mThreadId > 0)
        (void)CVQThreadCtrl::join(m_pMe->mThreadId, 0);
    delete m_pMe;
    m_pMe = nullptr;
}

CSimpleTimerService::CSimpleTimerService() : mChannelId(-1), mConnectionId(-1), mRunning(false), mThreadId(0)
{
    initChannel();
}

CSimpleTimerService::~CSimpleTimerService() {}

void CSimpleTimerService::initChannel()
{
    mChannelId = qnx::ChannelCreate(qnx::CHF_FIXED_PRIORITY);
    if (mChannelId == -1) {
        std::printf("CSimpleTimerService::initChannel: initChannel failed\n");
        return;
    }
    if (!VQChannelAccess::attach(mConnectionId, mChannelId, ::getpid(), qnx::ND_LOCAL_NODE)) {
        mConnectionId = -1;
        std::printf("CSimpleTimerService::initChannel: Can't attach connectionHandle to Channel: %d\n", mChannelId);
    }
}

void CSimpleTimerService::start()
{
    // Running before the thread exists, so that a releaseMe() racing the start
    // never frees the instance under the new thread.
    if (mChannelId != -1 && mConnectionId != -1)
        mRunning.store(true);
    mThreadId =
        CVQThreadCtrl::startThread(*this, false, CVQThreadCtrl::DEFAULTPRIORITY, CVQThreadCtrl::DEFAULTSTACKSIZE);
    if (mThreadId == 0) {
        mRunning.store(false);
        return;
    }
    (void)CVQThreadCtrl::setThreadName(mThreadId, "SimpleTimerServiceThread");
}

void CSimpleTimerService::stop()
{
    // Priority 1: the lowest round-robin priority.
    if (qnx::MsgSendPulse(mConnectionId, 1, kStopPulseCode, 0) == -1) {
        std::printf("CSimpleTimerService::stop: MsgSendPulse error!\n");
        mRunning.store(false);
    }
}

void CSimpleTimerService::stopAndJoin()
{
    // No thread: a stop pulse now would end the next thread at its start.
    if (mThreadId == 0)
        return;
    stop();
    if (CVQThreadCtrl::getCurrentThreadId() == mThreadId)
        return;
    (void)CVQThreadCtrl::join(mThreadId, 0);
    mThreadId = 0;
}

bool CSimpleTimerService::registerTimer(int const* timer, ISimpleTimerListener& listener)
{
    if (timer == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mListenerLock);
    mListeners[timer] = &listener;
    return true;
}

bool CSimpleTimerService::unregisterTimer(int const* timer)
{
    if (timer == nullptr)
        return false;
    std::unique_lock<std::mutex> lock(mListenerLock);
    const bool known = mListeners.erase(timer) != 0;
    // A listener that unregisters from inside its own call would wait for itself.
    mCallEnded.wait(lock, [&] { return mCalling != timer || mCallingThread == std::this_thread::get_id(); });
    return known;
}

void CSimpleTimerService::run()
{
    if (mChannelId == -1 || mConnectionId == -1) {
        mRunning.store(false);
        return;
    }
    mRunning.store(true);
    CSimpleTimerTable& table = CSimpleTimerTable::getInstance();
    const pid_t self = ::getpid();
    for (;;) {
        const std::optional<uint64_t> deadline =
            table.fireDue(CSimpleTimerTable::nowNs(), mChannelId, mConnectionId, kWakePulseCode);
        if (deadline) {
            const uint64_t at = *deadline;
            (void)qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_RECEIVE | qnx::TIMEOUT_ABSTIME, nullptr, &at,
                                    nullptr);
        }
        qnx::_pulse pulse{};
        qnx::_msg_info info{};
        if (qnx::MsgReceivePulse(mChannelId, &pulse, sizeof(pulse), &info) == -1) {
            if (deadline && errno == ETIMEDOUT)
                continue;
            std::printf("CSimpleTimerService::start: MsgReceivePulse error!\n");
            break;
        }
        // Pulse values are addresses in this process: another process's pulse
        // is never looked into, and may not stop the thread either.
        if (info.pid != self)
            continue;
        if (pulse.code == kStopPulseCode)
            break;
        if (pulse.code == kTimerPulseCode && pulse.value.sival_ptr != nullptr)
            onTimerPulse(pulse.value.sival_ptr);
        if (!mRunning.load())
            break;
    }
    table.stopWaking();
    mRunning.store(false);
}

void CSimpleTimerService::onTimerPulse(void* handleVariable)
{
    // The pulse may have waited in the channel while its owner went: the owner's
    // handle variable is read only while a timer pulsing with its address has a
    // listener, for owners unregister before their variables go, and that waits
    // for mListenerLock.
    CSimpleTimerTable& table = CSimpleTimerTable::getInstance();
    std::vector<int const*> const senders = table.timersSending(handleVariable, mChannelId);
    if (senders.empty())
        return;
    std::unique_lock<std::mutex> lock(mListenerLock);
    bool const owned =
        std::any_of(senders.begin(), senders.end(), [&](int const* timer) { return mListeners.count(timer) != 0; });
    if (!owned) {
        // Nobody listens: consumed all the same, so each timer's next expiry
        // sends a pulse again.
        for (int const* timer : senders)
            (void)table.claimExpiry(timer);
        return;
    }
    // An owner that set its handle variable to 0 wants no more calls.
    int const* const timer = *static_cast<int* const*>(handleVariable);
    if (timer == nullptr)
        return;
    const bool due = table.claimExpiry(timer);
    auto const it = mListeners.find(timer);
    if (!due || it == mListeners.end())
        return;
    ISimpleTimerListener* const listener = it->second;
    mCalling = timer;
    mCallingThread = std::this_thread::get_id();
    lock.unlock();
    listener->processTimerEvent(timer);
    lock.lock();
    mCalling = nullptr;
    mCallingThread = std::thread::id();
    mCallEnded.notify_all();
}
