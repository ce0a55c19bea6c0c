// One libdbus connection bound to the dispatcher thread, with what belongs to it:
// service registrations, signal subscriptions and commands awaiting a bus reply.
#pragma once

#include <cstdint>
#include <dbus/dbus.h>
#include <map>
#include <set>
#include <string>

#include "vivizu/vivizu_api.h"

namespace vivizu {

class Dispatcher;
class ReplyCommand;
class ServiceRegistration;
class SignalSubscription;

class Connection {
public:
    // How long a connection being made may wait for its bus, from the socket's connection
    // to the bus's answer to the registration ("Hello"). A bus that takes the connection
    // and never answers counts as one that is not there.
    static constexpr int kRegistrationBoundMs = 5000;

    // Both open the bus's address and register with the bus within kRegistrationBoundMs;
    // the dispatcher thread waits that long at most. A shared request returns the live
    // shared connection to the same address when there is one.
    static Connection* create(VIVIZU_tConnType type, int privateConnection, Dispatcher* dispatcher);
    static Connection* create(char const* address, int privateConnection, Dispatcher* dispatcher);
    Connection(DBusConnection* connection, bool privateConnection, Dispatcher* dispatcher);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // The libdbus connection of a live Connection, null for anything else.
    static DBusConnection* getDBusConnection(Connection* connection);
    // Whether the pointer still names the very Connection that had this serial.
    static bool isLive(Connection* connection, uint64_t serial);
    uint64_t serial() const { return mSerial; }
    bool isConnected() const;
    int refCount() const { return mRefCount; }

    void incRef();
    void decRef();
    static void release(Connection* connection);
    static void forceReleaseAll();

    [[nodiscard]] bool dispatchMessages();
    static void onDispatchStatusUpdate(DBusConnection*, DBusDispatchStatus status, void* connection);
    static DBusHandlerResult messageFilter(DBusConnection*, DBusMessage* message, void* connection);
    DBusHandlerResult introspect(DBusMessage* message);

    void registerPending(ReplyCommand* command);
    void unregisterPending(ReplyCommand* command);
    [[nodiscard]] static VIVIZU_tStatus cancelPendingByHandle(unsigned int handle);

    void registerService(ServiceRegistration* registration);
    void unregisterService(ServiceRegistration* registration);
    // The bus handed a queued-for name to this connection: its waiting registrations serve.
    void nameAcquired(char const* busName);
    static bool serviceRegExists(ServiceRegistration* registration);

    void subscribeSignal(SignalSubscription* subscription);
    void unsubscribeSignal(SignalSubscription* subscription);
    static bool signalSubExists(SignalSubscription* subscription);

    // Whom to tell when the connection is lost; told at once when it is lost already.
    void setDisconnectHandler(VIVIZU_tDisconnectHandler handler, void* context);

    Dispatcher* dispatcher() const { return mDispatcher; }
    DBusConnection* dbus() const { return mConnection; }

private:
    static Connection* open(std::string const& address, bool privateConnection, Dispatcher* dispatcher);
    static Connection* findShared(std::string const& address);
    ~Connection();
    void unbindCallbacks();
    void cancelAllPending();
    // Ends the command awaiting this reply when libdbus gave it up; false when none does.
    [[nodiscard]] bool completeLost(DBusMessage* reply);
    // Ends every command still waiting: the bus is gone and no reply will come.
    void failAllPending();
    // Tells the disconnect handler, once.
    void reportLost();
    template <typename Item>
    static void removeOwned(std::set<Item*>& items, Item* item, char const* missing);
    template <typename Item>
    static bool heldByAny(std::set<Item*> Connection::*items, Item* item);

    DBusConnection* mConnection;
    bool mPrivate;
    // The address a shared connection was opened with; empty for a private one.
    std::string mSharedAddress;
    int mRefCount;
    Dispatcher* mDispatcher;
    std::set<SignalSubscription*> mSubscriptions;
    std::set<ServiceRegistration*> mRegistrations;
    std::set<ReplyCommand*> mPending;
    int64_t mLimitMsec;
    uint64_t mSerial;
    VIVIZU_tDisconnectHandler mOnLost = nullptr;
    void* mOnLostContext = nullptr;
    bool mLostReported = false;

    static std::map<Connection*, DBusConnection*> msConnCache;
};

namespace NUtil {
std::string busNameToObjPath(char const* busName);
} // namespace NUtil

} // namespace vivizu
