// The command objects behind every call-interface operation: made on the calling thread,
// run on the dispatcher thread, each reporting its outcome exactly once (to a waiting
// caller through its semaphore, or through a completion callback).
#pragma once

#include <dbus/dbus.h>
#include <memory>
#include <string>

#include "vivizu/DBusRef.h"
#include "vivizu/Semaphore.h"
#include "vivizu/vivizu_api.h"

namespace vivizu {

class Connection;
class Dispatcher;
class NameOwnerChangedSubscription;
class RequestContext;
class ServiceRegistration;
class SignalSubscription;
class VivIzuSubscription;

// The library's error name of a status, null for statuses outside the library's own.
char const* statusName(VIVIZU_tStatus status);

class BaseCommand {
public:
    BaseCommand() = default;
    virtual ~BaseCommand() = default;
    BaseCommand(BaseCommand const&) = delete;
    BaseCommand& operator=(BaseCommand const&) = delete;

    virtual void execute(Dispatcher& dispatcher) = 0;
    virtual void cancel(Dispatcher&) {}
    virtual bool execAndDestroy() const { return true; }

    VIVIZU_tHandle handle = 0;
};

struct NoValue {};

// Answer of a name-owner query: the blocking caller gets hasOwner, the callback both.
struct OwnerAnswer {
    char const* busName;
    int hasOwner;
};

// Where a command's outcome goes: a waiting caller (semaphore, status and value
// addresses) or a completion callback with its context. Reports at most once.
template <typename Out, typename Callback>
class Completion {
public:
    Completion(Semaphore* semaphore, VIVIZU_tStatus* status, Out* out)
        : mSemaphore(semaphore), mStatus(status), mOut(out)
    {
    }
    Completion(Callback callback, void* context) : mCallback(callback), mContext(context) {}

    template <typename Value>
    void report(VIVIZU_tStatus status, char const* name, char const* message, Value const& value);

private:
    Semaphore* mSemaphore = nullptr;
    VIVIZU_tStatus* mStatus = nullptr;
    Out* mOut = nullptr;
    Callback mCallback = nullptr;
    void* mContext = nullptr;
    bool mReported = false;
};

using StatusCompletion = Completion<NoValue, VIVIZU_tStatusCallback>;

// ---- Commands awaiting a reply from the bus ----

class ReplyCommand : public BaseCommand {
public:
    ~ReplyCommand() override;
    bool execAndDestroy() const override { return mExecAndDestroy; }
    void cancel(Dispatcher&) override;

    // libdbus gives up the pending calls of a lost connection without completing them:
    // their synthesized error reaches the message filter instead. These end such a
    // command as if its pending call had completed; the caller removes it from the
    // connection's pending set and deletes it.
    bool awaits(dbus_uint32_t replySerial) const { return mPending && mReplySerial == replySerial; }
    void completeLost(DBusMessage* reply);

protected:
    // Reports a failure with no value.
    virtual void fail(VIVIZU_tStatus status, char const* name, char const* message) = 0;
    virtual void onMethodReturn(DBusMessage* reply) = 0;
    // How an error reply is reported: 0x80000005 for requests to the bus daemon.
    virtual VIVIZU_tStatus errorReplyStatus() const { return VIVIZU_ERR_DBUS; }
    virtual char const* cancelMessage() const { return nullptr; }
    // Register and subscribe commands treat a reply on a closed connection as none.
    virtual bool replyNeedsConnection() const { return false; }

    // Takes the connection when it is live and connected; reports "Not connected" otherwise.
    bool useConnected(Connection* connection);
    void failWith(VIVIZU_tStatus status, char const* message) { fail(status, statusName(status), message); }
    // Sends with a reply expected; reports "Out of memory" when that cannot be done.
    void sendAwaitingReply(DBusMessagePtr message, int timeoutMsec);

    Connection* mConnection = nullptr;

private:
    static void onPendingCallNotify(DBusPendingCall* pending, void* command);
    void handleReply(DBusMessage* reply);

    DBusPendingCallPtr mPending;
    dbus_uint32_t mReplySerial = 0;
    bool mExecAndDestroy = true;
};

class RegisterServiceCmd : public ReplyCommand {
public:
    RegisterServiceCmd(Connection* connection, char const* busName, char const* objectPath, unsigned int flags,
                       VIVIZU_tRequestHandler handler, void* handlerContext, Semaphore* semaphore,
                       VIVIZU_tStatus* status, VIVIZU_tRegistration* registration);
    RegisterServiceCmd(Connection* connection, char const* busName, char const* objectPath, unsigned int flags,
                       VIVIZU_tRequestHandler handler, VIVIZU_tRegistrationCallback callback, void* context);
    ~RegisterServiceCmd() override;
    void execute(Dispatcher& dispatcher) override;

private:
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;
    bool replyNeedsConnection() const override { return true; }

    Connection* mTarget;
    std::string mBusName;
    Completion<VIVIZU_tRegistration, VIVIZU_tRegistrationCallback> mCompletion;
    std::unique_ptr<ServiceRegistration> mRegistration;
};

class UnregisterServiceCmd : public ReplyCommand {
public:
    UnregisterServiceCmd(ServiceRegistration* registration, Semaphore* semaphore, VIVIZU_tStatus* status);
    UnregisterServiceCmd(ServiceRegistration* registration, VIVIZU_tStatusCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;

private:
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;

    ServiceRegistration* mRegistration;
    StatusCompletion mCompletion;
};

// Subscribing either kind: "AddMatch" with the subscription's rule.
class SubscribeCmd : public ReplyCommand {
public:
    SubscribeCmd(Connection* connection, char const* objectPath, char const* signalName, VIVIZU_tSignalHandler handler,
                 void* handlerContext, Semaphore* semaphore, VIVIZU_tStatus* status,
                 VIVIZU_tSubscription* subscription);
    SubscribeCmd(Connection* connection, char const* objectPath, char const* signalName, VIVIZU_tSignalHandler handler,
                 VIVIZU_tSubscriptionCallback callback, void* context);
    ~SubscribeCmd() override;
    void execute(Dispatcher& dispatcher) override;

protected:
    SubscribeCmd(Connection* connection, SignalSubscription* subscription, Semaphore* semaphore, VIVIZU_tStatus* status,
                 VIVIZU_tSubscription* out);
    SubscribeCmd(Connection* connection, SignalSubscription* subscription, VIVIZU_tSubscriptionCallback callback,
                 void* context);
    void sendRule();

    Connection* mTarget;

private:
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;
    bool replyNeedsConnection() const override { return true; }

    Completion<VIVIZU_tSubscription, VIVIZU_tSubscriptionCallback> mCompletion;
    std::unique_ptr<SignalSubscription> mSubscription;
};

class SubscribeOwnerChangedCmd : public SubscribeCmd {
public:
    SubscribeOwnerChangedCmd(Connection* connection, char const* busName, VIVIZU_tNameOwnerChangedHandler handler,
                             void* handlerContext, Semaphore* semaphore, VIVIZU_tStatus* status,
                             VIVIZU_tSubscription* subscription);
    SubscribeOwnerChangedCmd(Connection* connection, char const* busName, VIVIZU_tNameOwnerChangedHandler handler,
                             VIVIZU_tSubscriptionCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;
};

class UnsubscribeCmd : public ReplyCommand {
public:
    UnsubscribeCmd(SignalSubscription* subscription, Semaphore* semaphore, VIVIZU_tStatus* status);
    UnsubscribeCmd(SignalSubscription* subscription, VIVIZU_tStatusCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;

private:
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;

    SignalSubscription* mSubscription;
    StatusCompletion mCompletion;
};

class NameHasOwnerCmd : public ReplyCommand {
public:
    NameHasOwnerCmd(Connection* connection, char const* busName, Semaphore* semaphore, VIVIZU_tStatus* status,
                    int* hasOwner);
    NameHasOwnerCmd(Connection* connection, char const* busName, VIVIZU_tNameHasOwnerCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;

private:
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;
    VIVIZU_tStatus errorReplyStatus() const override { return VIVIZU_ERR_DBUS_ERROR; }
    char const* cancelMessage() const override { return "Method cancelled"; }

    Connection* mTarget;
    std::string mBusName;
    Completion<int, VIVIZU_tNameHasOwnerCallback> mCompletion;
};

class InvokeCmd : public ReplyCommand {
public:
    // Blocking form: allocates the zeroed response record into *response.
    InvokeCmd(Connection* connection, char const* busName, char const* objectPath, char const* method,
              char const* parameters, unsigned int timeoutMsec, Semaphore* semaphore, VIVIZU_tResponse** response);
    InvokeCmd(Connection* connection, char const* busName, char const* objectPath, char const* method,
              char const* parameters, int noReplyExpected, unsigned int timeoutMsec, VIVIZU_tResultCallback callback,
              void* context);
    void execute(Dispatcher& dispatcher) override;

    // Fills a response record (heap copies of each text, null when absent).
    static void fillResponse(VIVIZU_tResponse* response, VIVIZU_tStatus status, char const* name, char const* message,
                             char const* result);

private:
    void report(VIVIZU_tStatus status, char const* name, char const* message, char const* result);
    void fail(VIVIZU_tStatus status, char const* name, char const* message) override;
    void onMethodReturn(DBusMessage* reply) override;
    VIVIZU_tStatus errorReplyStatus() const override { return VIVIZU_ERR_DBUS_ERROR; }
    char const* cancelMessage() const override { return "Method cancelled"; }

    Connection* mTarget;
    // Copies for the callback form, whose caller goes on at once; the blocking form keeps
    // only the object path it had to make.
    std::string mBusName;
    std::string mObjectPath;
    std::string mMethod;
    std::string mParameters;
    // The texts execute() sends: the copies above or the waiting caller's own.
    char const* mBusNameText;
    char const* mObjectPathText;
    char const* mMethodText;
    char const* mParametersText;
    bool mNoReplyExpected;
    int mTimeoutMsec;
    VIVIZU_tResultCallback mCallback = nullptr;
    void* mContext = nullptr;
    VIVIZU_tResponse* mResponse = nullptr;
    Semaphore* mSemaphore = nullptr;
    bool mReported = false;
    dbus_uint32_t mSerial = 0;
};

// ---- Commands carried out at once ----

class GetConnectionCmd : public BaseCommand {
public:
    GetConnectionCmd(VIVIZU_tConnType type, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                     VIVIZU_tConnection* connection);
    GetConnectionCmd(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnectionCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

protected:
    GetConnectionCmd(std::string address, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                     VIVIZU_tConnection* connection);
    GetConnectionCmd(std::string address, int openPrivate, VIVIZU_tConnectionCallback callback, void* context);

private:
    bool mByAddress;
    VIVIZU_tConnType mType;
    std::string mAddress;
    int mOpenPrivate;
    Completion<VIVIZU_tConnection, VIVIZU_tConnectionCallback> mCompletion;
};

class OpenConnectionCmd : public GetConnectionCmd {
public:
    OpenConnectionCmd(char const* address, int openPrivate, Semaphore* semaphore, VIVIZU_tStatus* status,
                      VIVIZU_tConnection* connection);
    OpenConnectionCmd(char const* address, int openPrivate, VIVIZU_tConnectionCallback callback, void* context);
};

class CloseConnectionCmd : public BaseCommand {
public:
    CloseConnectionCmd(Connection* connection, Semaphore* semaphore, VIVIZU_tStatus* status);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

private:
    Connection* mTarget;
    StatusCompletion mCompletion;
};

class SetDisconnectHandlerCmd : public BaseCommand {
public:
    SetDisconnectHandlerCmd(Connection* connection, VIVIZU_tDisconnectHandler handler, void* context,
                            Semaphore* semaphore, VIVIZU_tStatus* status);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

private:
    Connection* mTarget;
    VIVIZU_tDisconnectHandler mHandler;
    void* mContext;
    StatusCompletion mCompletion;
};

class CancelCmd : public BaseCommand {
public:
    CancelCmd(VIVIZU_tHandle target, Semaphore* semaphore, VIVIZU_tStatus* status);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

private:
    VIVIZU_tHandle mTarget;
    StatusCompletion mCompletion;
};

class EmitCmd : public BaseCommand {
public:
    EmitCmd(ServiceRegistration* registration, char const* signalName, char const* data, Semaphore* semaphore,
            VIVIZU_tStatus* status);
    EmitCmd(ServiceRegistration* registration, char const* signalName, char const* data,
            VIVIZU_tStatusCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

private:
    void report(VIVIZU_tStatus status, char const* message);

    ServiceRegistration* mRegistration;
    std::string mSignalName;
    std::string mData;
    StatusCompletion mCompletion;
};

// Answering a request: a method return or an error reply.
class ReturnResultCmd : public BaseCommand {
public:
    ReturnResultCmd(RequestContext* request, char const* result, Semaphore* semaphore, VIVIZU_tStatus* status);
    ReturnResultCmd(RequestContext* request, char const* result, VIVIZU_tStatusCallback callback, void* context);
    void execute(Dispatcher& dispatcher) override;
    void cancel(Dispatcher&) override;

protected:
    ReturnResultCmd(RequestContext* request, char const* errorName, char const* errorMessage, Semaphore* semaphore,
                    VIVIZU_tStatus* status);
    ReturnResultCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                    VIVIZU_tStatusCallback callback, void* context);

private:
    RequestContext* mRequest;
    bool mIsError;
    std::string mText;
    std::string mErrorMessage;
    StatusCompletion mCompletion;
};

class ReturnErrorCmd : public ReturnResultCmd {
public:
    ReturnErrorCmd(RequestContext* request, char const* errorName, char const* errorMessage, Semaphore* semaphore,
                   VIVIZU_tStatus* status);
    ReturnErrorCmd(RequestContext* request, char const* errorName, char const* errorMessage,
                   VIVIZU_tStatusCallback callback, void* context);
};

class FreeRequestContextCmd : public BaseCommand {
public:
    explicit FreeRequestContextCmd(RequestContext* request) : mRequest(request) {}
    void execute(Dispatcher& dispatcher) override;

private:
    RequestContext* mRequest;
};

class ShutdownCmd : public BaseCommand {
public:
    explicit ShutdownCmd(Semaphore* semaphore) : mSemaphore(semaphore) {}
    void execute(Dispatcher& dispatcher) override;
    // A second shutdown that never ran must not leave its caller waiting.
    void cancel(Dispatcher&) override { mSemaphore->post(); }

private:
    Semaphore* mSemaphore;
};

} // namespace vivizu
