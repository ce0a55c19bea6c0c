/*
 * Carries a call from the bus to a service's handler and the answer back. dispatch wraps the
 * message in a RequestContext for the handler; sendReply and sendError both end in send, which
 * checks the connection before queueing anything. The context holds its own reference to the call
 * and the connection's serial, so an answer can follow after dispatch has returned. Apart from
 * that path, awaitName and nameAcquired switch the ownership flag of the bus name, and
 * introspectionText builds the XML for a path from the registrations it is given.
 */
#include "vivizu/ServiceRegistration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vivizu/Connection.h"
#include "vivizu/DBusRef.h"
#include "vivizu/MessageLimit.h"
#include "vivizu/NSysDep.h"
#include "vivizu/VivIzuError.h"

namespace vivizu {

namespace {

constexpr char const* kDoctype = "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// The argument types here have to agree with the code: sendReply appends exactly one string, the
// "s" declared for result.
constexpr char const* kInterfaceDescription = "   <interface name=\"com.kestro.ServiceIpc\">\n"
                                              "      <method name=\"Invoke\">\n"
                                              "         <arg name=\"method\" type=\"s\" direction=\"in\"/>\n"
                                              "         <arg name=\"parameters\" type=\"s\" direction=\"in\"/>\n"
                                              "         <arg name=\"result\" type=\"s\" direction=\"out\"/>\n"
                                              "      </method>\n"
                                              "      <signal name=\"Emit\">\n"
                                              "         <arg name=\"name\" type=\"s\"/>\n"
                                              "         <arg name=\"data\" type=\"s\"/>\n"
                                              "      </signal>\n"
                                              "   </interface>\n"
                                              "   <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                                              "      <method name=\"Introspect\">\n"
                                              "         <arg direction=\"out\" type=\"s\" name=\"data\"/>\n"
                                              "      </method>\n"
                                              "   </interface>\n";

// "Bus name <name><what>" as one line on standard output, which the process makes an
// outlet that never waits.
void sayAboutName(std::string const& busName, char const* what)
{
    (void)std::printf("Bus name %s%s\n", busName.c_str(), what);
    (void)std::fflush(stdout);
}

} // namespace

ServiceRegistration::ServiceRegistration(Connection* connection, std::string busName, std::string objectPath,
                                         unsigned int flags, VIVIZU_tRequestHandler handler, void* userData)
    : mConnection(connection),
      mBusName(std::move(busName)),
      mObjectPath(std::move(objectPath)),
      mFlags(flags),
      mHandler(handler),
      mUserData(userData)
{
    // Reads the members, not the parameters, which were moved from above.
    if (mObjectPath.empty()) {
        mObjectPath = NUtil::busNameToObjPath(mBusName.c_str());
    }
}

ServiceRegistration::~ServiceRegistration() = default;

// Runs the handler on the calling thread and measures how long it held that thread; a slow handler
// is only logged, never interrupted.
void ServiceRegistration::dispatch(DBusMessage* message, char const* method, char const* parameters, uint64_t limitMsec)
{
    if (mHandler == nullptr) {
        return;
    }
    // Not deleted here: the context goes to the handler and may outlive this call.
    auto* const context = new RequestContext(mConnection, message);
    uint64_t const before = NSysDep::VIVIZU_getSystemTime();
    mHandler(context, method, parameters, dbus_message_get_no_reply(message) ? 1 : 0, mUserData);
    uint64_t const spent = NSysDep::VIVIZU_getSystemTime() - before;
    // Exactly the limit is still in time: with limitMsec 100, a call of 100 ms stays silent and
    // one of 101 ms is logged.
    if (spent > limitMsec) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Failed to process D-Bus method (%s) within %llu msec [PID=%u]", method,
                             static_cast<unsigned long long>(limitMsec), NSysDep::VIVIZU_getProcId());
    }
}

void ServiceRegistration::awaitName()
{
    mOwnsName = false;
    // Standard output as well as the system log: a supervisor watching the console sees
    // why the service is not on the bus yet. This is the dispatcher thread: the line is
    // dropped rather than waited for when standard output does not take it.
    sayAboutName(mBusName, " is held by another connection: waiting for it");
    NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                         "Bus name %s is held by another connection: waiting for it [PID=%u]", mBusName.c_str(),
                         NSysDep::VIVIZU_getProcId());
}

void ServiceRegistration::nameAcquired()
{
    // The flag starts out true, so a name that never had to wait, or a repeated notice, produces
    // no message.
    if (mOwnsName) {
        return;
    }
    mOwnsName = true;
    sayAboutName(mBusName, " acquired after waiting");
    NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING, "Bus name %s acquired after waiting [PID=%u]", mBusName.c_str(),
                         NSysDep::VIVIZU_getProcId());
}

void ServiceRegistration::introspect(std::string& text) const
{
    text += kInterfaceDescription;
}

// Takes a reference of its own, so the call stays valid after the dispatcher drops its own. The
// serial is stored beside the pointer so that isLive can be asked about this very connection
// later.
RequestContext::RequestContext(Connection* connection, DBusMessage* message)
    : mConnection(connection), mConnectionSerial(connection->serial()), mMessage(dbus_message_ref(message))
{
    if (mMessage == nullptr) {
        throw VivIzuError(VIVIZU_ERR_NO_MEMORY, "Failed to construct request context");
    }
}

RequestContext::~RequestContext() = default;

// Takes over the message and releases it on every path. A null message, from a failed allocation
// in the callers, is reported as VIVIZU_ERR_NO_MEMORY. VIVIZU_ERR_OK means queued in libdbus, not
// delivered.
VIVIZU_tStatus RequestContext::send(DBusMessagePtr owned)
{
    // isLive must come first: mConnection may be dangling by now, and isConnected may be called on
    // it only after that check.
    if (!Connection::isLive(mConnection, mConnectionSerial) || !mConnection->isConnected()) {
        return VIVIZU_ERR_NOT_CONNECTED;
    }
    if (!owned || !dbus_connection_send(mConnection->dbus(), owned.get(), nullptr)) {
        return VIVIZU_ERR_NO_MEMORY;
    }
    return VIVIZU_ERR_OK;
}

VIVIZU_tStatus RequestContext::sendReply(char const* result)
{
    char const* text = result != nullptr ? result : "";
    if (!fitsBus({text}, nullptr)) {
        // The caller hears why it gets no answer; the connection, and every service on it, stays.
        char const* const caller = dbus_message_get_sender(mMessage.get());
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Reply of %zu bytes to %s exceeds the bus's message limit of %zu bytes: not sent [PID=%u]",
                             std::strlen(text), caller != nullptr ? caller : "?", kBusMessageLimit,
                             NSysDep::VIVIZU_getProcId());
        // The caller gets the error, yet the handler must not take its result for delivered: even
        // a sent error yields VIVIZU_ERR_CONN_SEND, while a failed one yields its own status.
        VIVIZU_tStatus const sent = sendError(kLimitsExceededError, "The reply exceeds the bus's message size limit");
        return sent == VIVIZU_ERR_OK ? VIVIZU_ERR_CONN_SEND : sent;
    }
    DBusMessagePtr reply(dbus_message_new_method_return(mMessage.get()));
    // A null reply skips this block and reaches send, which turns it into a status.
    if (reply && !dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return Connection::isLive(mConnection, mConnectionSerial) ? VIVIZU_ERR_NO_MEMORY : VIVIZU_ERR_NOT_CONNECTED;
    }
    return send(std::move(reply));
}

VIVIZU_tStatus RequestContext::sendError(char const* name, char const* message)
{
    DBusMessagePtr reply(dbus_message_new_error(mMessage.get(), name != nullptr ? name : DBUS_ERROR_FAILED,
                                                message != nullptr ? message : "D-Bus request failed"));
    return send(std::move(reply));
}

// Describes the path itself if it is registered, then names its direct children. An unregistered
// path still gets a node listing what lies below it, so a client can walk down from the root.
std::string introspectionText(char const* path, std::vector<ServiceRegistration const*> const& registrations)
{
    std::string const callPath = path != nullptr ? path : "";
    std::string text = kDoctype;
    auto const own = std::find_if(registrations.begin(), registrations.end(),
                                  [&](ServiceRegistration const* r) { return r->objectPath() == callPath; });
    if (own != registrations.end()) {
        text += "<node name=\"" + callPath + "\">\n";
        (*own)->introspect(text);
    } else {
        text += "<node>\n";
    }
    // The closing slash keeps siblings apart: below "/com/a", "/com/a/b" matches but "/com/ab"
    // does not. The root already ends in one, and a null or empty path is treated like the root.
    std::string prefix = callPath;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    std::vector<std::string> children;
    for (ServiceRegistration const* registration : registrations) {
        std::string const& objectPath = registration->objectPath();
        if (objectPath.size() > prefix.size() && objectPath.compare(0, prefix.size(), prefix) == 0) {
            // Keeps one path element: for "/com/a", the registration "/com/a/b/c" yields "b".
            size_t const end = objectPath.find('/', prefix.size());
            children.push_back(
                objectPath.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size()));
        }
    }
    // Several registrations may share an element, as "/com/a/b" and "/com/a/b/c" do; unique drops
    // only adjacent duplicates, hence the sort first.
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    for (std::string const& child : children) {
        text += "   <node name=\"" + child + "\"/>\n";
    }
    text += "</node>";
    return text;
}

} // namespace vivizu
