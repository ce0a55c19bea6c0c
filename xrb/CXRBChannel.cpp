#include "xrb/CXRBChannel.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"

bool CXRBChannel::create()
{
    mId0 = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
    mId1 = qnx::ChannelCreate(qnx::CHF_UNBLOCK);
    if (mId0 == -1 || mId1 == -1) {
        destroy();
        return false;
    }
    return true;
}

void CXRBChannel::destroy()
{
    if (mId0 > 0) {
        (void)qnx::ChannelDestroy(mId0);
    }
    if (mId1 > 0) {
        (void)qnx::ChannelDestroy(mId1);
    }
    mId0 = -1;
    mId1 = -1;
}

bool CXRBChannel::attach(int nd, int pid, int chid0, int chid1)
{
    const bool ok0 = VQChannelAccess::attach(mId0, chid0, pid, static_cast<unsigned int>(nd));
    const bool ok1 = ok0 && VQChannelAccess::attach(mId1, chid1, pid, static_cast<unsigned int>(nd));
    if (!ok1) {
        detach();
        return false;
    }
    return true;
}

void CXRBChannel::detach()
{
    if (mId0 > 0) {
        (void)qnx::ConnectDetach(mId0);
    }
    if (mId1 > 0) {
        (void)qnx::ConnectDetach(mId1);
    }
    mId0 = -1;
    mId1 = -1;
}
