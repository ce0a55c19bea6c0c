/*
 * Follows the knob signal on demand and passes tuning turns, limited in size, to the stepper.
 * enable() and disable() record a wish in mWanted and start an asynchronous operation only when
 * none is in flight; each completion then compares the wish with the result and, if they differ,
 * starts the opposite operation. mStateLock guards this state, while msGate decides whether a
 * callback may still reach the listener; callbacks enter the gate first and take the lock second.
 * init() has to come before enable(), and close() ends everything for good.
 */
#include "app/listeners/CICSKnobListener.h"

#include "app/json/RequestParameters.h"
#include "framework/trace/CVQTraceScopeDef.h"
#include "vivizu/classes/CJSONIStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

DABICSListener* DABICSListener::mpSMe = nullptr;
ListenerGate DABICSListener::msGate;
// Atomic because isSubscribed() reads it without mStateLock, and because a late unsubscription can
// clear it when no listener, and so no lock, exists any more.
std::atomic<VIVIZU_tSubscription> DABICSListener::mKnobHandle{nullptr};

namespace {

CVQTraceScopeDef gsScope_constructor("radiomux_DABICSListener", "constructor");
CVQTraceScopeDef gsScope_init("radiomux_DABICSListener", "init");
CVQTraceScopeDef gsScope_enable("radiomux_DABICSListener", "enable");
CVQTraceScopeDef gsScope_disable("radiomux_DABICSListener", "disable");
CVQTraceScopeDef gsScope_subscribed("radiomux_DABICSListener", "sKnobSubscribedCallback");
CVQTraceScopeDef gsScope_onICSEvent("radiomux_DABICSListener", "onICSEvent");
// Used for the completion of an unsubscription; that of a subscription is traced with
// gsScope_subscribed.
CVQTraceScopeDef gsScope_onICSSub("radiomux_DABICSListener", "onICSSub");

// One integer member: a number that fits an int (decimal, or "0x" hexadecimal), or null as
// 0. Anything else, a number too large for an int included, fails the stream.
void readInt(CJSONIStream& s, int& value)
{
    JSONToken token;
    if (!s.read(token)) {
        return;
    }
    if (token.type == JSONToken::NULL_VALUE) {
        value = 0;
        return;
    }
    // Holds 23 characters and the terminator. The longest plain int, "-2147483648", needs 11, so
    // only numbers padded with many zeros are refused for length.
    char text[24];
    size_t const length = static_cast<size_t>(token.end - token.begin);
    if (token.type != JSONToken::NUMBER || length == 0 || length >= sizeof(text)) {
        s.mErrorPos = token.begin;
        return;
    }
    // The token is a stretch of the message without a terminator of its own, which strtoll needs.
    std::memcpy(text, token.begin, length);
    text[length] = '\0';
    // The sign is skipped only to find the base: "-0x10" is read in base 16 as -16. Choosing the
    // base here instead of passing 0 keeps "010" decimal ten, not octal eight.
    char const* digits = text[0] == '-' ? text + 1 : text;
    int const base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
    // strtoll sets errno on overflow but never resets it, so an old error would look like a
    // failure of this number.
    errno = 0;
    char* end = nullptr;
    long long const number = std::strtoll(text, &end, base);
    // The end test refuses text that is only partly an integer: "1.5" stops at the point. The
    // range test catches numbers that fit a long long but not an int, such as 3000000000.
    if (errno != 0 || end != text + length || number < INT_MIN || number > INT_MAX) {
        s.mErrorPos = token.begin;
        return;
    }
    value = static_cast<int>(number);
}

// A knob signal's member of another name, warned on the signal's scope.
void warnUnknown(void const* scope, std::string_view key)
{
    CVQTraceScope const& on = *static_cast<CVQTraceScope const*>(scope);
    // The key is not terminated, so its length is passed along with the pointer.
    on.sendFormattedWarning("DABICSListener::onICSEvent: Unknown Parameter - %.*s", static_cast<int>(key.size()),
                            key.data());
}

} // namespace

DABICSListener::DABICSListener(IKnobStepper& stepper) : mStepper(stepper)
{
    msGate.publish(mpSMe, this);
    CVQTraceScope scope(gsScope_constructor);
    scope.sendFormattedMessage("DABICSListener::constructor");
}

DABICSListener::~DABICSListener()
{
    close();
}

void DABICSListener::close()
{
    // Decides whether close() may wait: completions are delivered on the dispatcher thread, so
    // waiting there would block the very callback being waited for.
    bool const onDispatcher = VIVIZU_isDispatcherThread() != 0;
    VIVIZU_tSubscription handle = nullptr;
    VIVIZU_tConnection connection = nullptr;
    {
        // An operation on its way ends first (its completion needs this object), and none
        // starts after it. On the dispatcher thread its completion comes later and finds
        // no listener: a subscription is dropped there, an unsubscription needs nothing.
        std::unique_lock<std::mutex> lock(mStateLock);
        // Set before the wait, which releases the lock, so that a completion running meanwhile
        // starts no further operation.
        mClosing = true;
        mInitialised = false;
        if (!onDispatcher) {
            mIdle.wait(lock, [this] { return !mPending; });
        }
        // Still pending is possible only on the dispatcher thread; the handle is then left alone,
        // as it may already be in the middle of an unsubscription. The exchange leaves null
        // behind, so a second close() finds nothing to end.
        if (!mPending) {
            handle = mKnobHandle.exchange(nullptr);
        }
        connection = mConnection;
        mConnection = nullptr;
    }
    // Called without mStateLock: a callback already past the gate may be waiting for that lock,
    // and withdrawing waits for the callback, so holding it here would deadlock.
    msGate.withdraw(mpSMe, this, !onDispatcher);
    if (handle != nullptr) {
        if (onDispatcher) {
            (void)VIVIZU_asyncUnsubscribe(handle, nullptr, nullptr);
        } else {
            (void)VIVIZU_unsubscribe(handle);
        }
    }
    // Closed last, after the subscription that was made on it.
    if (connection != nullptr) {
        if (onDispatcher) {
            (void)VIVIZU_asyncCloseConnection(connection);
        } else {
            (void)VIVIZU_closeConnection(connection);
        }
    }
}

void DABICSListener::init()
{
    CVQTraceScope scope(gsScope_init);
    VIVIZU_tStatus status = VIVIZU_initialize();
    if (VIVIZU_IS_ERROR(status)) {
        scope.sendFormattedError("Failed to initialize: 0x%x", status);
    }
    VIVIZU_tConnection connection = nullptr;
    status = VIVIZU_getConnection(VIVIZU_CONNECTION_SESSION, 0, &connection);
    if (VIVIZU_IS_ERROR(status)) {
        // Whatever a failed call left in the variable is discarded, so it is never closed as if it
        // were a connection.
        connection = nullptr;
        scope.sendFormattedError("Failed to get connection: 0x%x", status);
    }
    {
        // The blocking calls above run without the lock. Testing mClosing and storing the
        // connection under one lock means that either close() finds the connection or this method
        // sees mClosing, so exactly one of them closes it.
        std::lock_guard<std::mutex> lock(mStateLock);
        if (!mClosing) {
            mConnection = connection;
            mInitialised = true;
            return;
        }
    }
    // Closed before it was initialised: nothing may follow the knob any more.
    if (connection != nullptr) {
        (void)VIVIZU_closeConnection(connection);
    }
}

void DABICSListener::enable()
{
    CVQTraceScope scope(gsScope_enable);
    scope.sendFormattedMessage("DABICSListener::enable");
    std::lock_guard<std::mutex> lock(mStateLock);
    bool const subscribed = mKnobHandle.load() != nullptr;
    if (!mInitialised || (subscribed && !mPending) || (mPending && mWanted)) {
        // Not ready, already on, or on its way: never a second subscription.
        scope.sendFormattedWarning("Can not perform action until component is initialized");
        // An enable() before init() is not remembered: the wish stays false and has to be made
        // again. If already subscribed the wish becomes true, which also restores it after an
        // unsubscription that failed.
        mWanted = mInitialised;
        return;
    }
    mWanted = true;
    // With an unsubscription on its way, its completion subscribes again.
    if (!mPending) {
        subscribeLocked();
    }
}

void DABICSListener::disable()
{
    CVQTraceScope scope(gsScope_disable);
    scope.sendFormattedMessage("DABICSListener::disable");
    std::lock_guard<std::mutex> lock(mStateLock);
    bool const subscribed = mKnobHandle.load() != nullptr;
    if (!mInitialised || (!subscribed && !mPending) || (mPending && !mWanted)) {
        // Not ready, already off, or off on its way.
        scope.sendFormattedWarning("Can not perform action until component is initialized");
        mWanted = false;
        return;
    }
    // For example, enable() directly followed by disable() finds mPending and mWanted both true:
    // only the wish changes here, and the subscription is ended once it is confirmed.
    mWanted = false;
    // With a subscription on its way, its completion unsubscribes at once.
    if (!mPending) {
        unsubscribeLocked();
    }
}

void DABICSListener::subscribeLocked()
{
    VIVIZU_tStatus const status =
        VIVIZU_asyncSubscribe(mConnection, ICS_OBJECT_PATH, KNOB, &onICSEvent, &onICSSubscription, this);
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope scope(gsScope_enable);
        scope.sendFormattedError("Failed to sub for ICS knob updates: 0x%x", status);
        // No completion follows a failed start, so mPending stays false and a later enable() can
        // try again.
        mWanted = false;
        return;
    }
    // Set while mStateLock is still held, so a completion on another thread cannot clear it before
    // it is set.
    mPending = true;
}

void DABICSListener::unsubscribeLocked()
{
    // The handle stays stored until the service confirms, so isSubscribed() remains true
    // meanwhile, and also if this call fails; disable() can then be tried again.
    VIVIZU_tStatus const status = VIVIZU_asyncUnsubscribe(mKnobHandle.load(), &onICSUnSubscription, this);
    if (VIVIZU_IS_ERROR(status)) {
        CVQTraceScope scope(gsScope_disable);
        scope.sendFormattedError("Failed to unsub for ICS knob updates: 0x%x", status);
        return;
    }
    mPending = true;
}

void DABICSListener::onICSSubscription(VIVIZU_tCallbackStatus const* status, VIVIZU_tSubscription subscription,
                                       void* /*context*/)
{
    CVQTraceScope scope(gsScope_subscribed);
    bool const ok = status != nullptr && !VIVIZU_IS_ERROR(status->errCode);
    ListenerGate::Pass<DABICSListener> const me(msGate, mpSMe);
    DABICSListener* const self = me.get();
    if (self == nullptr) {
        // The listener went while the subscription was on its way.
        ListenerSubscription::dropUnclaimed(status, subscription);
        return;
    }
    // Declared after the pass, so it is released before it. A close() on another thread waits for
    // the pass, which keeps the mutex alive until it is unlocked.
    std::lock_guard<std::mutex> lock(self->mStateLock);
    self->mPending = false;
    // The waiting close() can go on only when this method releases the lock, so it sees the handle
    // stored below and ends that subscription itself. This is why nothing is started here while
    // mClosing is set.
    self->mIdle.notify_all();
    if (!ok) {
        scope.sendFormattedError("onICSSubscription failed!");
        self->mWanted = false;
        return;
    }
    mKnobHandle.store(subscription);
    if (!self->mWanted && !self->mClosing) {
        // Disabled while the subscription was on its way.
        self->unsubscribeLocked();
    }
}

void DABICSListener::onICSUnSubscription(VIVIZU_tCallbackStatus const* status, void* /*context*/)
{
    CVQTraceScope scope(gsScope_onICSSub);
    ListenerGate::Pass<DABICSListener> const me(msGate, mpSMe);
    DABICSListener* const self = me.get();
    if (self == nullptr) {
        // Closed on the dispatcher thread while the unsubscription was on its way.
        if (status != nullptr && !VIVIZU_IS_ERROR(status->errCode)) {
            mKnobHandle.store(nullptr);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(self->mStateLock);
    self->mPending = false;
    self->mIdle.notify_all();
    // After a failure the knob is still followed, so the handle is kept.
    if (status == nullptr || VIVIZU_IS_ERROR(status->errCode)) {
        scope.sendFormattedError("onICSUnSubscription failed!");
        return;
    }
    // Cleared before subscribing again, so the old handle does not pass for the new subscription
    // while that one is on its way.
    mKnobHandle.store(nullptr);
    if (self->mWanted && !self->mClosing) {
        // Enabled again while the unsubscription was on its way.
        self->subscribeLocked();
    }
}

void DABICSListener::onICSEvent(char const* signal, char const* data, void* /*context*/)
{
    ListenerGate::Pass<DABICSListener> const me(msGate, mpSMe);
    if (me.get() != nullptr) {
        me.get()->onICSEventHndlr(signal, data);
    }
}

void DABICSListener::onICSEventHndlr(char const* signal, char const* data)
{
    CVQTraceScope scope(gsScope_onICSEvent);
    if (signal == nullptr || data == nullptr || std::strcmp(signal, KNOB) != 0) {
        return;
    }
    // Zero means no action for both: a message without "knob" does not match the tuning knob, and
    // one without "value" moves nothing.
    int knob = 0;
    int value = 0;
    RequestParameters::Member const members[] = {RequestParameters::member("knob", knob, readInt),
                                                 RequestParameters::member("value", value, readInt)};
    // An unknown member rejects the whole signal, even if knob and value were read before it, so
    // no step is taken from a message understood only in part.
    if (!RequestParameters::read(data, members, RequestParameters::UnknownKey::Fails, {&warnUnknown, &scope}).whole()) {
        scope.sendFormattedError("DABICSListener::onICSEvent: stream error!!");
        return;
    }
    if (knob != kTuningKnob) {
        return;
    }
    scope.sendFormattedMessage("Object parsed. Knob: %d numClicks: %d", knob, value);
    if (value == 0) {
        return;
    }
    // Limits the step but keeps its direction: 35 becomes 20, -35 becomes -20, and 7 stays 7.
    int const clicks = value > kMaxClicks ? kMaxClicks : (value < -kMaxClicks ? -kMaxClicks : value);
    // Runs without mStateLock but inside the caller's pass, so a close() on another thread waits
    // until the step returns.
    mStepper.stepStations(clicks);
}
