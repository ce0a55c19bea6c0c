/*
 * Offers a D-Bus service of two methods that switch knob tuning on and off in DABApp. The
 * constructor publishes the instance in mpSMe and then registers the service; the destructor
 * unregisters first and clears the pointer last. A request enters through the static onRequest,
 * finds the instance by that pointer, passes through the base's onRequestCallback and is
 * dispatched by method name. The outcome goes back as a code with a text, and the request is
 * released at the end whatever happened.
 */
#include "app/bridges/DABAppDBusParser.h"

#include "app/bridges/DABApp.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONOStream.h"

// The way from the library's callback to the object, since the service is registered without user
// data. Atomic because it is written by the building thread and read by the dispatcher thread.
std::atomic<DABAppDBusParser*> DABAppDBusParser::mpSMe{nullptr};

namespace {

CVQTraceScopeDef gsScope_constructor("radiomux_DABAppDBusParser", "constructor");
CVQTraceScopeDef gsScope_deconstructor("radiomux_DABAppDBusParser", "deconstructor");
CVQTraceScopeDef gsScope_onRequest("radiomux_DABAppDBusParser", "onRequest");
CVQTraceScopeDef gsScope_initConnection("radiomux_DABAppDBusParser", "initConnection");
CVQTraceScopeDef gsScope_disConnection("radiomux_DABAppDBusParser", "disConnection");
CVQTraceScopeDef gsScope_returnReply("radiomux_DABAppDBusParser", "returnReply");

constexpr unsigned int kCodeSuccess = 0;
constexpr unsigned int kCodeInvalidMethod = 8;

} // namespace

// The names are those callers send. A name without a row here makes dispatch() return false and is
// answered with code 8.
const TVIVIZUMethod<DABAppDBusParser> DABAppDBusParser::sMethodRows[] = {
    {"requestEnableICSTuning", &DABAppDBusParser::onEnableICSTuning},
    {"requestDisableICSTuning", &DABAppDBusParser::onDisableICSTuning},
};
const TVIVIZUMethodTable<DABAppDBusParser> DABAppDBusParser::sMethods(sMethodRows);

DABAppDBusParser::DABAppDBusParser(DABApp& app)
    : CVIVIZUService(SOwnNames{DAB_APP_SERVICE_NAME, DAB_APP_SERVICE_PATH}), mApp(app)
{
    CVQTraceScope scope(gsScope_constructor);
    // Must come before the registration: a request can arrive at once, and with a null pointer it
    // would be dropped unanswered.
    mpSMe.store(this);
    (void)initConnection();
}

DABAppDBusParser::~DABAppDBusParser()
{
    CVQTraceScope scope(gsScope_deconstructor);
    // Null if any step of initConnection() failed; then there is no service to take back.
    if (mRegistration != nullptr) {
        // Blocking: once it returns no request runs or comes.
        CVQTraceScope disconnection(gsScope_disConnection);
        (void)VIVIZU_unregisterService(mRegistration);
        mRegistration = nullptr;
    }
    // Clears the pointer only if it still names this object, so a later instance stays reachable.
    // The local copy is needed because a failed exchange writes the value it found into it.
    DABAppDBusParser* self = this;
    (void)mpSMe.compare_exchange_strong(self, nullptr);
}

bool DABAppDBusParser::initConnection()
{
    CVQTraceScope scope(gsScope_initConnection);
    scope.sendFormattedMessage("DABAppDBusParser connection +");
    // Each step needs the one before it, and the first failure is traced and ends the set-up. The
    // object then lives on without a service.
    VIVIZU_tStatus status = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(status)) {
        scope.sendFormattedError("Failed to initialize: 0x%x", status);
        return false;
    }
    status = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &mConnection);
    if (VIVIZU_IS_ERROR(status)) {
        mConnection = nullptr;
        scope.sendFormattedError("Failed to get connection: 0x%x", status);
        return false;
    }
    // Of the two onRequest overloads the callback type selects the static one with five
    // parameters.
    status = VIVIZU_registerService(mConnection, DAB_APP_SERVICE_NAME, DAB_APP_SERVICE_PATH, 0, &onRequest, nullptr,
                                    &mRegistration);
    if (VIVIZU_IS_ERROR(status)) {
        // Kept null after a failure because the destructor decides by this member whether to
        // unregister.
        mRegistration = nullptr;
        scope.sendFormattedError("Failed to register service: 0x%x", status);
        return false;
    }
    return true;
}

void DABAppDBusParser::onRequest(void* context, char const* method, char const* parameters, int noReplyExpected,
                                 void* /*userData*/)
{
    DABAppDBusParser* const self = mpSMe.load();
    if (self == nullptr) {
        // Registered only while an instance lives; nothing is left to answer with.
        if (context != nullptr) {
            // The context came with the request and is freed here, as no object is left to do it.
            VIVIZU_freeReqContext(context);
        }
        return;
    }
    onRequestCallback(context, method, parameters, noReplyExpected, self);
}

void DABAppDBusParser::onRequest(void* context, char const* method, char const* parameters, int noReplyExpected)
{
    CVQTraceScope scope(gsScope_onRequest);
    scope.sendFormattedMessage("DABAppDBusParser::onRequest -> method =%s, params = %s",
                               method != nullptr ? method : "(null)", parameters != nullptr ? parameters : "(null)");
    // Both members describe the request in hand and are set before any reply is made. The flag is
    // turned round: noReplyExpected 0 gives true, any other value false.
    mReqContext = context;
    mReplyExpected = noReplyExpected == 0;
    if (method == nullptr) {
        // Answered all the same: a request left open would hold its caller and its context.
        scope.sendFormattedWarning("DABAppDBusParser::onRequest -> invalid method call");
        (void)returnCmdReply(kCodeInvalidMethod, "invalid method");
    } else if (!sMethods.dispatch(*this, method, parameters)) {
        scope.sendFormattedWarning("unhandled message: %s", method);
        (void)returnCmdReply(kCodeInvalidMethod, "invalid method");
    }
    // Runs on every path, answered or not, so no context is carried over into the next request.
    releaseRequest();
}

void DABAppDBusParser::onEnableICSTuning(char const* /*parameters*/)
{
    // The parameters are ignored. The listener is switched before the answer goes out, so a caller
    // that reads "success" finds the change already asked for.
    answerDone(mApp.processEnableICSTuning());
}

void DABAppDBusParser::onDisableICSTuning(char const* /*parameters*/)
{
    answerDone(mApp.requestDisableICSTuning());
}

void DABAppDBusParser::answerDone(bool done)
{
    // Both DABApp methods return true, so each of the two requests gets code 0 with "success".
    if (done) {
        (void)returnCmdReply(kCodeSuccess, "success");
    }
}

void DABAppDBusParser::onReplied(VIVIZU_tStatus status, char const* text)
{
    CVQTraceScope scope(gsScope_returnReply);
    // Only a failed send leaves a trace, together with the text that did not reach the caller.
    if (VIVIZU_IS_ERROR(status)) {
        scope.sendFormattedError("DABAppDBusParser::returnReply:  VIVIZU_asyncReturnResult failed (0x%08X)", status);
        scope.sendFormattedError("DABAppDBusParser::returnReply:  to return: %s", text);
    }
}
