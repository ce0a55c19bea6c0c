/*
 * Turns public calls into command objects and hands them to one process-wide dispatcher, whose
 * thread carries them out. Arguments are checked on the calling thread; then callBlocking or
 * callAsync builds the command and submit queues it under the holder's lock. The blocking form
 * sleeps on a semaphore in its own stack frame and returns the status left there, while the
 * asynchronous form returns as soon as the command is queued. VIVIZU_initialize starts the
 * dispatcher thread, and VIVIZU_shutdown ends it before the connections, libdbus and the
 * dispatcher are taken down. Exceptions raised while building or queuing a command become status
 * words.
 */
#include "vivizu/vivizu_api.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "vivizu/Command.h"
#include "vivizu/Connection.h"
#include "vivizu/Dispatcher.h"
#include "vivizu/DispatcherThread.h"
#include "vivizu/NSysDep.h"
#include "vivizu/ServiceRegistration.h"
#include "vivizu/SignalSubscription.h"
#include "vivizu/VivIzuError.h"

using namespace vivizu;

namespace {

// The process's one dispatcher, created on first use. Submissions hold the lock while
// they use the dispatcher, so that a shutdown can never delete it under a submitter.
// When the process ends the dispatcher goes with the holder, but the lock stays: a thread
// that still calls in then (the key/value client's writer, a timer) is refused instead of
// locking a destroyed mutex.
template <typename T>
class SingletonHolder {
public:
    ~SingletonHolder()
    {
        // Taken and marked gone under one hold of the lock: a submitter between the two
        // would make a dispatcher that never starts, and its blocking calls would wait
        // for ever.
        T* instance = nullptr;
        {
            ScopedLock guard(*mLock);
            instance = mInstance;
            mInstance = nullptr;
            mGone = true;
        }
        // Runs after the lock is released, so the destructor of T does not execute with it held.
        delete instance;
    }

    // For callers that must keep the instance alive across several steps: they hold this lock from
    // getOrCreate() until they have finished with the pointer.
    MutexLock& lock() { return *mLock; }
    // Under lock(); null once the holder has gone.
    T* getOrCreate()
    {
        if (mInstance == nullptr && !mGone) {
            mInstance = new T();
        }
        return mInstance;
    }
    // Detaches the instance and makes the caller its owner; null when there is none. It takes the
    // lock itself, so it is called without holding lock().
    T* take()
    {
        ScopedLock guard(*mLock);
        T* const instance = mInstance;
        mInstance = nullptr;
        return instance;
    }

private:
    MutexLock* const mLock = new MutexLock();
    T* mInstance = nullptr;
    // Set by the destructor alone. take() leaves it false, so after VIVIZU_shutdown the next
    // getOrCreate() makes a new instance, whereas after the holder's end it returns null.
    bool mGone = false;
};

// A function-local static: the first call constructs the holder, the language makes that
// construction thread-safe, and the holder's destructor runs at normal process exit.
SingletonHolder<Dispatcher>& gDispatcher()
{
    static SingletonHolder<Dispatcher> holder;
    return holder;
}

// The order is from specific to general: a VivIzuError brings its own status, a failed allocation
// becomes VIVIZU_ERR_NO_MEMORY, and the rest, say a std::runtime_error, becomes
// VIVIZU_ERR_INTERNAL. dynamic_cast also matches classes derived from these types.
VIVIZU_tStatus statusOf(std::exception const& error)
{
    if (auto const* own = dynamic_cast<VivIzuError const*>(&error)) {
        return own->mStatus;
    }
    if (dynamic_cast<std::bad_alloc const*>(&error) != nullptr) {
        return VIVIZU_ERR_NO_MEMORY;
    }
    return VIVIZU_ERR_INTERNAL;
}

// Runs fn and turns anything it throws into a status.
template <typename Fn>
VIVIZU_tStatus guarded(Fn fn)
{
    try {
        return fn();
    } catch (std::exception const& error) {
        return statusOf(error);
    } catch (...) {
        // Reached by thrown values that do not derive from std::exception and so give statusOf
        // nothing to inspect.
        return VIVIZU_ERR_INTERNAL;
    }
}

// Takes ownership of made in every case: on success it passes to the dispatcher, on failure the
// command is deleted here. A null handleOut means the caller does not want the handle.
VIVIZU_tStatus submit(BaseCommand* made, VIVIZU_tHandle* handleOut = nullptr)
{
    // Declared before the lock guard, so on a failure path the guard goes first and the command is
    // deleted with the holder's lock already released.
    std::unique_ptr<BaseCommand> command(made);
    SingletonHolder<Dispatcher>& holder = gDispatcher();
    ScopedLock guard(holder.lock());
    Dispatcher* const dispatcher = holder.getOrCreate();
    // The holder has gone because the process is ending; the command is refused rather than queued
    // where no thread would run it.
    if (dispatcher == nullptr) {
        return VIVIZU_ERR_CMD_SUBMISSION;
    }
    VIVIZU_tHandle const handle = dispatcher->submitCommand(command.get());
    // Handle 0 stands for a refused command, which is then still owned here and deleted on return.
    if (handle == 0) {
        return VIVIZU_ERR_CMD_SUBMISSION;
    }
    // From acceptance on the command belongs to the dispatcher, which may already be running it on
    // its own thread. release() only forgets the pointer and does not touch the object.
    command.release();
    if (handleOut != nullptr) {
        *handleOut = handle;
    }
    return VIVIZU_ERR_OK;
}

// Lock-free: a handler or callback on the dispatcher thread may run while that thread
// holds its command lock, and a submitter holds the holder's lock while it waits for
// the command lock; asking through the holder's lock here could deadlock the two.
bool onDispatcherThread()
{
    return vivizu::onDispatcherThread();
}

// The blocking form: make(semaphore, statusAddress) builds the command; the caller
// waits until the dispatcher thread has reported through the semaphore.
template <typename Make>
VIVIZU_tStatus callBlocking(Make make)
{
    return guarded([&]() -> VIVIZU_tStatus {
        // The dispatcher thread would wait here for a command that only it can run. The test comes
        // before make, so no command is built and the caller's output arguments stay as they were.
        if (onDispatcherThread()) {
            return VIVIZU_ERR_DEADLOCK;
        }
        // The command holds the addresses of these two locals, so this frame must not be left
        // while an accepted command can still use them; the wait below ensures that. The status
        // starts as an error, so a command that signals without writing it does not look
        // successful.
        Semaphore semaphore(0);
        VIVIZU_tStatus status = VIVIZU_ERR_INTERNAL;
        // make runs before submit is entered. If it throws, nothing has been queued and guarded
        // turns the exception into a status.
        VIVIZU_tStatus const submitted = submit(make(&semaphore, &status));
        // A refused command will not signal the semaphore, so waiting for it could last for ever.
        if (VIVIZU_IS_ERROR(submitted)) {
            return submitted;
        }
        semaphore.wait();
        return status;
    });
}

// Reports only whether the command was queued; what becomes of it later is not in the returned
// status. There is no dispatcher-thread check as in callBlocking, because nothing here waits for
// the command to finish. make runs on the calling thread before this returns, so the callers'
// lambdas may capture their parameters by reference.
template <typename Make>
VIVIZU_tStatus callAsync(Make make, VIVIZU_tHandle* handleOut = nullptr)
{
    return guarded([&]() -> VIVIZU_tStatus { return submit(make(), handleOut); });
}

// libdbus ends the process on texts it cannot put on the wire, so they are refused here.
bool isText(char const* text)
{
    // Null passes as an absent text. Functions that need a value must test for null themselves, as
    // invokeArgsValid does for the method.
    return text == nullptr || dbus_validate_utf8(text, nullptr);
}

// Match-rule values are inserted as they are; a quote or backslash would change the rule.
bool isRuleValue(char const* value)
{
    return isText(value) && isPlainRuleValue(value);
}

// This cast and the three after it undo the opaque typedefs without a check. All four public
// handle types are void*, so the compiler does not notice a subscription passed where a
// registration is wanted; the caller must pass the right kind.
Connection* asConnection(VIVIZU_tConnection connection)
{
    return static_cast<Connection*>(connection);
}

RequestContext* asRequest(VIVIZU_tRequestContext request)
{
    return static_cast<RequestContext*>(request);
}

ServiceRegistration* asRegistration(VIVIZU_tRegistration registration)
{
    return static_cast<ServiceRegistration*>(registration);
}

SignalSubscription* asSubscription(VIVIZU_tSubscription subscription)
{
    return static_cast<SignalSubscription*>(subscription);
}

// Bus name and method are required; object path and parameters may be null. The null tests stand
// before the libdbus validators, which need a real string. A path such as "com/kestro" is refused
// because D-Bus paths start with "/". The method is checked only as UTF-8, so it need not be a
// legal D-Bus member name.
bool invokeArgsValid(char const* busName, char const* objectPath, char const* method, char const* parameters)
{
    return busName != nullptr && method != nullptr && dbus_validate_bus_name(busName, nullptr) &&
           (objectPath == nullptr || dbus_validate_path(objectPath, nullptr)) && isText(method) && isText(parameters);
}

} // namespace

// ---- Lifecycle ----

VIVIZU_tStatus VIVIZU_initialize()
{
    NSysDep::VIVIZU_setEnvironmentVariable();
    NSysDep::VIVIZU_startupNetworkStack();
    // Done before the dispatcher thread starts, so that libdbus has its locks in place when
    // several threads use it. It fails only for lack of memory.
    if (!dbus_threads_init_default()) {
        return VIVIZU_ERR_DBUS;
    }
    return guarded([]() -> VIVIZU_tStatus {
        SingletonHolder<Dispatcher>& holder = gDispatcher();
        // Held over the isRunning test and start together, so two threads initializing at once
        // cannot both start the dispatcher.
        ScopedLock guard(holder.lock());
        Dispatcher* const dispatcher = holder.getOrCreate();
        if (dispatcher == nullptr) {
            return VIVIZU_ERR_CMD_SUBMISSION;
        }
        // A repeated call succeeds without starting anything and does not read the priority again.
        if (dispatcher->isRunning()) {
            return VIVIZU_ERR_OK;
        }
        unsigned int const rc = dispatcher->start(true);
        if (rc != 0) {
            // Packs the start error into a status word of the operating-system domain: 0xA0000000
            // sets bit 31 for failure and puts 2 in bits 29..28, and the mask keeps the code
            // within bits 27..0. A return code of 11 becomes 0xA000000B. The dispatcher stays in
            // the holder, so a later call can try the start again.
            return 0xA0000000u | (rc & 0x0FFFFFFFu);
        }
        // An optional setting: an empty value leaves the priority alone, and the result of setting
        // it is ignored, so it cannot make initialization fail.
        std::string const priority = NSysDep::VIVIZU_getenv("VIVIZU_DISPATCH_PRIORITY");
        if (!priority.empty()) {
            (void)dispatcher->setPriority(std::atoi(priority.c_str()));
        }
        return VIVIZU_ERR_OK;
    });
}

// The result speaks only of the network stack, 1 when its shutdown reported success and 0
// otherwise; a status or exception from the dispatcher's part is dropped.
int VIVIZU_shutdown()
{
    (void)guarded([]() -> VIVIZU_tStatus {
        SingletonHolder<Dispatcher>& holder = gDispatcher();
        Dispatcher* dispatcher = nullptr;
        {
            // Confined to this block because submit and take() below lock the same mutex
            // themselves.
            ScopedLock guard(holder.lock());
            dispatcher = holder.getOrCreate();
        }
        if (dispatcher == nullptr) {
            return VIVIZU_ERR_OK;
        }
        if (dispatcher->isRunning()) {
            Semaphore semaphore(0);
            // The wait happens only if the command was accepted, since otherwise nobody would
            // signal. It must finish before the semaphore leaves this scope; the join after it
            // then waits for the thread itself to end.
            if (!VIVIZU_IS_ERROR(submit(new ShutdownCmd(&semaphore)))) {
                semaphore.wait();
            }
            (void)dispatcher->wait(-1);
        }
        // The thread has ended: whatever a command queued behind the shutdown command
        // opened is released here, before libdbus goes away.
        Connection::forceReleaseAll();
        // libdbus frees its global state here, so connections must have been released and the
        // thread that used them must have ended.
        dbus_shutdown();
        // take() empties the holder under the lock, so no later submitter can obtain the pointer
        // being deleted; the deletion itself runs outside the lock.
        delete holder.take();
        return VIVIZU_ERR_OK;
    });
    return NSysDep::VIVIZU_shutdownNetworkStack() ? 1 : 0;
}

// Releases with free, so the record and its texts must come from malloc or its kin. Null texts are
// fine, as free ignores them, but the record must not be used or freed again afterwards.
void VIVIZU_freeResponse(VIVIZU_tResponse* response)
{
    if (response == nullptr) {
        return;
    }
    free(response->errName);
    free(response->errMsg);
    free(response->result);
    free(response);
}

int VIVIZU_isDispatcherThread()
{
    return vivizu::onDispatcherThread() ? 1 : 0;
}

void VIVIZU_sayWithoutWaiting(char const* text, size_t size)
{
    NSysDep::VIVIZU_sayWithoutWaiting(text, size);
}

// ---- Connections ----

VIVIZU_tStatus VIVIZU_getConnection(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnection* connection)
{
    // The command writes the connection through this pointer on the dispatcher thread, so null is
    // refused before anything is queued.
    if (connection == nullptr) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        // The argument types choose the constructor: semaphore, status and output pointer give the
        // blocking form, callback and context the asynchronous one. The other commands with both
        // forms follow the same pattern.
        return new GetConnectionCmd(type, openPrivate, semaphore, status, connection);
    });
}

VIVIZU_tStatus VIVIZU_asyncGetConnection(VIVIZU_tConnType type, int openPrivate, VIVIZU_tConnectionCallback callback,
                                         void* context)
{
    return callAsync([&]() { return new GetConnectionCmd(type, openPrivate, callback, context); });
}

VIVIZU_tStatus VIVIZU_openConnection(char const* address, int openPrivate, VIVIZU_tConnection* connection)
{
    if (connection == nullptr) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new OpenConnectionCmd(address, openPrivate, semaphore, status, connection);
    });
}

VIVIZU_tStatus VIVIZU_asyncOpenConnection(char const* address, int openPrivate, VIVIZU_tConnectionCallback callback,
                                          void* context)
{
    return callAsync([&]() { return new OpenConnectionCmd(address, openPrivate, callback, context); });
}

VIVIZU_tStatus VIVIZU_closeConnection(VIVIZU_tConnection connection)
{
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new CloseConnectionCmd(asConnection(connection), semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncCloseConnection(VIVIZU_tConnection connection)
{
    // With no semaphore and no status address nobody learns how the close went; the caller is told
    // only whether it was queued.
    return callAsync([&]() { return new CloseConnectionCmd(asConnection(connection), nullptr, nullptr); });
}

VIVIZU_tStatus VIVIZU_setDisconnectHandler(VIVIZU_tConnection connection, VIVIZU_tDisconnectHandler handler,
                                           void* context)
{
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new SetDisconnectHandlerCmd(asConnection(connection), handler, context, semaphore, status);
    });
}

// ---- Services and replies ----

VIVIZU_tStatus VIVIZU_registerService(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                      unsigned int flags, VIVIZU_tRequestHandler handler, void* context,
                                      VIVIZU_tRegistration* registration)
{
    // Names are checked here only for being UTF-8, and null passes isText; neither is tested as a
    // well-formed D-Bus name or path at this point.
    if (registration == nullptr || !isText(busName) || !isText(objectPath)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new RegisterServiceCmd(asConnection(connection), busName, objectPath, flags, handler, context, semaphore,
                                      status, registration);
    });
}

VIVIZU_tStatus VIVIZU_asyncRegisterService(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                           unsigned int flags, VIVIZU_tRequestHandler handler,
                                           VIVIZU_tRegistrationCallback callback, void* context)
{
    // A refusal at this stage is reported by the return value alone: no command exists, so the
    // callback is not called.
    if (!isText(busName) || !isText(objectPath)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync([&]() {
        // One context pointer serves both the request handler and the completion callback, so it
        // must suit both and stay valid for as long as either may be called. The asynchronous
        // subscribe functions share theirs in the same way.
        return new RegisterServiceCmd(asConnection(connection), busName, objectPath, flags, handler, callback, context);
    });
}

VIVIZU_tStatus VIVIZU_unregisterService(VIVIZU_tRegistration registration)
{
    if (registration == nullptr) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new UnregisterServiceCmd(asRegistration(registration), semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncUnregisterService(VIVIZU_tRegistration registration, VIVIZU_tStatusCallback callback,
                                             void* context)
{
    return callAsync([&]() { return new UnregisterServiceCmd(asRegistration(registration), callback, context); });
}

VIVIZU_tStatus VIVIZU_returnResult(VIVIZU_tRequestContext reqContext, char const* result)
{
    // A null result passes this check and is handed on to the command.
    if (!isText(result)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new ReturnResultCmd(asRequest(reqContext), result, semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncReturnResult(VIVIZU_tRequestContext reqContext, char const* result,
                                        VIVIZU_tStatusCallback callback, void* context)
{
    if (!isText(result)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync([&]() { return new ReturnResultCmd(asRequest(reqContext), result, callback, context); });
}

namespace {
// Both parts may be null. A given name must follow D-Bus error-name syntax, which needs at least
// two parts joined by a dot: "com.kestro.service.Error" passes, "Error" does not.
bool errorArgsValid(char const* errorName, char const* errorMessage)
{
    return (errorName == nullptr || dbus_validate_error_name(errorName, nullptr)) && isText(errorMessage);
}
} // namespace

VIVIZU_tStatus VIVIZU_returnError(VIVIZU_tRequestContext reqContext, char const* errorName, char const* errorMessage)
{
    if (!errorArgsValid(errorName, errorMessage)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new ReturnErrorCmd(asRequest(reqContext), errorName, errorMessage, semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncReturnError(VIVIZU_tRequestContext reqContext, char const* errorName,
                                       char const* errorMessage, VIVIZU_tStatusCallback callback, void* context)
{
    if (!errorArgsValid(errorName, errorMessage)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync(
        [&]() { return new ReturnErrorCmd(asRequest(reqContext), errorName, errorMessage, callback, context); });
}

// The context is released by a command instead of on the calling thread. There is no return value,
// so a failed submission goes unreported.
void VIVIZU_freeReqContext(VIVIZU_tRequestContext reqContext)
{
    (void)callAsync([&]() { return new FreeRequestContextCmd(asRequest(reqContext)); });
}

// ---- Method calls ----

VIVIZU_tStatus VIVIZU_invoke(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                             char const* method, char const* parameters, unsigned int timeoutMsec,
                             VIVIZU_tResponse** response)
{
    if (response == nullptr) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    // From here on *response is null or a whole record whose errCode is the result.
    *response = nullptr;
    // Comes after *response was cleared, so a caller that gets VIVIZU_ERR_BAD_ARGS can still pass
    // *response to VIVIZU_freeResponse.
    if (!invokeArgsValid(busName, objectPath, method, parameters)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    // This command reports through the response record and ignores the status address.
    // callBlocking therefore returns its initial VIVIZU_ERR_INTERNAL even when the call ran, and
    // status is meaningful only if the command was not queued.
    VIVIZU_tStatus const status = callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus*) {
        return new InvokeCmd(asConnection(connection), busName, objectPath, method, parameters, timeoutMsec, semaphore,
                             response);
    });
    // No record was made, for instance when the call came from the dispatcher thread: status is
    // then VIVIZU_ERR_DEADLOCK and is the only result.
    if (*response == nullptr) {
        return status;
    }
    // Status alone cannot tell a failed submission from a finished call, so the record decides:
    // error code 0 together with a null error name is taken as not yet filled. A command that
    // completes must therefore leave one of the two set, or its result is overwritten here.
    if (VIVIZU_IS_ERROR(status) && (*response)->errCode == 0 && (*response)->errName == nullptr) {
        // The command never ran: the record tells the submission failure.
        InvokeCmd::fillResponse(*response, status, statusName(status), nullptr, nullptr);
    }
    return (*response)->errCode;
}

VIVIZU_tStatus VIVIZU_asyncInvoke(VIVIZU_tConnection connection, char const* busName, char const* objectPath,
                                  char const* method, char const* parameters, int noReplyExpected,
                                  unsigned int timeoutMsec, VIVIZU_tResultCallback callback, VIVIZU_tHandle* handle,
                                  void* context)
{
    // Zero is the value submit treats as "no command", so after a refusal the caller does not hold
    // a stale handle that could cancel something else.
    if (handle != nullptr) {
        *handle = 0;
    }
    if (!invokeArgsValid(busName, objectPath, method, parameters)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync(
        [&]() {
            return new InvokeCmd(asConnection(connection), busName, objectPath, method, parameters, noReplyExpected,
                                 timeoutMsec, callback, context);
        },
        handle);
}

// The handle is one that VIVIZU_asyncInvoke stored; no other function here gives handles out. The
// returned status is that of the cancel command, not of the call being cancelled.
VIVIZU_tStatus VIVIZU_cancel(VIVIZU_tHandle handle)
{
    return callBlocking(
        [&](Semaphore* semaphore, VIVIZU_tStatus* status) { return new CancelCmd(handle, semaphore, status); });
}

VIVIZU_tStatus VIVIZU_asyncCancel(VIVIZU_tHandle handle)
{
    // As with the asynchronous close, null semaphore and status mean that the outcome of the
    // cancel is not reported.
    return callAsync([&]() { return new CancelCmd(handle, nullptr, nullptr); });
}

// ---- Signals and names ----

VIVIZU_tStatus VIVIZU_emit(VIVIZU_tRegistration registration, char const* signalName, char const* data)
{
    // The registration is required, while signal name and data may be null as far as this check
    // goes.
    if (registration == nullptr || !isText(signalName) || !isText(data)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new EmitCmd(asRegistration(registration), signalName, data, semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncEmit(VIVIZU_tRegistration registration, char const* signalName, char const* data,
                                VIVIZU_tStatusCallback callback, void* context)
{
    if (registration == nullptr || !isText(signalName) || !isText(data)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync([&]() { return new EmitCmd(asRegistration(registration), signalName, data, callback, context); });
}

VIVIZU_tStatus VIVIZU_subscribe(VIVIZU_tConnection connection, char const* objectPath, char const* signalName,
                                VIVIZU_tSignalHandler handler, void* context, VIVIZU_tSubscription* subscription)
{
    // Path and signal name are meant for a match rule, so they must pass the stricter isRuleValue
    // and not just isText.
    if (subscription == nullptr || !isRuleValue(objectPath) || !isRuleValue(signalName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new SubscribeCmd(asConnection(connection), objectPath, signalName, handler, context, semaphore, status,
                                subscription);
    });
}

VIVIZU_tStatus VIVIZU_asyncSubscribe(VIVIZU_tConnection connection, char const* objectPath, char const* signalName,
                                     VIVIZU_tSignalHandler handler, VIVIZU_tSubscriptionCallback callback,
                                     void* context)
{
    // The null test stands first, so isRuleValue is not asked about a null path. The signal name
    // has no such test.
    if (objectPath == nullptr || !isRuleValue(objectPath) || !isRuleValue(signalName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync([&]() {
        return new SubscribeCmd(asConnection(connection), objectPath, signalName, handler, callback, context);
    });
}

VIVIZU_tStatus VIVIZU_unsubscribe(VIVIZU_tSubscription subscription)
{
    if (subscription == nullptr) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new UnsubscribeCmd(asSubscription(subscription), semaphore, status);
    });
}

VIVIZU_tStatus VIVIZU_asyncUnsubscribe(VIVIZU_tSubscription subscription, VIVIZU_tStatusCallback callback,
                                       void* context)
{
    return callAsync([&]() { return new UnsubscribeCmd(asSubscription(subscription), callback, context); });
}

VIVIZU_tStatus VIVIZU_subscribeOwnerChanged(VIVIZU_tConnection connection, char const* busName,
                                            VIVIZU_tNameOwnerChangedHandler handler, void* context,
                                            VIVIZU_tSubscription* subscription)
{
    // A null handler is refused here at once, before a command is built.
    if (subscription == nullptr || handler == nullptr || !isRuleValue(busName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new SubscribeOwnerChangedCmd(asConnection(connection), busName, handler, context, semaphore, status,
                                            subscription);
    });
}

VIVIZU_tStatus VIVIZU_asyncSubscribeOwnerChanged(VIVIZU_tConnection connection, char const* busName,
                                                 VIVIZU_tNameOwnerChangedHandler handler,
                                                 VIVIZU_tSubscriptionCallback callback, void* context)
{
    if (!isRuleValue(busName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callAsync(
        [&]() { return new SubscribeOwnerChangedCmd(asConnection(connection), busName, handler, callback, context); });
}

VIVIZU_tStatus VIVIZU_nameHasOwner(VIVIZU_tConnection connection, char const* busName, int* hasOwner)
{
    // On refusal *hasOwner is left untouched, so the caller must look at the status before reading
    // it.
    if (hasOwner == nullptr || !isText(busName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    return callBlocking([&](Semaphore* semaphore, VIVIZU_tStatus* status) {
        return new NameHasOwnerCmd(asConnection(connection), busName, semaphore, status, hasOwner);
    });
}

VIVIZU_tStatus VIVIZU_asyncNameHasOwner(VIVIZU_tConnection connection, char const* busName,
                                        VIVIZU_tNameHasOwnerCallback callback, void* context)
{
    if (!isText(busName)) {
        return VIVIZU_ERR_BAD_ARGS;
    }
    // The answer goes to the callback, which receives the bus name along with it, so one callback
    // can serve queries for several names.
    return callAsync([&]() { return new NameHasOwnerCmd(asConnection(connection), busName, callback, context); });
}
