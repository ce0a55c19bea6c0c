#include "vivizu/classes/CVIVIZUClient.h"

#include "framework/VQSyslog.h"
#include "vivizu/classes/CVIVIZUConnection.h"
#include "vivizu/classes/VIVIZUServiceNames.h"

CVIVIZUClient::CVIVIZUClient(const char* interfaceName, const char* roleName)
{
    VIVIZU::makeServiceNames(interfaceName, roleName, mBusName, mObjectPath);
}

CVIVIZUClient::~CVIVIZUClient()
{
    disconnectClient();
}

void CVIVIZUClient::connectClient(CVIVIZUConnection& connection)
{
    if (mOwnerSubscription != nullptr) {
        return;
    }
    mConnection = &connection;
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
    if (hasOwner != 0) {
        mConnected = true;
        componentConnected();
    }
}

void CVIVIZUClient::disconnectClient()
{
    if (mOwnerSubscription != nullptr &&
        VIVIZU_IS_ERROR(VIVIZU_unsubscribe(mOwnerSubscription))) {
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
    // A hand-over from one owner to another is reported as a loss only.
    if (oldOwner != nullptr && oldOwner[0] != '\0') {
        client.mConnected = false;
        client.componentDisconnected();
    } else if (newOwner != nullptr && newOwner[0] != '\0') {
        client.mConnected = true;
        client.componentConnected();
    }
}
