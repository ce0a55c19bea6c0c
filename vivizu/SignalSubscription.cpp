#include "vivizu/SignalSubscription.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "vivizu/Connection.h"
#include "vivizu/Dispatcher.h"
#include "vivizu/NSysDep.h"

namespace vivizu {

namespace {

constexpr char const* kBusInterface = "org.freedesktop.DBus";
constexpr char const* kBusPath = "/org/freedesktop/DBus";
constexpr char const* kNameOwnerChanged = "NameOwnerChanged";
// Signals kept while a service's owner is first asked for: the owner's own first few at most.
constexpr std::size_t kEarlyLimit = 64;
// The bound of a question for an owner, well below libdbus's 25 s: a bus that has not
// answered by then is asked again.
constexpr int kOwnerQuestionMsec = 3000;
// The pause after a question that failed or a rule that was refused: the bus is asked no
// more often than this.
constexpr int kRelearnPauseMsec = 1000;

bool tookTooLong(uint64_t before, uint64_t limitMsec)
{
    return NSysDep::VIVIZU_getSystemTime() - before > limitMsec;
}

char const* orEmpty(char const* text)
{
    return text != nullptr ? text : "";
}

// The rule for the bus daemon's NameOwnerChanged of one name, or of every name when
// busName is empty. Only the bus daemon speaks for the bus: a client could send this
// signal on the same path and interface to fake a peer's coming or going.
std::string ownerChangeRule(std::string const& busName)
{
    std::string rule = std::string("type='signal',sender='") + kBusInterface + "',interface='" + kBusInterface +
                       "',member='" + kNameOwnerChanged + "',path='" + kBusPath + "'";
    if (!busName.empty()) {
        rule += ",arg0='" + busName + "'";
    }
    return rule;
}

struct OwnerChange {
    char const* name = nullptr;
    char const* oldOwner = nullptr;
    char const* newOwner = nullptr;
};

// Reads a NameOwnerChanged that the bus daemon itself sent; false for any other
// message, one a client made up among them.
bool readOwnerChange(DBusMessage* message, OwnerChange& change)
{
    return dbus_message_is_signal(message, kBusInterface, kNameOwnerChanged) &&
           dbus_message_has_path(message, kBusPath) && dbus_message_has_sender(message, kBusInterface) &&
           dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &change.name, DBUS_TYPE_STRING, &change.oldOwner,
                                 DBUS_TYPE_STRING, &change.newOwner, DBUS_TYPE_INVALID);
}

// A call to the bus daemon with one string argument, its answer told to notify.
DBusPendingCall* callBus(DBusConnection* bus, char const* member, std::string const& argument, int timeoutMsec,
                         DBusPendingCallNotifyFunction notify, void* subscription)
{
    DBusMessagePtr call(dbus_message_new_method_call(kBusInterface, kBusPath, kBusInterface, member));
    char const* text = argument.c_str();
    DBusPendingCall* pending = nullptr;
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) ||
        !dbus_connection_send_with_reply(bus, call.get(), &pending, timeoutMsec) || pending == nullptr) {
        return nullptr;
    }
    if (!dbus_pending_call_set_notify(pending, notify, subscription, nullptr)) {
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        return nullptr;
    }
    return pending;
}

// A rule for the owner's changes still on its way when its subscription goes: taken away
// again once the bus has put it in place. The pending call holds the connection meanwhile.
struct StrayRule {
    DBusConnection* bus;
    std::string rule;
};

void removeStrayRule(DBusPendingCall* pending, void* data)
{
    auto* const stray = static_cast<StrayRule*>(data);
    DBusMessagePtr reply(dbus_pending_call_steal_reply(pending));
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        dbus_bus_remove_match(stray->bus, stray->rule.c_str(), nullptr);
    }
}

void freeStrayRule(void* data)
{
    delete static_cast<StrayRule*>(data);
}

} // namespace

// Brings the rule and the question out again on the dispatcher's clock.
class VivIzuSubscription::Relearn : public Timeout {
public:
    Relearn(VivIzuSubscription& subscription, Dispatcher& dispatcher)
        : Timeout(kRelearnPauseMsec, false, false), mSubscription(subscription), mDispatcher(dispatcher)
    {
        mDispatcher.addTimeout(this);
    }
    ~Relearn() override { mDispatcher.removeTimeout(this); }
    Relearn(Relearn const&) = delete;
    Relearn& operator=(Relearn const&) = delete;

    // A pause already under way is not made longer.
    void arm()
    {
        if (!isEnabled()) {
            enabled(true);
        }
    }
    bool handle() override
    {
        enabled(false);
        mSubscription.relearn();
        return true;
    }

private:
    VivIzuSubscription& mSubscription;
    Dispatcher& mDispatcher;
};

bool isPlainRuleValue(char const* value)
{
    return value == nullptr || std::strpbrk(value, "'\\") == nullptr;
}

VivIzuSubscription::VivIzuSubscription(Connection* connection, std::string objectPath, std::string signalName,
                                       VIVIZU_tSignalHandler handler, void* userData)
    : SignalSubscription(connection),
      mObjectPath(std::move(objectPath)),
      mSignalName(std::move(signalName)),
      mHandler(handler),
      mUserData(userData),
      mService(serviceOfPath(mObjectPath))
{
    mRule = "type='signal',";
    if (!mService.empty()) {
        // The bus daemon matches a well-known sender against the name's owner at the time.
        mRule += "sender='" + mService + "',";
        mOwnerRule = ownerChangeRule(mService);
    }
    mRule += std::string("interface='") + VIVIZU_INTERFACE_NAME + "',member='" + VIVIZU_INTERFACE_SIGNAL_NAME +
             "',path='" + mObjectPath + "',arg0='" + mSignalName + "'";
}

VivIzuSubscription::~VivIzuSubscription()
{
    mRelearn.reset();
    stopAsking();
    if (mRuleCall) {
        dbus_pending_call_cancel(mRuleCall.get());
    }
}

std::string VivIzuSubscription::serviceOfPath(std::string const& objectPath)
{
    if (objectPath.size() < 2 || objectPath[0] != '/') {
        return std::string();
    }
    std::string name = objectPath.substr(1);
    for (char& c : name) {
        if (c == '/') {
            c = '.';
        }
    }
    // Only a path that is exactly what its bus name gives names a service.
    if (!dbus_validate_bus_name(name.c_str(), nullptr) || NUtil::busNameToObjPath(name.c_str()) != objectPath) {
        return std::string();
    }
    return name;
}

void VivIzuSubscription::joined()
{
    if (mService.empty()) {
        return;
    }
    mRelearn.reset(new Relearn(*this, *connection()->dispatcher()));
    // The rule for the owner's changes goes out before the question for the present
    // owner: the bus daemon handles both in that order, so no change falls between them.
    sendOwnerRule();
    askOwner();
}

void VivIzuSubscription::leaving()
{
    mRelearn.reset();
    stopAsking();
    mEarly.clear();
    mEarlyBytes = 0;
    if (mOwnerRuleState == RuleState::Added) {
        dbus_bus_remove_match(connection()->dbus(), mOwnerRule.c_str(), nullptr);
    } else if (mOwnerRuleState == RuleState::Asked) {
        auto* const stray = new (std::nothrow) StrayRule{connection()->dbus(), mOwnerRule};
        if (stray == nullptr ||
            !dbus_pending_call_set_notify(mRuleCall.get(), &removeStrayRule, stray, &freeStrayRule)) {
            delete stray;
            dbus_pending_call_cancel(mRuleCall.get());
        }
        // libdbus holds the call until it is answered.
        mRuleCall.reset();
    }
    mOwnerRuleState = RuleState::Missing;
}

void VivIzuSubscription::stopAsking()
{
    if (mQuestion) {
        dbus_pending_call_cancel(mQuestion.get());
        mQuestion.reset();
    }
}

void VivIzuSubscription::sendOwnerRule()
{
    // No bound of its own: the bus answers a connection's calls in order, so the question
    // sent behind the rule, which has one, tells when the bus does not answer. A rule sent
    // again while the first may still be put in place would stay behind as a second copy.
    mRuleCall.reset(callBus(connection()->dbus(), "AddMatch", mOwnerRule, DBUS_TIMEOUT_INFINITE,
                            &VivIzuSubscription::onRuleAnswer, this));
    mOwnerRuleState = mRuleCall ? RuleState::Asked : RuleState::Missing;
    if (!mRuleCall) {
        relearnLater();
    }
}

void VivIzuSubscription::askOwner()
{
    mQuestion.reset(callBus(connection()->dbus(), "GetNameOwner", mService, kOwnerQuestionMsec,
                            &VivIzuSubscription::onOwnerAnswer, this));
    mChangesWhenAsked = mChangesSeen;
    if (!mQuestion) {
        relearnLater();
    }
}

void VivIzuSubscription::relearnLater()
{
    // On a lost bus nothing is asked: the connection's end ends the subscription.
    if (mRelearn && connection()->isConnected()) {
        mRelearn->arm();
    }
}

void VivIzuSubscription::relearn()
{
    if (mOwnerRuleState == RuleState::Missing) {
        sendOwnerRule();
    }
    // Asked also once a refused rule is in place: changes may have gone by meanwhile.
    if (!mQuestion) {
        askOwner();
    }
}

void VivIzuSubscription::onRuleAnswer(DBusPendingCall* pending, void* subscription)
{
    auto* const self = static_cast<VivIzuSubscription*>(subscription);
    DBusMessagePtr reply(dbus_pending_call_steal_reply(pending));
    self->mRuleCall.reset();
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        self->mOwnerRuleState = RuleState::Added;
        return;
    }
    // Refused (the connection's rules at the bus's limit, for example): no change would be heard.
    self->mOwnerRuleState = RuleState::Missing;
    self->relearnLater();
}

void VivIzuSubscription::onOwnerAnswer(DBusPendingCall* pending, void* subscription)
{
    auto* const self = static_cast<VivIzuSubscription*>(subscription);
    DBusMessagePtr reply(dbus_pending_call_steal_reply(pending));
    // libdbus holds the call while it tells us.
    self->mQuestion.reset();
    // An owner that a change named since the question went out is newer than any answer.
    bool const changedSince = self->mChangesSeen != self->mChangesWhenAsked;
    char const* name = nullptr;
    if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name != nullptr) {
        if (!changedSince) {
            // The answer is at least as new as any change that came before it.
            self->ownerKnown(name, name);
        }
        return;
    }
    if (reply && dbus_message_is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        // Nobody to listen to until the name is taken.
        if (!changedSince) {
            self->ownerKnown(std::string(), std::string());
        }
        return;
    }
    // No answer: libdbus gave up waiting, or the bus refused the question. What was known
    // stays, and unless a change has told the owner since, the question goes out again.
    if (!changedSince) {
        self->relearnLater();
    }
}

// earlierOwner: who owned the service when the signals kept so far were sent.
void VivIzuSubscription::ownerKnown(std::string const& owner, std::string const& earlierOwner)
{
    mOwner = owner;
    if (mOwnerIsKnown) {
        return;
    }
    mOwnerIsKnown = true;
    std::deque<EarlySignal> early;
    early.swap(mEarly);
    mEarlyBytes = 0;
    if (mEarlyDropped != 0) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING, "Dropped %lu early D-Bus signal(s) (%s) of %s [PID=%u]",
                             mEarlyDropped, mSignalName.c_str(), mService.c_str(), NSysDep::VIVIZU_getProcId());
        mEarlyDropped = 0;
    }
    for (EarlySignal const& signal : early) {
        if (!earlierOwner.empty() && earlierOwner == signal.sender) {
            deliver(signal.data.c_str());
        }
    }
}

void VivIzuSubscription::hold(DBusMessage* message, char const* data)
{
    // A text is looked at only as far as the bound: one past it is not kept at all.
    std::size_t const length = ::strnlen(data, kEarlyBytesLimit + 1);
    EarlySignal signal;
    signal.sender = orEmpty(dbus_message_get_sender(message));
    if (length + signal.sender.size() > kEarlyBytesLimit) {
        ++mEarlyDropped;
        return;
    }
    signal.data.assign(data, length);
    std::size_t const bytes = signal.bytes();
    while (!mEarly.empty() && (mEarly.size() >= kEarlyLimit || mEarlyBytes + bytes > kEarlyBytesLimit)) {
        mEarlyBytes -= mEarly.front().bytes();
        mEarly.pop_front();
        ++mEarlyDropped;
    }
    mEarly.push_back(std::move(signal));
    mEarlyBytes += bytes;
}

// A change of the followed service's owner, as the bus daemon itself reports it.
bool VivIzuSubscription::followOwnerChange(DBusMessage* message)
{
    OwnerChange change;
    if (!readOwnerChange(message, change)) {
        return false;
    }
    if (change.name != nullptr && mService == change.name) {
        ++mChangesSeen;
        ownerKnown(orEmpty(change.newOwner), orEmpty(change.oldOwner));
    }
    return true;
}

bool VivIzuSubscription::dispatchIfMatch(DBusMessage* message, uint64_t limitMsec)
{
    mLimitMsec = limitMsec;
    if (!mService.empty() && followOwnerChange(message)) {
        return false;
    }
    if (!dbus_message_is_signal(message, VIVIZU_INTERFACE_NAME, VIVIZU_INTERFACE_SIGNAL_NAME)) {
        return false;
    }
    char const* const path = dbus_message_get_path(message);
    if (path == nullptr || mObjectPath != path) {
        return false;
    }
    char const* name = nullptr;
    char const* data = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID) ||
        name == nullptr || mSignalName != name) {
        return false;
    }
    if (!mService.empty()) {
        // Another rule of this connection may let anybody's signal in: the sender decides.
        if (!mOwnerIsKnown) {
            hold(message, orEmpty(data));
            return true;
        }
        char const* const sender = dbus_message_get_sender(message);
        if (mOwner.empty() || sender == nullptr || mOwner != sender) {
            return false;
        }
    }
    deliver(data);
    return true;
}

void VivIzuSubscription::deliver(char const* data)
{
    if (mHandler == nullptr) {
        return;
    }
    uint64_t const before = NSysDep::VIVIZU_getSystemTime();
    mHandler(mSignalName.c_str(), orEmpty(data), mUserData);
    if (tookTooLong(before, mLimitMsec)) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Failed to process D-Bus signal (%s) within %llu msec [PID=%u]", mSignalName.c_str(),
                             static_cast<unsigned long long>(mLimitMsec), NSysDep::VIVIZU_getProcId());
    }
}

NameOwnerChangedSubscription::NameOwnerChangedSubscription(Connection* connection, std::string busName,
                                                           VIVIZU_tNameOwnerChangedHandler handler, void* userData)
    : SignalSubscription(connection), mBusName(std::move(busName)), mHandler(handler), mUserData(userData)
{
    mRule = ownerChangeRule(mBusName);
}

bool NameOwnerChangedSubscription::dispatchIfMatch(DBusMessage* message, uint64_t limitMsec)
{
    OwnerChange change;
    if (!readOwnerChange(message, change)) {
        return false;
    }
    if (!mBusName.empty() && (change.name == nullptr || mBusName != change.name)) {
        return false;
    }
    if (mHandler == nullptr) {
        return true;
    }
    uint64_t const before = NSysDep::VIVIZU_getSystemTime();
    mHandler(orEmpty(change.name), orEmpty(change.oldOwner), orEmpty(change.newOwner), mUserData);
    if (tookTooLong(before, limitMsec)) {
        NSysDep::VIVIZU_slog(NSysDep::VIVIZU_SLOG_WARNING,
                             "Failed to process D-Bus OnNameChange within %llu msec [PID=%u]",
                             static_cast<unsigned long long>(limitMsec), NSysDep::VIVIZU_getProcId());
    }
    return true;
}

} // namespace vivizu
