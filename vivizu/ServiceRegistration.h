// A service offered on a connection (bus name, object path, request handler), the context
// of one received "Invoke" call, and the introspection text of registered paths.
#pragma once

#include <cstdint>
#include <dbus/dbus.h>
#include <string>
#include <vector>

#include "vivizu/DBusRef.h"
#include "vivizu/vivizu_api.h"

namespace vivizu {

class Connection;

// The beginning of the text with which an emit is refused (VIVIZU_ERR_CONN_SEND) while its
// registration waits for the bus name; the service classes count these refusals rather
// than trace each one.
constexpr char kWaitingForNameText[] = "Waiting for bus name ";

class ServiceRegistration {
public:
    ServiceRegistration(Connection* connection, std::string busName, std::string objectPath, unsigned int flags,
                        VIVIZU_tRequestHandler handler, void* userData);
    virtual ~ServiceRegistration();

    void dispatch(DBusMessage* message, char const* method, char const* parameters, uint64_t limitMsec);
    void introspect(std::string& text) const;

    Connection* connection() const { return mConnection; }
    std::string const& busName() const { return mBusName; }
    std::string const& objectPath() const { return mObjectPath; }
    unsigned int flags() const { return mFlags; }

    // Whether the bus name is ours. A registration whose name another connection holds
    // waits in the bus's queue for it and serves nothing until the bus hands it over,
    // nor sends its signals: a peer that listens by path alone would take it for the
    // service.
    bool ownsName() const { return mOwnsName; }
    // The bus queued the name request: says so, and serves nothing until nameAcquired.
    void awaitName();
    // The bus handed over the awaited name: from now on calls are served.
    void nameAcquired();

private:
    Connection* mConnection;
    std::string mBusName;
    std::string mObjectPath;
    unsigned int mFlags;
    VIVIZU_tRequestHandler mHandler;
    void* mUserData;
    bool mOwnsName = true;
};

class RequestContext {
public:
    RequestContext(Connection* connection, DBusMessage* message);
    ~RequestContext();
    RequestContext(RequestContext const&) = delete;
    RequestContext& operator=(RequestContext const&) = delete;

    [[nodiscard]] VIVIZU_tStatus sendReply(char const* result);
    [[nodiscard]] VIVIZU_tStatus sendError(char const* name, char const* message);

private:
    [[nodiscard]] VIVIZU_tStatus send(DBusMessagePtr reply);

    Connection* mConnection;
    uint64_t mConnectionSerial;
    DBusMessagePtr mMessage;
};

// The reply to "Introspect" of path, given the registrations of the connection in their order.
std::string introspectionText(char const* path, std::vector<ServiceRegistration const*> const& registrations);

} // namespace vivizu
