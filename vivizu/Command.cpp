/*
 * Carries out the library's requests as command objects run by the dispatcher. Commands that need
 * an answer from the bus build on ReplyCommand: execute() sends a message, the pending call's
 * notify hands the reply to handleReply(), and this ends in onMethodReturn() or fail() before the
 * command is deleted. The others finish within execute(). Outcomes go through a report() that lets
 * only the first one count and either fills the waiting caller's variables and posts its
 * semaphore, or calls a callback. Registrations and subscriptions belong to their command until
 * the bus has agreed and the connection has recorded them.
 */
#include "vivizu/Command.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vivizu/Connection.h"
#include "vivizu/Dispatcher.h"
#include "vivizu/MessageLimit.h"
#include "vivizu/NSysDep.h"
#include "vivizu/ServiceRegistration.h"
#include "vivizu/SignalSubscription.h"
#include "vivizu/VivIzuError.h"

namespace vivizu {

namespace {

constexpr char const* kBusService = "org.freedesktop.DBus";
constexpr char const* kBusPath = "/org/freedesktop/DBus";
// Replace an owner that allows it; behind one that does not, wait in the bus's queue:
// a name still held by a leaving instance (or anyone) is taken the moment it is freed.
constexpr dbus_uint32_t kRequestNameFlags = DBUS_NAME_FLAG_REPLACE_EXISTING;
constexpr dbus_uint32_t kPrimaryOwner = DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
constexpr dbus_uint32_t kInQueue = DBUS_REQUEST_NAME_REPLY_IN_QUEUE;
constexpr dbus_uint32_t kAlreadyOwner = DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
// A literal, so that reporting a lack of memory needs no memory.
constexpr char const* kOutOfMemory = "Out of memory";
constexpr char const* kTooLarge = "The message exceeds the bus's message size limit";

// The type of the value given to Completion::report() selects the overload, and with it the shape
// of the callback. A new value type needs a callBack() and a store() of its own.
void callBack(VIVIZU_tStatusCallback callback, VIVIZU_tCallbackStatus const& status, NoValue, void* context)
{
    callback(&status, context);
}

// Connection, registration and subscription callbacks all hand over one handle.
template <typename Callback>
void callBack(Callback callback, VIVIZU_tCallbackStatus const& status, void* handle, void* context)
{
    callback(&status, handle, context);
}

void callBack(VIVIZU_tNameHasOwnerCallback callback, VIVIZU_tCallbackStatus const& status, OwnerAnswer answer,
              void* context)
{
    callback(&status, answer.busName, answer.hasOwner, context);
}

// Lets report() compile for commands that have no result; their output pointer is null, so it is
// not called.
void store(NoValue&, NoValue) {}
void store(void*& out, void* value)
{
    out = value;
}
void store(int& out, OwnerAnswer answer)
{
    // The bus name is left out, as the waiting caller supplied it.
    out = answer.hasOwner;
}

// A method call to the bus daemon with one string argument.
DBusMessagePtr busCall(char const* member, std::string const& argument)
{
    DBusMessagePtr message(dbus_message_new_method_call(kBusService, kBusPath, kBusService, member));
    char const* text = argument.c_str();
    // A half-built message is dropped. Null then stands for lack of memory: sendAwaitingReply()
    // reports it, sendWithoutReply() skips the request.
    if (message && !dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        message.reset();
    }
    return message;
}

// Clean-up requests that nobody waits for.
void sendWithoutReply(Connection* connection, char const* member, std::string const& argument)
{
    DBusMessagePtr message = busCall(member, argument);
    if (message) {
        // The flag tells the bus not to answer. Nothing here would take the answer, and a failed
        // send is not reported either.
        dbus_message_set_no_reply(message.get(), TRUE);
        dbus_connection_send(connection->dbus(), message.get(), nullptr);
    }
}

// The text belongs to the message and is valid only as long as that is. Null when there is no
// argument or the first one is not a string.
char const* firstString(DBusMessage* message)
{
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return nullptr;
    }
    char const* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return text;
}

char* copyText(char const* text)
{
    // strdup allocates with malloc, so the copy has to be released with free. Null stays null, and
    // running out of memory gives null as well.
    return text != nullptr ? strdup(text) : nullptr;
}

// Building a std::string from a null pointer is undefined, so the commands pass their callers'
// texts through here when they copy them.
std::string textOr(char const* text, char const* fallback)
{
    return text != nullptr ? std::string(text) : std::string(fallback);
}

} // namespace

char const* statusName(VIVIZU_tStatus status)
{
    switch (status) {
    case VIVIZU_ERR_OK:
        return VIVIZU_ERR_NAME_OK;
    case VIVIZU_ERR_NOT_SUPPORTED:
        return VIVIZU_ERR_NAME_NOT_SUPPORTED;
    case VIVIZU_ERR_NO_MEMORY:
        return VIVIZU_ERR_NAME_NO_MEMORY;
    case VIVIZU_ERR_BAD_ARGS:
        return VIVIZU_ERR_NAME_BAD_ARGS;
    case VIVIZU_ERR_INTERNAL:
        return VIVIZU_ERR_NAME_INTERNAL;
    case VIVIZU_ERR_DBUS:
        return VIVIZU_ERR_NAME_DBUS;
    case VIVIZU_ERR_CMD_SUBMISSION:
        return VIVIZU_ERR_NAME_CMD_SUBMISSION;
    case VIVIZU_ERR_NOT_CONNECTED:
        return VIVIZU_ERR_NAME_NOT_CONNECTED;
    case VIVIZU_ERR_CANCELLED:
        return VIVIZU_ERR_NAME_CANCELLED;
    case VIVIZU_ERR_CONN_SEND:
        return VIVIZU_ERR_NAME_CONN_SEND;
    case VIVIZU_ERR_NOT_FOUND:
        return VIVIZU_ERR_NAME_NOT_FOUND;
    case VIVIZU_ERR_DEADLOCK:
        return VIVIZU_ERR_NAME_DEADLOCK;
    default:
        // Callers pass this on as the name in the status record, so a status without a name
        // reaches the callback with a null name.
        return nullptr;
    }
}

template <typename Out, typename Callback>
template <typename Value>
void Completion<Out, Callback>::report(VIVIZU_tStatus status, char const* name, char const* message, Value const& value)
{
    // The first outcome wins. Without this a cancel after completion would post the semaphore
    // again and write to variables of a caller that has already left.
    if (mReported) {
        return;
    }
    mReported = true;
    // A waiting caller gets the status and the value but not the texts. Both are written before
    // the post, since the caller reads them as soon as it wakes.
    if (mSemaphore != nullptr) {
        if (mStatus != nullptr) {
            *mStatus = status;
        }
        if (mOut != nullptr) {
            store(*mOut, value);
        }
        // The caller may leave at once: nothing of its frame is touched after this.
        mSemaphore->post();
    }
    if (mCallback != nullptr) {
        // The record lives on this stack frame, and the message may be in a buffer of the
        // reporting method, so a callback has to copy what it wants to keep.
        VIVIZU_tCallbackStatus const record{status, name, message};
        callBack(mCallback, record, value, mContext);
    }
}

// ---- ReplyCommand ----

ReplyCommand::~ReplyCommand() = default;

// Returns false only after it has reported the failure, so execute() can simply return.
// mConnection is set on success alone, and the sending and reply steps rely on it.
bool ReplyCommand::useConnected(Connection* connection)
{
    // The handle goes through the lookup first; only when that succeeds is the object behind it
    // asked for its state.
    if (Connection::getDBusConnection(connection) == nullptr || !connection->isConnected()) {
        failWith(VIVIZU_ERR_NOT_CONNECTED, "Not connected");
        return false;
    }
    mConnection = connection;
    return true;
}

// Sends the message and arranges for the reply to come back to this command. Each failure path
// undoes the steps already taken and reports, so the caller has nothing to check afterwards.
void ReplyCommand::sendAwaitingReply(DBusMessagePtr message, int timeoutMsec)
{
    DBusPendingCall* raw = nullptr;
    // libdbus can return success with a null pending call when the connection is already
    // disconnected, so raw is tested as well. A null message, from a failed construction, takes
    // the same path.
    if (!message || !dbus_connection_send_with_reply(mConnection->dbus(), message.get(), &raw, timeoutMsec) ||
        raw == nullptr) {
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
        return;
    }
    mPending.reset(raw);
    // Read only now because libdbus assigns the serial while sending.
    mReplySerial = dbus_message_get_serial(message.get());
    try {
        mConnection->registerPending(this);
    } catch (std::bad_alloc const&) {
        // The message is already on its way, so the reply may still come; cancelling makes libdbus
        // ignore it.
        dbus_pending_call_cancel(raw);
        mPending.reset();
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
        return;
    }
    // From here on the notify owns the command and deletes it, so the command has to outlive
    // execute(). The flag goes back to true if the notify cannot be set, because nobody would
    // delete the command then.
    mExecAndDestroy = false;
    if (!dbus_pending_call_set_notify(raw, &ReplyCommand::onPendingCallNotify, this, nullptr)) {
        mExecAndDestroy = true;
        // Undone before the failure is reported: the connection must not keep a pointer to a
        // command that is about to go away.
        mConnection->unregisterPending(this);
        dbus_pending_call_cancel(raw);
        mPending.reset();
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
    }
}

// Runs from libdbus when the reply, an error or the timeout arrives, and is the end of the
// command's life.
void ReplyCommand::onPendingCallNotify(DBusPendingCall* pending, void* command)
{
    auto* const self = static_cast<ReplyCommand*>(command);
    // Stealing passes the reply's reference to this frame, so texts taken from the reply stay
    // valid until handleReply() has returned.
    DBusMessagePtr const reply(dbus_pending_call_steal_reply(pending));
    // Taken off the connection's list before the outcome is reported: a callback may run any code,
    // and that code should no longer find this finished command there.
    self->mConnection->unregisterPending(self);
    // An exception must not travel through libdbus's C frames, and the delete below has to be
    // reached.
    try {
        self->handleReply(reply.get());
    } catch (std::exception const&) {
    }
    delete self;
}

// Sorts a reply into one of three outcomes. A timeout takes the second branch, because libdbus
// delivers it as an error message it makes up itself.
void ReplyCommand::handleReply(DBusMessage* reply)
{
    if (reply == nullptr || (replyNeedsConnection() && !mConnection->isConnected())) {
        failWith(VIVIZU_ERR_INTERNAL, "Failed to retrieve reply message");
    } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        // Name and text come from the sender of the error. The text is null when the error carries
        // no string.
        fail(errorReplyStatus(), dbus_message_get_error_name(reply), firstString(reply));
    } else {
        onMethodReturn(reply);
    }
}

void ReplyCommand::completeLost(DBusMessage* reply)
{
    // The pending call is out of libdbus's table already; cancelling drops its notify.
    dbus_pending_call_cancel(mPending.get());
    // Unlike onPendingCallNotify(), this neither takes the command off the connection's list nor
    // deletes it; both remain for the caller to do.
    handleReply(reply);
}

void ReplyCommand::cancel(Dispatcher&)
{
    // Null as long as nothing was sent, for instance when the command is cancelled before it ran.
    if (mPending) {
        // A call may be complete with its notify still to come. There is nothing left to cancel
        // then, so the reply is taken out and freed.
        if (dbus_pending_call_get_completed(mPending.get())) {
            DBusMessagePtr const dropped(dbus_pending_call_steal_reply(mPending.get()));
        } else {
            dbus_pending_call_cancel(mPending.get());
        }
    }
    // Goes through the same report as other outcomes, so it has no effect if one was reported
    // before.
    fail(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, cancelMessage());
}

// ---- RegisterServiceCmd ----

RegisterServiceCmd::RegisterServiceCmd(Connection* connection, char const* busName, char const* objectPath,
                                       unsigned int flags, VIVIZU_tRequestHandler handler, void* handlerContext,
                                       Semaphore* semaphore, VIVIZU_tStatus* status, VIVIZU_tRegistration* registration)
    : mTarget(connection),
      mBusName(textOr(busName, "")),
      mCompletion(semaphore, status, registration),
      mRegistration(
          new ServiceRegistration(connection, mBusName, textOr(objectPath, ""), flags, handler, handlerContext))
{
}

// The single context serves both the request handler and the registration callback; the form with
// a semaphore takes a separate context for the handler.
RegisterServiceCmd::RegisterServiceCmd(Connection* connection, char const* busName, char const* objectPath,
                                       unsigned int flags, VIVIZU_tRequestHandler handler,
                                       VIVIZU_tRegistrationCallback callback, void* context)
    : mTarget(connection),
      mBusName(textOr(busName, "")),
      mCompletion(callback, context),
      mRegistration(new ServiceRegistration(connection, mBusName, textOr(objectPath, ""), flags, handler, context))
{
}

// Defined where ServiceRegistration is a complete type, which deleting it requires. A registration
// that was not released in onMethodReturn() is freed here.
RegisterServiceCmd::~RegisterServiceCmd() = default;

void RegisterServiceCmd::execute(Dispatcher&)
{
    if (!useConnected(mTarget)) {
        return;
    }
    DBusMessagePtr message = busCall("RequestName", mBusName);
    dbus_uint32_t const flags = kRequestNameFlags;
    // RequestName takes the flags as its second argument, behind the name that busCall() has put
    // in.
    if (message && !dbus_message_append_args(message.get(), DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
        message.reset();
    }
    sendAwaitingReply(std::move(message), DBUS_TIMEOUT_USE_DEFAULT);
}

void RegisterServiceCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    // The null handle is also written to a waiting caller's variable, so after a failure it does
    // not keep an old value.
    mCompletion.report(status, name, message, static_cast<void*>(nullptr));
}

void RegisterServiceCmd::onMethodReturn(DBusMessage* reply)
{
    dbus_uint32_t result = 0;
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID)) {
        // "Failed to extract result from reply": the name may be ours, so give it back.
        sendWithoutReply(mConnection, "ReleaseName", mBusName);
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
        return;
    }
    // Three answers count as success: the name is ours now, was ours before, or we stand in its
    // queue. The last one can occur because the flags do not forbid queueing.
    if (result != kPrimaryOwner && result != kAlreadyOwner && result != kInQueue) {
        fail(VIVIZU_ERR_DBUS, VIVIZU_ERR_NAME_DBUS, "Cannot acquire bus name");
        return;
    }
    try {
        // The connection is given the plain pointer while mRegistration still owns the object, so
        // an exception here leaves the object to be freed with the command.
        mConnection->registerService(mRegistration.get());
    } catch (std::bad_alloc const&) {
        // Also leaves the queue when the name was only queued for.
        sendWithoutReply(mConnection, "ReleaseName", mBusName);
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
        return;
    }
    if (result == kInQueue) {
        // The caller is not held for the wait: the registration is kept (and can be
        // unregistered, which leaves the queue) and is served once NameAcquired comes.
        mRegistration->awaitName();
    }
    // Ownership ends only now that the connection knows the registration; from here the caller's
    // handle refers to it. Released before the report, because the callback may use the handle at
    // once.
    ServiceRegistration* const registration = mRegistration.release();
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, static_cast<void*>(registration));
}

// ---- UnregisterServiceCmd ----

UnregisterServiceCmd::UnregisterServiceCmd(ServiceRegistration* registration, Semaphore* semaphore,
                                           VIVIZU_tStatus* status)
    : mRegistration(registration), mCompletion(semaphore, status, nullptr)
{
}

UnregisterServiceCmd::UnregisterServiceCmd(ServiceRegistration* registration, VIVIZU_tStatusCallback callback,
                                           void* context)
    : mRegistration(registration), mCompletion(callback, context)
{
}

void UnregisterServiceCmd::execute(Dispatcher&)
{
    // The handle is compared with the known registrations before it is dereferenced, so one that
    // was removed earlier gives "not found" and its memory is not touched.
    if (!Connection::serviceRegExists(mRegistration)) {
        failWith(VIVIZU_ERR_NOT_FOUND, "Service registration does not exist");
        return;
    }
    // The caller passes no connection; it comes from the registration, which is why the existence
    // check has to be first.
    if (!useConnected(mRegistration->connection())) {
        return;
    }
    sendAwaitingReply(busCall("ReleaseName", mRegistration->busName()), DBUS_TIMEOUT_USE_DEFAULT);
}

void UnregisterServiceCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    mCompletion.report(status, name, message, NoValue());
}

// The bus's result code is not read: once it has answered without an error, the local registration
// is removed whatever the code says.
void UnregisterServiceCmd::onMethodReturn(DBusMessage*)
{
    try {
        // The handle was checked when the request was sent, not now. A VivIzuError raised here
        // becomes the command's outcome.
        mConnection->unregisterService(mRegistration);
    } catch (VivIzuError const& error) {
        fail(error.mStatus, VIVIZU_ERR_NAME_NOT_FOUND, nullptr);
        return;
    }
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, NoValue());
}

// ---- SubscribeCmd and SubscribeOwnerChangedCmd ----

SubscribeCmd::SubscribeCmd(Connection* connection, SignalSubscription* subscription, Semaphore* semaphore,
                           VIVIZU_tStatus* status, VIVIZU_tSubscription* out)
    : mTarget(connection), mCompletion(semaphore, status, out), mSubscription(subscription)
{
}

// Takes ownership of the subscription, which is freed with the command unless onMethodReturn()
// gets as far as releasing it.
SubscribeCmd::SubscribeCmd(Connection* connection, SignalSubscription* subscription,
                           VIVIZU_tSubscriptionCallback callback, void* context)
    : mTarget(connection), mCompletion(callback, context), mSubscription(subscription)
{
}

// A missing object path becomes "/" and a missing signal name the empty text; both are copied into
// the subscription.
SubscribeCmd::SubscribeCmd(Connection* connection, char const* objectPath, char const* signalName,
                           VIVIZU_tSignalHandler handler, void* handlerContext, Semaphore* semaphore,
                           VIVIZU_tStatus* status, VIVIZU_tSubscription* subscription)
    : SubscribeCmd(
          connection,
          new VivIzuSubscription(connection, textOr(objectPath, "/"), textOr(signalName, ""), handler, handlerContext),
          semaphore, status, subscription)
{
}

// As with registrations, the one context goes to the signal handler as well as to the completion
// callback.
SubscribeCmd::SubscribeCmd(Connection* connection, char const* objectPath, char const* signalName,
                           VIVIZU_tSignalHandler handler, VIVIZU_tSubscriptionCallback callback, void* context)
    : SubscribeCmd(
          connection,
          new VivIzuSubscription(connection, textOr(objectPath, "/"), textOr(signalName, ""), handler, context),
          callback, context)
{
}

SubscribeCmd::~SubscribeCmd() = default;

void SubscribeCmd::execute(Dispatcher&)
{
    if (useConnected(mTarget)) {
        sendRule();
    }
}

// Shared with SubscribeOwnerChangedCmd, which differs only in the check it makes first.
// mConnection must be set before the call.
void SubscribeCmd::sendRule()
{
    // The bus finds a rule to remove by comparing it, so RemoveMatch has to send the text that
    // getRule() gives here.
    sendAwaitingReply(busCall("AddMatch", mSubscription->getRule()), DBUS_TIMEOUT_USE_DEFAULT);
}

void SubscribeCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    mCompletion.report(status, name, message, static_cast<void*>(nullptr));
}

void SubscribeCmd::onMethodReturn(DBusMessage*)
{
    try {
        mConnection->subscribeSignal(mSubscription.get());
    } catch (std::bad_alloc const&) {
        // The bus has accepted the rule already. Without its removal the bus would go on sending
        // signals that no subscription takes.
        sendWithoutReply(mConnection, "RemoveMatch", mSubscription->getRule());
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
        return;
    }
    // Same order as for registrations: recorded by the connection first, then released, then
    // reported.
    SignalSubscription* const subscription = mSubscription.release();
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, static_cast<void*>(subscription));
}

SubscribeOwnerChangedCmd::SubscribeOwnerChangedCmd(Connection* connection, char const* busName,
                                                   VIVIZU_tNameOwnerChangedHandler handler, void* handlerContext,
                                                   Semaphore* semaphore, VIVIZU_tStatus* status,
                                                   VIVIZU_tSubscription* subscription)
    : SubscribeCmd(connection,
                   new NameOwnerChangedSubscription(connection, textOr(busName, ""), handler, handlerContext),
                   semaphore, status, subscription)
{
}

// Only the kind of subscription differs from the base class; sending the rule and handling the
// reply are inherited.
SubscribeOwnerChangedCmd::SubscribeOwnerChangedCmd(Connection* connection, char const* busName,
                                                   VIVIZU_tNameOwnerChangedHandler handler,
                                                   VIVIZU_tSubscriptionCallback callback, void* context)
    : SubscribeCmd(connection, new NameOwnerChangedSubscription(connection, textOr(busName, ""), handler, context),
                   callback, context)
{
}

void SubscribeOwnerChangedCmd::execute(Dispatcher&)
{
    // Only the handle is checked; a closed connection fails at the send.
    if (Connection::getDBusConnection(mTarget) == nullptr) {
        failWith(VIVIZU_ERR_NOT_FOUND, nullptr);
        return;
    }
    // useConnected() is not called here, so the member it would set is filled in by hand; the send
    // and onMethodReturn() both need it.
    mConnection = mTarget;
    sendRule();
}

// ---- UnsubscribeCmd ----

UnsubscribeCmd::UnsubscribeCmd(SignalSubscription* subscription, Semaphore* semaphore, VIVIZU_tStatus* status)
    : mSubscription(subscription), mCompletion(semaphore, status, nullptr)
{
}

UnsubscribeCmd::UnsubscribeCmd(SignalSubscription* subscription, VIVIZU_tStatusCallback callback, void* context)
    : mSubscription(subscription), mCompletion(callback, context)
{
}

void UnsubscribeCmd::execute(Dispatcher&)
{
    // Has to come before the use of the pointer below, as the subscription may have been removed
    // since the caller got it.
    if (!Connection::signalSubExists(mSubscription)) {
        failWith(VIVIZU_ERR_NOT_FOUND, "Subscription does not exist");
        return;
    }
    if (useConnected(mSubscription->connection())) {
        sendAwaitingReply(busCall("RemoveMatch", mSubscription->getRule()), DBUS_TIMEOUT_USE_DEFAULT);
    }
}

void UnsubscribeCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    mCompletion.report(status, name, message, NoValue());
}

void UnsubscribeCmd::onMethodReturn(DBusMessage*)
{
    try {
        // Removed locally only after the bus has dropped the rule; if the bus answers with an
        // error, the subscription stays in place and the caller learns of it through fail().
        mConnection->unsubscribeSignal(mSubscription);
    } catch (VivIzuError const& error) {
        fail(error.mStatus, VIVIZU_ERR_NAME_BAD_ARGS, error.what());
        return;
    }
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, NoValue());
}

// ---- NameHasOwnerCmd ----

NameHasOwnerCmd::NameHasOwnerCmd(Connection* connection, char const* busName, Semaphore* semaphore,
                                 VIVIZU_tStatus* status, int* hasOwner)
    : mTarget(connection), mBusName(textOr(busName, "")), mCompletion(semaphore, status, hasOwner)
{
}

NameHasOwnerCmd::NameHasOwnerCmd(Connection* connection, char const* busName, VIVIZU_tNameHasOwnerCallback callback,
                                 void* context)
    : mTarget(connection), mBusName(textOr(busName, "")), mCompletion(callback, context)
{
}

void NameHasOwnerCmd::execute(Dispatcher&)
{
    if (useConnected(mTarget)) {
        sendAwaitingReply(busCall("NameHasOwner", mBusName), DBUS_TIMEOUT_USE_DEFAULT);
    }
}

void NameHasOwnerCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    // A failure is reported with 0, the same value as "no owner", so the status has to be looked
    // at first. The name points into this command and is gone once the command is deleted.
    mCompletion.report(status, name, message, OwnerAnswer{mBusName.c_str(), 0});
}

void NameHasOwnerCmd::onMethodReturn(DBusMessage* reply)
{
    // Has to be dbus_bool_t, which is 32 bits wide: libdbus writes that many, more than a C++ bool
    // holds. The report turns it into a plain 0 or 1.
    dbus_bool_t hasOwner = FALSE;
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &hasOwner, DBUS_TYPE_INVALID)) {
        failWith(VIVIZU_ERR_INTERNAL, "Failed to retrieve reply message");
        return;
    }
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, OwnerAnswer{mBusName.c_str(), hasOwner ? 1 : 0});
}

// ---- InvokeCmd ----

InvokeCmd::InvokeCmd(Connection* connection, char const* busName, char const* objectPath, char const* method,
                     char const* parameters, unsigned int timeoutMsec, Semaphore* semaphore,
                     VIVIZU_tResponse** response)
    // The caller waits until the outcome is reported, which is after execute() has put
    // its texts into the message: they are used where they are, not copied.
    : mTarget(connection),
      mObjectPath(objectPath != nullptr ? std::string() : NUtil::busNameToObjPath(busName)),
      mBusNameText(busName != nullptr ? busName : ""),
      mObjectPathText(objectPath != nullptr ? objectPath : mObjectPath.c_str()),
      mMethodText(method != nullptr ? method : ""),
      mParametersText(parameters != nullptr ? parameters : EMPTY_OBJECT),
      mNoReplyExpected(false),
      mTimeoutMsec(static_cast<int>(timeoutMsec)),
      mSemaphore(semaphore)
{
    // Thrown while constructing, so there is no command yet and nothing is reported; whoever
    // creates the command has to catch it.
    if (response == nullptr) {
        throw VivIzuError(VIVIZU_ERR_BAD_ARGS, "Bad response pointer");
    }
    // Allocated before the call goes out, so that the status has a place even if memory runs out
    // later. Zeroed, so its texts are null until report() fills them. If this fails, the caller's
    // pointer is left as it was.
    mResponse = static_cast<VIVIZU_tResponse*>(calloc(1, sizeof(VIVIZU_tResponse)));
    if (mResponse == nullptr) {
        throw VivIzuError(VIVIZU_ERR_NO_MEMORY, "Cannot allocate response");
    }
    *response = mResponse;
}

// The caller does not wait here, so the texts are copied and the text pointers refer to the
// copies. Members are initialised in the order of their declaration, so the strings must be
// declared before the pointers. The command must not be copied or moved, as the pointers would
// still refer to the old strings.
InvokeCmd::InvokeCmd(Connection* connection, char const* busName, char const* objectPath, char const* method,
                     char const* parameters, int noReplyExpected, unsigned int timeoutMsec,
                     VIVIZU_tResultCallback callback, void* context)
    : mTarget(connection),
      mBusName(textOr(busName, "")),
      mObjectPath(objectPath != nullptr ? std::string(objectPath) : NUtil::busNameToObjPath(busName)),
      mMethod(textOr(method, "")),
      mParameters(textOr(parameters, EMPTY_OBJECT)),
      mBusNameText(mBusName.c_str()),
      mObjectPathText(mObjectPath.c_str()),
      mMethodText(mMethod.c_str()),
      mParametersText(mParameters.c_str()),
      mNoReplyExpected(noReplyExpected != 0),
      mTimeoutMsec(static_cast<int>(timeoutMsec)),
      mCallback(callback),
      mContext(context)
{
}

// The texts belong to the reply or to the command and go away with them, so the response gets
// copies of its own. The status needs no memory and is stored in every case.
void InvokeCmd::fillResponse(VIVIZU_tResponse* response, VIVIZU_tStatus status, char const* name, char const* message,
                             char const* result)
{
    response->errCode = status;
    response->errName = copyText(name);
    response->errMsg = copyText(message);
    response->result = copyText(result);
}

void InvokeCmd::report(VIVIZU_tStatus status, char const* name, char const* message, char const* result)
{
    // Lets only the first outcome through, as Completion does; a second fillResponse() would also
    // lose the copies made by the first.
    if (mReported) {
        return;
    }
    mReported = true;
    if (mSemaphore != nullptr) {
        fillResponse(mResponse, status, name, message, result);
        // The response has to be complete here: the waiting caller may read and free it as soon as
        // it wakes. The borrowed texts of the caller are not used after this either.
        mSemaphore->post();
    }
    if (mCallback != nullptr) {
        VIVIZU_tCallbackStatus const record{status, name, message};
        // The result points into the reply, which is freed after the callback, so the callback has
        // to copy it to keep it.
        mCallback(&record, result, mContext);
    }
}

void InvokeCmd::fail(VIVIZU_tStatus status, char const* name, char const* message)
{
    report(status, name, message, nullptr);
}

void InvokeCmd::execute(Dispatcher&)
{
    if (!useConnected(mTarget)) {
        return;
    }
    // Checked before the message is built, so an oversized call fails alone and with a status that
    // names the cause. Method and parameters are measured together with the path.
    if (!fitsBus({mMethodText, mParametersText}, mObjectPathText)) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Call of %.200s on %.255s exceeds the bus's message limit of %zu bytes: not sent [PID=%u]",
                             mMethodText != nullptr ? mMethodText : "", mBusNameText != nullptr ? mBusNameText : "",
                             kBusMessageLimit, NSysDep::VIVIZU_getProcId());
        failWith(VIVIZU_ERR_CONN_SEND, kTooLarge);
        return;
    }
    // The bus sees the same interface and member for every call; the method the caller asked for
    // travels as the first string argument and its parameters as the second.
    DBusMessagePtr message(dbus_message_new_method_call(mBusNameText, mObjectPathText, VIVIZU_INTERFACE_NAME,
                                                        VIVIZU_INTERFACE_METHOD_NAME));
    char const* method = mMethodText;
    char const* parameters = mParametersText;
    if (message && !dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &parameters,
                                             DBUS_TYPE_INVALID)) {
        message.reset();
    }
    if (!mNoReplyExpected) {
        // The command lives on from here until its reply, an error or the timeout comes. A timeout
        // given as 4294967295 has become -1, which libdbus takes as its default.
        sendAwaitingReply(std::move(message), mTimeoutMsec);
        return;
    }
    if (message) {
        dbus_message_set_no_reply(message.get(), TRUE);
    }
    // No reply will come, so the command ends with execute(). This branch reports nothing on
    // success; the callback is used only if the message could not be queued.
    if (!message || !dbus_connection_send(mConnection->dbus(), message.get(), &mSerial)) {
        failWith(VIVIZU_ERR_NO_MEMORY, kOutOfMemory);
    }
}

void InvokeCmd::onMethodReturn(DBusMessage* reply)
{
    // A reply without a string as its first argument still counts as success, with a null result.
    report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, firstString(reply));
}

// ---- GetConnectionCmd and OpenConnectionCmd ----

GetConnectionCmd::GetConnectionCmd(VIVIZU_tConnType type, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                                   VIVIZU_tConnection* connection)
    : mByAddress(false), mType(type), mOpenPrivate(openPrivate), mCompletion(semaphore, status, connection)
{
}

GetConnectionCmd::GetConnectionCmd(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnectionCallback callback,
                                   void* context)
    : mByAddress(false), mType(type), mOpenPrivate(openPrivate), mCompletion(callback, context)
{
}

// With an address, mType only fills the member: execute() looks at mByAddress and then uses
// mAddress alone. The address is taken by value and moved in, so the command has its own copy.
GetConnectionCmd::GetConnectionCmd(std::string address, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                                   VIVIZU_tConnection* connection)
    : mByAddress(true),
      mType(VIVIZU_CONNECTION_SESSION),
      mAddress(std::move(address)),
      mOpenPrivate(openPrivate),
      mCompletion(semaphore, status, connection)
{
}

GetConnectionCmd::GetConnectionCmd(std::string address, int openPrivate, VIVIZU_tConnectionCallback callback,
                                   void* context)
    : mByAddress(true),
      mType(VIVIZU_CONNECTION_SESSION),
      mAddress(std::move(address)),
      mOpenPrivate(openPrivate),
      mCompletion(callback, context)
{
}

void GetConnectionCmd::execute(Dispatcher& dispatcher)
{
    Connection* connection = nullptr;
    // create() signals failure by exception. Both kinds are turned into a report here, because a
    // caller waiting on the semaphore would otherwise not be woken.
    try {
        connection = mByAddress ? Connection::create(mAddress.c_str(), mOpenPrivate, &dispatcher)
                                : Connection::create(mType, mOpenPrivate, &dispatcher);
    } catch (VivIzuError const& error) {
        mCompletion.report(error.mStatus, nullptr, error.what(), static_cast<void*>(nullptr));
        return;
    } catch (std::bad_alloc const&) {
        mCompletion.report(VIVIZU_ERR_NO_MEMORY, nullptr, kOutOfMemory, static_cast<void*>(nullptr));
        return;
    }
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, static_cast<void*>(connection));
}

// No connection has been made by this command yet, so there is nothing to close and only a null
// handle to report.
void GetConnectionCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, static_cast<void*>(nullptr));
}

OpenConnectionCmd::OpenConnectionCmd(char const* address, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                                     VIVIZU_tConnection* connection)
    : GetConnectionCmd(textOr(address, ""), openPrivate, semaphore, status, connection)
{
}

OpenConnectionCmd::OpenConnectionCmd(char const* address, int openPrivate, VIVIZU_tConnectionCallback callback,
                                     void* context)
    : GetConnectionCmd(textOr(address, ""), openPrivate, callback, context)
{
}

// ---- CloseConnectionCmd, CancelCmd ----

CloseConnectionCmd::CloseConnectionCmd(Connection* connection, Semaphore* semaphore, VIVIZU_tStatus* status)
    : mTarget(connection), mCompletion(semaphore, status, nullptr)
{
}

void CloseConnectionCmd::execute(Dispatcher&)
{
    VIVIZU_tStatus status = VIVIZU_ERR_OK;
    try {
        // Success and failure meet in the one report below, with the name derived from whichever
        // status results.
        Connection::release(mTarget);
    } catch (VivIzuError const& error) {
        status = error.mStatus;
    }
    mCompletion.report(status, statusName(status), nullptr, NoValue());
}

void CloseConnectionCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, NoValue());
}

SetDisconnectHandlerCmd::SetDisconnectHandlerCmd(Connection* connection, VIVIZU_tDisconnectHandler handler,
                                                 void* context, Semaphore* semaphore, VIVIZU_tStatus* status)
    : mTarget(connection), mHandler(handler), mContext(context), mCompletion(semaphore, status, nullptr)
{
}

void SetDisconnectHandlerCmd::execute(Dispatcher&)
{
    // The handle is looked up before mTarget is used further down, so an unknown one ends here
    // with a report.
    if (Connection::getDBusConnection(mTarget) == nullptr) {
        mCompletion.report(VIVIZU_ERR_NOT_CONNECTED, VIVIZU_ERR_NAME_NOT_CONNECTED, "Not connected", NoValue());
        return;
    }
    // The caller hears of the handler first; a connection lost already reports after that.
    mCompletion.report(VIVIZU_ERR_OK, VIVIZU_ERR_NAME_OK, nullptr, NoValue());
    mTarget->setDisconnectHandler(mHandler, mContext);
}

void SetDisconnectHandlerCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, NoValue());
}

CancelCmd::CancelCmd(VIVIZU_tHandle target, Semaphore* semaphore, VIVIZU_tStatus* status)
    : mTarget(target), mCompletion(semaphore, status, nullptr)
{
}

void CancelCmd::execute(Dispatcher& dispatcher)
{
    // Two callers hear of this: the one who asked for the cancelling gets the status from here,
    // while the cancelled command tells its own caller through its cancel().
    VIVIZU_tStatus const status = dispatcher.cancelCommand(mTarget);
    mCompletion.report(status, statusName(status), nullptr, NoValue());
}

void CancelCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, NoValue());
}

// ---- EmitCmd ----

EmitCmd::EmitCmd(ServiceRegistration* registration, char const* signalName, char const* data, Semaphore* semaphore,
                 VIVIZU_tStatus* status)
    : mRegistration(registration),
      mSignalName(textOr(signalName, "")),
      mData(textOr(data, EMPTY_OBJECT)),
      mCompletion(semaphore, status, nullptr)
{
}

// Signal name and data are copied in both forms, so the caller's buffers are not needed once the
// constructor returns. Missing data becomes the empty object text.
EmitCmd::EmitCmd(ServiceRegistration* registration, char const* signalName, char const* data,
                 VIVIZU_tStatusCallback callback, void* context)
    : mRegistration(registration),
      mSignalName(textOr(signalName, "")),
      mData(textOr(data, EMPTY_OBJECT)),
      mCompletion(callback, context)
{
}

namespace {

// Signals dropped in front of a full outgoing queue, over the process's life; each
// drop's report carries the count so far, which the services trace.
std::atomic<unsigned long> gDroppedSignals{0};

} // namespace

// Derives the name from the status, so that the two cannot disagree in the many exits of
// execute().
void EmitCmd::report(VIVIZU_tStatus status, char const* message)
{
    mCompletion.report(status, statusName(status), message, NoValue());
}

// Goes from the cheapest check to the costliest: handle, connection, name, message size, room in
// the queue, and only then is memory taken for the message. Each exit reports exactly once.
void EmitCmd::execute(Dispatcher&)
{
    // The handle is looked up before use: a registration that was removed is gone for good.
    if (!Connection::serviceRegExists(mRegistration)) {
        report(VIVIZU_ERR_NOT_FOUND, "Service registration does not exist");
        return;
    }
    Connection* const connection = mRegistration->connection();
    if (!connection->isConnected()) {
        report(VIVIZU_ERR_NOT_CONNECTED, "Not connected to the bus");
        return;
    }
    // Decided here, on the thread that also takes NameAcquired in: a signal goes out
    // exactly when the name is ours by its turn, never while another holds it.
    if (!mRegistration->ownsName()) {
        // snprintf cuts what does not fit. The buffer ends with this block, which is enough
        // because report() finishes with the text before it returns.
        char text[512];
        (void)std::snprintf(text, sizeof text, "%s%.255s: signal %.100s not sent", kWaitingForNameText,
                            mRegistration->busName().c_str(), mSignalName.c_str());
        report(VIVIZU_ERR_CONN_SEND, text);
        return;
    }
    // Computed once and used twice, against the limit for one message and against the room left in
    // the queue.
    std::size_t const size = busMessageSize({mSignalName.c_str(), mData.c_str()}, mRegistration->objectPath().c_str());
    if (size > kBusMessageLimit) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Signal %.200s of %zu bytes from %.255s exceeds the bus's message limit of %zu bytes: "
                             "not sent [PID=%u]",
                             mSignalName.c_str(), mData.size(), mRegistration->objectPath().c_str(), kBusMessageLimit,
                             NSysDep::VIVIZU_getProcId());
        report(VIVIZU_ERR_CONN_SEND, kTooLarge);
        return;
    }
    // Decided before anything is queued: libdbus cannot take a message back out of its
    // queue, and a bus that does not read would let the queue grow for as long as it stalls.
    long const queued = dbus_connection_get_outgoing_size(connection->dbus());
    // Looks at the waiting bytes together with this signal. A negative count is taken as 0,
    // because the cast would turn it into a huge size and each signal would be dropped.
    if (!fitsOutgoingQueue(queued > 0 ? static_cast<std::size_t>(queued) : 0u, size)) {
        // fetch_add returns the count before the addition, so 1 is added to include this signal.
        // Relaxed order is enough, as the counter orders no other data.
        unsigned long const dropped = gDroppedSignals.fetch_add(1, std::memory_order_relaxed) + 1;
        char text[256];
        (void)std::snprintf(text, sizeof text,
                            "Signal %.100s dropped: %ld bytes wait for the bus, which takes at most %zu queued "
                            "(%lu signals dropped)",
                            mSignalName.c_str(), queued, kOutgoingQueueLimit, dropped);
        report(VIVIZU_ERR_CONN_SEND, text);
        return;
    }
    // The local pointer drops its reference on every return below; libdbus takes one of its own
    // when it queues the message.
    DBusMessagePtr const signal(dbus_message_new_signal(mRegistration->objectPath().c_str(), VIVIZU_INTERFACE_NAME,
                                                        VIVIZU_INTERFACE_SIGNAL_NAME));
    if (!signal) {
        report(VIVIZU_ERR_NO_MEMORY, "Cannot allocate signal");
        return;
    }
    char const* name = mSignalName.c_str();
    char const* data = mData.c_str();
    if (!dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID)) {
        report(VIVIZU_ERR_NO_MEMORY, "Cannot attach parameters to signal");
        return;
    }
    // This only puts the signal into libdbus's outgoing queue, so the OK reported below means
    // queued, not delivered.
    if (!dbus_connection_send(connection->dbus(), signal.get(), nullptr)) {
        report(VIVIZU_ERR_CONN_SEND, "Failed to send message over bus");
        return;
    }
    report(VIVIZU_ERR_OK, nullptr);
}

void EmitCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, NoValue());
}

// ---- ReturnResultCmd, ReturnErrorCmd ----

ReturnResultCmd::ReturnResultCmd(RequestContext* request, char const* result, Semaphore* semaphore,
                                 VIVIZU_tStatus* status)
    : mRequest(request), mIsError(false), mText(textOr(result, EMPTY_OBJECT)), mCompletion(semaphore, status, nullptr)
{
}

ReturnResultCmd::ReturnResultCmd(RequestContext* request, char const* result, VIVIZU_tStatusCallback callback,
                                 void* context)
    : mRequest(request), mIsError(false), mText(textOr(result, EMPTY_OBJECT)), mCompletion(callback, context)
{
}

// The same command serves for errors: mIsError is set, and mText then holds the error's name
// instead of a result. Missing texts are replaced by the interface's error name and the empty
// object text.
ReturnResultCmd::ReturnResultCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                                 Semaphore* semaphore, VIVIZU_tStatus* status)
    : mRequest(request),
      mIsError(true),
      mText(textOr(errorName, VIVIZU_INTERFACE_ERROR_NAME)),
      mErrorMessage(textOr(errorMessage, EMPTY_OBJECT)),
      mCompletion(semaphore, status, nullptr)
{
}

ReturnResultCmd::ReturnResultCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                                 VIVIZU_tStatusCallback callback, void* context)
    : mRequest(request),
      mIsError(true),
      mText(textOr(errorName, VIVIZU_INTERFACE_ERROR_NAME)),
      mErrorMessage(textOr(errorMessage, EMPTY_OBJECT)),
      mCompletion(callback, context)
{
}

void ReturnResultCmd::execute(Dispatcher&)
{
    // The one check made on the request; apart from null, the pointer is used as given, so the
    // request has to be alive when the command runs.
    if (mRequest == nullptr) {
        mCompletion.report(VIVIZU_ERR_BAD_ARGS, VIVIZU_ERR_NAME_BAD_ARGS, "NULL request context", NoValue());
        return;
    }
    // Neither branch deletes the request. FreeRequestContextCmd does that, so it has to run after
    // this command.
    VIVIZU_tStatus const status =
        mIsError ? mRequest->sendError(mText.c_str(), mErrorMessage.c_str()) : mRequest->sendReply(mText.c_str());
    mCompletion.report(status, nullptr, nullptr, NoValue());
}

void ReturnResultCmd::cancel(Dispatcher&)
{
    mCompletion.report(VIVIZU_ERR_CANCELLED, VIVIZU_ERR_NAME_CANCELLED, nullptr, NoValue());
}

// Passing two texts instead of one selects the base constructor that sets mIsError.
ReturnErrorCmd::ReturnErrorCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                               Semaphore* semaphore, VIVIZU_tStatus* status)
    : ReturnResultCmd(request, errorName, errorMessage, semaphore, status)
{
}

ReturnErrorCmd::ReturnErrorCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                               VIVIZU_tStatusCallback callback, void* context)
    : ReturnResultCmd(request, errorName, errorMessage, callback, context)
{
}

// ---- FreeRequestContextCmd, ShutdownCmd ----

void FreeRequestContextCmd::execute(Dispatcher&)
{
    // Deleted here, in the dispatcher's turn, so commands run earlier could still use the request.
    // Clearing the pointer makes a second run harmless, as deleting null does nothing.
    delete mRequest;
    mRequest = nullptr;
}

void ShutdownCmd::execute(Dispatcher& dispatcher)
{
    // Connections go first, while the dispatcher they were created with is still running; then the
    // dispatcher is told to stop.
    Connection::forceReleaseAll();
    dispatcher.stop();
    // Last, because the waiting thread may begin to take things down as soon as it wakes.
    mSemaphore->post();
}

} // namespace vivizu
