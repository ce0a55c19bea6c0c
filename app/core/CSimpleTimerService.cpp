#include "app/core/CSimpleTimerService.h"

#include "app/core/CSimpleTimerTable.h"
#include "framework/TVQAutoLock.h"
#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"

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

CSimpleTimerService::CSimpleTimerService()
    : mChannelId(-1), mConnectionId(-1), mRunning(false), mThreadId(0)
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
    mThreadId = CVQThreadCtrl::startThread(*this, false, CVQThreadCtrl::DEFAULTPRIORITY,
                                           CVQThreadCtrl::DEFAULTSTACKSIZE);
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

bool CSimpleTimerService::registerTimer(int const* timer, ISimpleTimerListener& listener)
{
    if (timer == nullptr)
        return false;
    TVQAutoLock<CVQCriticalSection> lock(mListenerLock);
    mListeners.set(timer, &listener);
    return true;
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
    int const* timer = *static_cast<int* const*>(handleVariable);
    if (timer == nullptr)
        return;
    // Consumed whether or not a listener is there, so the timer's next expiry
    // sends a pulse again.
    const bool due = CSimpleTimerTable::getInstance().claimExpiry(timer);
    ISimpleTimerListener* listener = nullptr;
    {
        TVQAutoLock<CVQCriticalSection> lock(mListenerLock);
        const int index = mListeners.find(timer);
        if (index >= 0)
            listener = mListeners.get(index)->second;
    }
    if (due && listener != nullptr)
        listener->processTimerEvent(timer);
}
