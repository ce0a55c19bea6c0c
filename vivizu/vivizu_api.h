// VIVIZU service-IPC call interface: connect to a D-Bus bus, offer services whose
// "Invoke" calls carry JSON texts, call other services, emit and follow signals.
// Every operation runs on the library's dispatcher thread; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t VIVIZU_tStatus;
typedef uint32_t VIVIZU_tHandle;

// Opaque handles; what stands behind them is the engine's business.
typedef void* VIVIZU_tConnection;
typedef void* VIVIZU_tRegistration;
typedef void* VIVIZU_tSubscription;
typedef void* VIVIZU_tRequestContext;

// Status words: bit 31 marks a failure; bits 29..28 give the domain
// (0 library, 1 D-Bus, 2 operating system with errno in bits 27..0).
#define VIVIZU_ERR_OK 0x00000000u
#define VIVIZU_ERR_NOT_SUPPORTED 0x80000001u
#define VIVIZU_ERR_NO_MEMORY 0x80000002u
#define VIVIZU_ERR_BAD_ARGS 0x80000003u
#define VIVIZU_ERR_INTERNAL 0x80000004u
#define VIVIZU_ERR_DBUS 0x80000005u
#define VIVIZU_ERR_CMD_SUBMISSION 0x80000006u
#define VIVIZU_ERR_NOT_CONNECTED 0x80000007u
#define VIVIZU_ERR_CANCELLED 0x80000008u
#define VIVIZU_ERR_CONN_SEND 0x80000009u
#define VIVIZU_ERR_NOT_FOUND 0x8000000Au
#define VIVIZU_ERR_DEADLOCK 0x8000000Bu
#define VIVIZU_ERR_DBUS_ERROR 0x90000005u

#define VIVIZU_IS_ERROR(status) (((status)&0x80000000u) != 0u)

#define VIVIZU_ERR_NAME_OK "com.kestro.vivizu.error.Ok"
#define VIVIZU_ERR_NAME_NOT_SUPPORTED "com.kestro.vivizu.error.NotSupported"
#define VIVIZU_ERR_NAME_NO_MEMORY "com.kestro.vivizu.error.NoMemory"
#define VIVIZU_ERR_NAME_BAD_ARGS "com.kestro.vivizu.error.BadArgs"
#define VIVIZU_ERR_NAME_INTERNAL "com.kestro.vivizu.error.Internal"
#define VIVIZU_ERR_NAME_DBUS "com.kestro.vivizu.error.DBus"
#define VIVIZU_ERR_NAME_CMD_SUBMISSION "com.kestro.vivizu.error.CmdSubmission"
#define VIVIZU_ERR_NAME_NOT_CONNECTED "com.kestro.vivizu.error.NotConnected"
#define VIVIZU_ERR_NAME_CANCELLED "com.kestro.vivizu.error.Cancelled"
#define VIVIZU_ERR_NAME_CONN_SEND "com.kestro.vivizu.error.ConnectionSend"
#define VIVIZU_ERR_NAME_NOT_FOUND "com.kestro.vivizu.error.NotFound"
#define VIVIZU_ERR_NAME_DEADLOCK "com.kestro.vivizu.error.Deadlock"

#define VIVIZU_INTERFACE_NAME "com.kestro.ServiceIpc"
#define VIVIZU_INTERFACE_METHOD_NAME "Invoke"
#define VIVIZU_INTERFACE_SIGNAL_NAME "Emit"
#define VIVIZU_INTERFACE_ERROR_NAME "com.kestro.service.Error"
#define INTROSPECTION_INTERFACE_METHOD_NAME "Introspect"
#define EMPTY_OBJECT "{}"

enum VIVIZU_tConnType { VIVIZU_CONNECTION_SESSION = 0, VIVIZU_CONNECTION_SYSTEM = 1, VIVIZU_CONNECTION_STARTER = 2 };

// Given to every completion callback; the record and its texts live only during the call.
struct VIVIZU_tCallbackStatus {
    VIVIZU_tStatus errCode;
    char const* errName;
    char const* errMsg;
};

// Filled by VIVIZU_invoke; the caller owns it and releases it with VIVIZU_freeResponse.
struct VIVIZU_tResponse {
    VIVIZU_tStatus errCode;
    char* errName;
    char* errMsg;
    char* result;
};

typedef void (*VIVIZU_tRequestHandler)(VIVIZU_tRequestContext reqContext, char const* method, char const* parameters,
                                       int noReplyExpected, void* context);
typedef void (*VIVIZU_tSignalHandler)(char const* signalName, char const* data, void* context);
typedef void (*VIVIZU_tNameOwnerChangedHandler)(char const* busName, char const* oldOwner, char const* newOwner,
                                                void* context);
typedef void (*VIVIZU_tStatusCallback)(VIVIZU_tCallbackStatus const* status, void* context);
typedef void (*VIVIZU_tConnectionCallback)(VIVIZU_tCallbackStatus const* status, VIVIZU_tConnection connection,
                                           void* context);
typedef void (*VIVIZU_tRegistrationCallback)(VIVIZU_tCallbackStatus const* status, VIVIZU_tRegistration registration,
                                             void* context);
typedef void (*VIVIZU_tSubscriptionCallback)(VIVIZU_tCallbackStatus const* status, VIVIZU_tSubscription subscription,
                                             void* context);
typedef void (*VIVIZU_tResultCallback)(VIVIZU_tCallbackStatus const* status, char const* result, void* context);
typedef void (*VIVIZU_tNameHasOwnerCallback)(VIVIZU_tCallbackStatus const* status, char const* busName, int hasOwner,
                                             void* context);
typedef void (*VIVIZU_tDisconnectHandler)(VIVIZU_tConnection connection, void* context);

// Lifecycle. Call from threads other than the dispatcher thread only.
VIVIZU_tStatus VIVIZU_initialize();
int VIVIZU_shutdown();
void VIVIZU_freeResponse(VIVIZU_tResponse* response);
// 1 when the calling thread is the dispatcher thread (every handler and completion
// callback runs there, and every blocking call made there fails with
// VIVIZU_ERR_DEADLOCK), else 0. Callable from any thread, before VIVIZU_initialize
// too; it takes no lock and never blocks, so callers may ask it before taking locks
// that other threads hold across blocking calls.
int VIVIZU_isDispatcherThread();
// Writes size bytes of text to standard output only where that cannot block (a pipe
// nobody reads, a stalled terminal); what does not fit now is dropped. It takes no lock
// and allocates nothing: any thread may call it, also while another one is stuck on
// standard output with stdio's lock held.
void VIVIZU_sayWithoutWaiting(char const* text, size_t size);

// Connections.
VIVIZU_tStatus VIVIZU_getConnection(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnection* connection);
VIVIZU_tStatus VIVIZU_asyncGetConnection(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnectionCallback callback,
                                         void* context);
VIVIZU_tStatus VIVIZU_openConnection(char const* address, int openPrivate, VIVIZU_tConnection* connection);
VIVIZU_tStatus VIVIZU_asyncOpenConnection(char const* address, int openPrivate, VIVIZU_tConnectionCallback callback,
                                          void* context);
VIVIZU_tStatus VIVIZU_closeConnection(VIVIZU_tConnection connection);
VIVIZU_tStatus VIVIZU_asyncCloseConnection(VIVIZU_tConnection connection);
// The handler learns, once and on the dispatcher thread, that the connection was lost (the
// bus daemon went or the socket broke); the calls waiting on it have been ended by then.
// A connection already lost when the handler is set reports at once. A null handler
// takes an earlier one away.
VIVIZU_tStatus VIVIZU_setDisconnectHandler(VIVIZU_tConnection connection, VIVIZU_tDisconnectHandler handler,
                                           void* context);

// Services and replies.
VIVIZU_tStatus VIVIZU_registerService(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                      unsigned int flags, VIVIZU_tRequestHandler handler, void* context,
                                      VIVIZU_tRegistration* registration);
VIVIZU_tStatus VIVIZU_asyncRegisterService(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                           unsigned int flags, VIVIZU_tRequestHandler handler,
                                           VIVIZU_tRegistrationCallback callback, void* context);
VIVIZU_tStatus VIVIZU_unregisterService(VIVIZU_tRegistration registration);
VIVIZU_tStatus VIVIZU_asyncUnregisterService(VIVIZU_tRegistration registration, VIVIZU_tStatusCallback callback,
                                             void* context);
VIVIZU_tStatus VIVIZU_returnResult(VIVIZU_tRequestContext reqContext, char const* result);
VIVIZU_tStatus VIVIZU_asyncReturnResult(VIVIZU_tRequestContext reqContext, char const* result,
                                        VIVIZU_tStatusCallback callback, void* context);
VIVIZU_tStatus VIVIZU_returnError(VIVIZU_tRequestContext reqContext, char const* errorName, char const* errorMessage);
VIVIZU_tStatus VIVIZU_asyncReturnError(VIVIZU_tRequestContext reqContext, char const* errorName,
                                       char const* errorMessage, VIVIZU_tStatusCallback callback, void* context);
void VIVIZU_freeReqContext(VIVIZU_tRequestContext reqContext);

// Method calls. A timeout of 0xFFFFFFFF selects libdbus's default.
VIVIZU_tStatus VIVIZU_invoke(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                             char const* method, char const* parameters, unsigned int timeoutMsec,
                             VIVIZU_tResponse** response);
VIVIZU_tStatus VIVIZU_asyncInvoke(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                  char const* method, char const* parameters, int noReplyExpected,
                                  unsigned int timeoutMsec, VIVIZU_tResultCallback callback, VIVIZU_tHandle* handle,
                                  void* context);
VIVIZU_tStatus VIVIZU_cancel(VIVIZU_tHandle handle);
VIVIZU_tStatus VIVIZU_asyncCancel(VIVIZU_tHandle handle);

// Signals and names. A registration still waiting for its bus name (another connection
// holds it) sends no signal: its emits report VIVIZU_ERR_CONN_SEND, as any signal that
// cannot be sent, until the name is handed over.
VIVIZU_tStatus VIVIZU_emit(VIVIZU_tRegistration registration, char const* signalName, char const* data);
VIVIZU_tStatus VIVIZU_asyncEmit(VIVIZU_tRegistration registration, char const* signalName, char const* data,
                                VIVIZU_tStatusCallback callback, void* context);
VIVIZU_tStatus VIVIZU_subscribe(VIVIZU_tConnection connection, char const* objectPath, char const* signalName,
                                VIVIZU_tSignalHandler handler, void* context, VIVIZU_tSubscription* subscription);
VIVIZU_tStatus VIVIZU_asyncSubscribe(VIVIZU_tConnection connection, char const* objectPath, char const* signalName,
                                     VIVIZU_tSignalHandler handler, VIVIZU_tSubscriptionCallback callback,
                                     void* context);
VIVIZU_tStatus VIVIZU_unsubscribe(VIVIZU_tSubscription subscription);
VIVIZU_tStatus VIVIZU_asyncUnsubscribe(VIVIZU_tSubscription subscription, VIVIZU_tStatusCallback callback,
                                       void* context);
VIVIZU_tStatus VIVIZU_subscribeOwnerChanged(VIVIZU_tConnection connection, char const* busName,
                                            VIVIZU_tNameOwnerChangedHandler handler, void* context,
                                            VIVIZU_tSubscription* subscription);
VIVIZU_tStatus VIVIZU_asyncSubscribeOwnerChanged(VIVIZU_tConnection connection, char const* busName,
                                                 VIVIZU_tNameOwnerChangedHandler handler,
                                                 VIVIZU_tSubscriptionCallback callback, void* context);
VIVIZU_tStatus VIVIZU_nameHasOwner(VIVIZU_tConnection connection, char const* busName, int* hasOwner);
VIVIZU_tStatus VIVIZU_asyncNameHasOwner(VIVIZU_tConnection connection, char const* busName,
                                        VIVIZU_tNameHasOwnerCallback callback, void* context);
