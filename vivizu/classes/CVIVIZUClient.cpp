/*
 * Follows the owner of one bus name and turns its changes into componentConnected and
 * componentDisconnected calls on the derived class. Reports start in connectClient, for an owner
 * that already exists, and in onNameHasOwnerCallback, for later changes. Both pass through
 * enterReport and leaveReport, whose count under mGateLock lets a destructor off the dispatcher
 * thread wait for running reports before it drops the subscription.
 */
#include "vivizu/classes/CVIVIZUClient.h"

#include "framework/TVQAutoLock.h"
#include "framework/VQSyslog.h"
#include "vivizu/DispatcherThread.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/VIVIZUServiceNames.h"

CVIVIZUClient::CVIVIZUClient(const char* interfaceName, const char* roleName)
{
    VIVIZU::makeServiceNames(interfaceName, roleName, mBusName, mObjectPath);
}

CVIVIZUClient::~CVIVIZUClient()
{
    {
        std::unique_lock<std::mutex> lock(mGateLock);
        // Set under the gate lock, so a report either was counted before this or sees the flag and
        // is turned away.
        mClosing = true;
        // A report on the dispatcher thread that destroys its own client cannot be waited for.
        if (!vivizu::onDispatcherThread()) {
            mGateIdle.wait(lock, [this] { return mReporting == 0; });
        }
    }
    // The gate lock is free again here, because a handler that still runs needs it to learn that
    // it is turned away.
    disconnectClient();
}

bool CVIVIZUClient::enterReport()
{
    std::lock_guard<std::mutex> lock(mGateLock);
    if (mClosing) {
        return false;
    }
    ++mReporting;
    return true;
}

void CVIVIZUClient::leaveReport()
{
    std::lock_guard<std::mutex> lock(mGateLock);
    // With two reports running, the first to end takes the count from 2 to 1 and wakes nobody; the
    // second wakes the destructor.
    if (--mReporting == 0) {
        mGateIdle.notify_all();
    }
}

void CVIVIZUClient::connectClient(CVIVIZUConnection& connection)
{
    if (vivizu::onDispatcherThread()) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUClient: VIVIZU_subscribeOwnerChanged FAILED (%s)",
                         mBusName.c_str());
        return;
    }
    {
        TVQAutoLock<CVQMutex> lock(mConnectLock);
        if (mOwnerSubscription != nullptr) {
            return;
        }
        mConnection = &connection;
        // Subscribed before the owner is asked for, so an owner that appears between the two calls
        // is not missed. It may then be reported twice, by the handler and below.
        if (VIVIZU_IS_ERROR(VIVIZU_subscribeOwnerChanged(connection.connection(), mBusName.c_str(),
                                                         onNameHasOwnerCallback, this, &mOwnerSubscription))) {
            mOwnerSubscription = nullptr;
            VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUClient: VIVIZU_subscribeOwnerChanged FAILED (%s)",
                             mBusName.c_str());
            return;
        }
        int hasOwner = 0;
        if (VIVIZU_IS_ERROR(VIVIZU_nameHasOwner(connection.connection(), mBusName.c_str(), &hasOwner))) {
            VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUClient: VIVIZU_nameHasOwner FAILED (%s)", mBusName.c_str());
            return;
        }
        // No owner yet is no failure: the subscription stays, and the handler reports the peer
        // when it appears.
        if (hasOwner == 0) {
            return;
        }
    }
    // Reported without any lock of ours held: the derived class may call back in.
    if (enterReport()) {
        mConnected = true;
        componentConnected();
        leaveReport();
    }
}

void CVIVIZUClient::disconnectClient()
{
    if (vivizu::onDispatcherThread()) {
        // Forgetting the subscription here would leave its handler pointing at us.
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUClient: VIVIZU_unsubscribe FAILED (%s)", mBusName.c_str());
        return;
    }
    TVQAutoLock<CVQMutex> lock(mConnectLock);
    if (mOwnerSubscription != nullptr && VIVIZU_IS_ERROR(VIVIZU_unsubscribe(mOwnerSubscription))) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUClient: VIVIZU_unsubscribe FAILED (%s)", mBusName.c_str());
    }
    mConnection = nullptr;
    mOwnerSubscription = nullptr;
}

void CVIVIZUClient::onNameHasOwnerCallback(const char* /*busName*/, const char* oldOwner, const char* newOwner,
                                           void* context)
{
    if (context == nullptr) {
        return;
    }
    CVIVIZUClient& client = *static_cast<CVIVIZUClient*>(context);
    if (!client.enterReport()) {
        return;
    }
    // A hand-over from one owner to another is reported as a loss only.
    if (oldOwner != nullptr && oldOwner[0] != '\0') {
        // Changed before the call, so the derived class already finds the new state in mConnected.
        client.mConnected = false;
        client.componentDisconnected();
    } else if (newOwner != nullptr && newOwner[0] != '\0') {
        client.mConnected = true;
        client.componentConnected();
    }
    client.leaveReport();
}
