#include "vivizu/classes/CVIVIZUConnection.h"

#include "framework/TVQAutoLock.h"
#include "vivizu/classes/CVIVIZUClient.h"
#include "vivizu/classes/CVIVIZUService.h"

CVQCriticalSection CVIVIZUConnection::mInstanceLock;
CVQCriticalSection CVIVIZUConnection::mInitLock;
bool CVIVIZUConnection::sInitialized = false;
CVIVIZUConnection* CVIVIZUConnection::sInstance = nullptr;

CVIVIZUConnection* CVIVIZUConnection::getInstance()
{
    TVQAutoLock<CVQCriticalSection> lock(mInstanceLock);
    if (sInstance == nullptr) {
        sInstance = new CVIVIZUConnection();
        (void)sInstance->start();
    }
    return sInstance;
}

VIVIZU_tStatus CVIVIZUConnection::start()
{
    if (connection() != nullptr) {
        return 0xFFFFFFFFU;
    }
    {
        TVQAutoLock<CVQCriticalSection> lock(mInitLock);
        if (!sInitialized) {
            (void)VIVIZU_initialize();
            sInitialized = true;
        }
    }
    // The handle is published only once it is complete: add() may look at it meanwhile.
    VIVIZU_tConnection shared = nullptr;
    const VIVIZU_tStatus status = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &shared);
    if (status != VIVIZU_ERR_OK) {
        return status;
    }
    __atomic_store_n(&mConnection, shared, __ATOMIC_RELEASE);
    {
        TVQAutoLock<CVQMutex> lock(mServicesLock);
        for (int i = 0; i < mServices.getSize(); ++i) {
            (*mServices.get(i))->registerService(*this);
        }
    }
    {
        TVQAutoLock<CVQMutex> lock(mClientsLock);
        for (int i = 0; i < mClients.getSize(); ++i) {
            (*mClients.get(i))->connectClient(*this);
        }
    }
    return status;
}

void CVIVIZUConnection::add(CVIVIZUService& service)
{
    TVQAutoLock<CVQMutex> lock(mServicesLock);
    (void)mServices.push_back(&service);
    if (connection() != nullptr) {
        service.registerService(*this);
    }
}

void CVIVIZUConnection::add(CVIVIZUClient& client)
{
    TVQAutoLock<CVQMutex> lock(mClientsLock);
    (void)mClients.push_back(&client);
    if (connection() != nullptr) {
        client.connectClient(*this);
    }
}

void CVIVIZUConnection::remove(CVIVIZUService& service)
{
    TVQAutoLock<CVQMutex> lock(mServicesLock);
    mServices.remove(&service);
    if (connection() != nullptr) {
        service.unregisterService();
    }
}
