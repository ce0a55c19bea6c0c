/*
 * Makes and releases pairs of kernel ids so that a pair is either complete or empty. The same two
 * fields hold channel ids or connection ids, so destroy() must follow create() and detach() must
 * follow attach().
 */
#include "xrb/CXRBChannel.h"

#include "framework/VQChannelAccess.h"
#include "platform/QnxMsg.h"

#include <initializer_list>

namespace {

// Releases each id of a pair that names something and unsets both.
template <typename Release>
void releasePair(int& id0, int& id1, Release release)
{
    for (int* id : {&id0, &id1}) {
        // Skipping ids of 0 and -1 lets the failure paths pass a half-made pair and makes a second
        // release do nothing.
        if (*id > 0) {
            (void)release(*id);
        }
        *id = -1;
    }
}

} // namespace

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
    releasePair(mId0, mId1, qnx::ChannelDestroy);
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
    releasePair(mId0, mId1, qnx::ConnectDetach);
}
