/*
 * Checks the pulse code and opens the connection for a new timer, then leaves the timer's state to
 * CSimpleTimerTable; createTimer yields the handle that the other calls pass back. A failed
 * creation ends the process, so callers need not test for a null handle.
 */
#include "app/core/CSimpleTimer.h"

#include "app/core/CSimpleTimerTable.h"
#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int* CSimpleTimer::createTimer(int const& channelId, int const& pulseCode, void* pulseValue)
{
    if (pulseCode < qnx::PULSE_CODE_MINAVAIL || pulseCode > qnx::PULSE_CODE_MAXAVAIL) {
        std::printf("CSimpleTimer::createTimer: pulse code %d is not available\n", pulseCode);
        std::exit(1);
    }
    // One connection per timer, kept for the life of the process.
    int coid = -1;
    // The connection comes before the timer because the table is given its id along with the pulse
    // to send.
    if (!VQChannelAccess::attach(coid, channelId, ::getpid(), qnx::ND_LOCAL_NODE)) {
        std::printf("CSimpleTimer::createTimer: can't attach to channel %d\n", channelId);
        std::exit(1);
    }
    int* timer = CSimpleTimerTable::getInstance().create(channelId, coid, pulseCode, pulseValue);
    if (timer == nullptr) {
        std::printf("CSimpleTimer::createTimer: can't create the timer\n");
        std::exit(1);
    }
    return timer;
}

void CSimpleTimer::setTimer(int* timer, unsigned int const& milliseconds)
{
    CSimpleTimerTable::getInstance().set(timer, milliseconds);
}

void CSimpleTimer::clearTimer(int* timer)
{
    // Zero milliseconds is the disarming value, so clearing and arming share one path through the
    // table.
    CSimpleTimerTable::getInstance().set(timer, 0);
}

void CSimpleTimer::destroyTimer(int* timer)
{
    if (timer != nullptr)
        CSimpleTimerTable::getInstance().destroy(timer);
}
