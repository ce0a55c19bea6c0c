/*
 * Makes the shared session-bus connection and brings the listed services and clients onto it,
 * whether they were listed before or after it existed. start publishes the handle and then works
 * through copies of the lists, while add lists an entry and then looks at the handle. Both may
 * reach the same entry, so connecting must stand repetition; connectClient returns early once
 * subscribed. A loss takes its own path, through onConnectionLost to the handler kept under
 * mLostLock.
 */
#include "vivizu/classes/CVIVIZUConnection.h"

#include "framework/TVQAutoLock.h"
#include "framework/VQSyslog.h"
#include "vivizu/classes/CVIVIZUClient.h"
#include "vivizu/classes/CVIVIZUService.h"

CVQCriticalSection CVIVIZUConnection::mInstanceLock;
CVQCriticalSection CVIVIZUConnection::mInitLock;
bool CVIVIZUConnection::sInitialized = false;
CVIVIZUConnection* CVIVIZUConnection::sInstance = nullptr;

CVIVIZUConnection* CVIVIZUConnection::getInstance()
{
    // Held through the whole first start, so other callers wait and get a holder whose
    // mFirstStartStatus is already set.
    TVQAutoLock<CVQCriticalSection> lock(mInstanceLock);
    if (sInstance == nullptr) {
        sInstance = new CVIVIZUConnection();
        sInstance->mFirstStartStatus = sInstance->start();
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
            // Stays set when the connection below fails, so a repeated start does not initialise
            // again.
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
    // Watched before anything is registered on it, so no loss goes unnoticed.
    const VIVIZU_tStatus watched = VIVIZU_setDisconnectHandler(shared, &CVIVIZUConnection::onConnectionLost, this);
    if (VIVIZU_IS_ERROR(watched)) {
        VQSyslog::logMsg(0, VQSyslog::Error, "CVIVIZUConnection: VIVIZU_setDisconnectHandler FAILED (0x%08X)", watched);
    }
    // Everything listed from here on sees the connection in add(); what was listed before
    // is taken from copies, so no list lock is held while the calls wait.
    TVQPtrVector<CVIVIZUService> services;
    {
        TVQAutoLock<CVQMutex> lock(mServicesLock);
        // Copies pointers only: a service removed meanwhile is still visited below and must live
        // until the loop is over.
        services = mServices;
    }
    for (int i = 0; i < services.getSize(); ++i) {
        (*services.get(i))->registerIfListed(*this);
    }
    TVQPtrVector<CVIVIZUClient> clients;
    {
        TVQAutoLock<CVQMutex> lock(mClientsLock);
        clients = mClients;
    }
    for (int i = 0; i < clients.getSize(); ++i) {
        (*clients.get(i))->connectClient(*this);
    }
    // Still the status of the connection itself; a client that failed to connect does not change
    // it.
    return status;
}

void CVIVIZUConnection::add(CVIVIZUService& service)
{
    bool connected = false;
    {
        TVQAutoLock<CVQMutex> lock(mServicesLock);
        (void)mServices.push_back(&service);
        // Read under the list lock: an entry pushed before start takes its copy is in that copy,
        // and one pushed after it finds the handle already published.
        connected = connection() != nullptr;
    }
    if (connected) {
        service.registerIfListed(*this);
    }
}

void CVIVIZUConnection::add(CVIVIZUClient& client)
{
    bool connected = false;
    {
        TVQAutoLock<CVQMutex> lock(mClientsLock);
        (void)mClients.push_back(&client);
        connected = connection() != nullptr;
    }
    if (connected) {
        client.connectClient(*this);
    }
}

void CVIVIZUConnection::remove(CVIVIZUService& service)
{
    bool connected = false;
    {
        TVQAutoLock<CVQMutex> lock(mServicesLock);
        mServices.remove(&service);
        connected = connection() != nullptr;
    }
    // The service is off the list by now, so isListed already denies it while it is being
    // unregistered.
    if (connected) {
        service.unregisterService();
    }
}

bool CVIVIZUConnection::isListed(CVIVIZUService& service)
{
    TVQAutoLock<CVQMutex> lock(mServicesLock);
    return mServices.find(&service) >= 0;
}

void CVIVIZUConnection::setLostHandler(tLostHandler handler, void* context)
{
    bool lost = false;
    {
        TVQAutoLock<CVQCriticalSection> lock(mLostLock);
        mLostHandler = handler;
        mLostContext = context;
        // Read in the same locked step that stores the handler: an earlier loss is seen here, a
        // later one finds the handler in onConnectionLost.
        lost = mLost;
    }
    if (lost && handler != nullptr) {
        handler(context);
    }
}

void CVIVIZUConnection::onConnectionLost(VIVIZU_tConnection /*connection*/, void* holder)
{
    CVIVIZUConnection* const self = static_cast<CVIVIZUConnection*>(holder);
    if (self == nullptr) {
        return;
    }
    tLostHandler handler = nullptr;
    void* context = nullptr;
    {
        TVQAutoLock<CVQCriticalSection> lock(self->mLostLock);
        if (self->mLost) {
            return;
        }
        self->mLost = true;
        // Taken as a pair under the lock, so a concurrent setLostHandler cannot mix one handler
        // with another's context.
        handler = self->mLostHandler;
        context = self->mLostContext;
    }
    if (handler != nullptr) {
        handler(context);
    }
}
