// Subscriptions to "Emit" signals of one path and name, and to bus-name owner changes;
// each knows its match rule and recognises the signals meant for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dbus/dbus.h>
#include <deque>
#include <memory>
#include <string>

#include "vivizu/DBusRef.h"
#include "vivizu/vivizu_api.h"

namespace vivizu {

class Connection;

class SignalSubscription {
public:
    explicit SignalSubscription(Connection* connection) : mConnection(connection) {}
    virtual ~SignalSubscription() = default;
    virtual std::string const& getRule() const = 0;
    virtual bool dispatchIfMatch(DBusMessage* message, uint64_t limitMsec) = 0;
    // The connection holds the subscription now (its rule is in place).
    virtual void joined() {}
    // The connection is about to let the subscription go.
    virtual void leaving() {}

    Connection* connection() const { return mConnection; }

private:
    Connection* mConnection;
};

// When the object path names a service (the path its bus name gives), only that name's
// current owner is listened to: the bus daemon is asked for its signals alone, and each
// signal's sender is checked against the owner, which the subscription follows itself:
// from the owner's changes, and from the answer to a question for the owner. Only an answer
// or the bus's own "no owner" error tells the owner; a question or a rule for the changes
// that fails is sent again after a pause, until the bus answers.
class VivIzuSubscription : public SignalSubscription {
public:
    VivIzuSubscription(Connection* connection, std::string objectPath, std::string signalName,
                       VIVIZU_tSignalHandler handler, void* userData);
    ~VivIzuSubscription() override;
    std::string const& getRule() const override { return mRule; }
    bool dispatchIfMatch(DBusMessage* message, uint64_t limitMsec) override;
    void joined() override;
    void leaving() override;

    // The service a path names, empty when it names none.
    static std::string serviceOfPath(std::string const& objectPath);

    // The bytes of the signals kept while the owner is unknown (their texts and senders),
    // far below the 63 MiB past which libdbus stops reading a connection: a signal larger
    // than this is not kept at all.
    static constexpr std::size_t kEarlyBytesLimit = 1024u * 1024u;

private:
    class Relearn;
    enum class RuleState { Missing, Asked, Added };
    // A signal that came before the owner was known, kept as its sender and text.
    struct EarlySignal {
        std::string sender;
        std::string data;
        std::size_t bytes() const { return sender.size() + data.size(); }
    };

    bool followOwnerChange(DBusMessage* message);
    void ownerKnown(std::string const& owner, std::string const& earlierOwner);
    void hold(DBusMessage* message, char const* data);
    void deliver(char const* data);
    void sendOwnerRule();
    void askOwner();
    // After a failure: the rule and the question go out again once a pause has passed.
    void relearnLater();
    void relearn();
    void stopAsking();
    static void onRuleAnswer(DBusPendingCall* pending, void* subscription);
    static void onOwnerAnswer(DBusPendingCall* pending, void* subscription);

    std::string mRule;
    std::string mObjectPath;
    std::string mSignalName;
    VIVIZU_tSignalHandler mHandler;
    void* mUserData;

    // Empty unless the path names a service.
    std::string mService;
    std::string mOwnerRule;
    RuleState mOwnerRuleState = RuleState::Missing;
    DBusPendingCallPtr mRuleCall;
    bool mOwnerIsKnown = false;
    std::string mOwner; // unique name; empty while nobody owns the service
    // The question for the owner, at most one at a time.
    DBusPendingCallPtr mQuestion;
    // Owner changes seen so far, and when the question went out: an answer to a question
    // asked before a change is older than the change.
    uint64_t mChangesSeen = 0;
    uint64_t mChangesWhenAsked = 0;
    // While the owner is being learned again; null until the subscription joins.
    std::unique_ptr<Relearn> mRelearn;
    // Signals that came before the owner was first known; bounded in number and bytes,
    // newest kept. Copies, not the messages: libdbus counts every message still held
    // against the connection's incoming limit, and past it reads nothing more, the
    // answers to this process's own calls included.
    std::deque<EarlySignal> mEarly;
    std::size_t mEarlyBytes = 0;
    unsigned long mEarlyDropped = 0;
    // The connection's handler time limit, as the filter last gave it.
    uint64_t mLimitMsec = ~uint64_t{0};
};

class NameOwnerChangedSubscription : public SignalSubscription {
public:
    NameOwnerChangedSubscription(Connection* connection, std::string busName, VIVIZU_tNameOwnerChangedHandler handler,
                                 void* userData);
    std::string const& getRule() const override { return mRule; }
    bool dispatchIfMatch(DBusMessage* message, uint64_t limitMsec) override;

private:
    std::string mRule;
    std::string mBusName;
    VIVIZU_tNameOwnerChangedHandler mHandler;
    void* mUserData;
};

// Whether a value may stand inside a quoted match-rule value as it is (no quote, no backslash).
bool isPlainRuleValue(char const* value);

} // namespace vivizu
