// Subscriptions to "Emit" signals of one path and name, and to bus-name owner changes;
// each knows its match rule and recognises the signals meant for it.
#pragma once

#include <cstdint>
#include <dbus/dbus.h>
#include <deque>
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
// signal's sender is checked against the owner, which the subscription follows itself.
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

private:
    bool followOwnerChange(DBusMessage* message);
    void ownerKnown(std::string const& owner, std::string const& earlierOwner);
    void hold(DBusMessage* message);
    void deliver(char const* data);
    void stopSeeding();
    static void onOwnerAnswer(DBusPendingCall* pending, void* subscription);

    std::string mRule;
    std::string mObjectPath;
    std::string mSignalName;
    VIVIZU_tSignalHandler mHandler;
    void* mUserData;

    // Empty unless the path names a service.
    std::string mService;
    std::string mOwnerRule;
    bool mOwnerRuleAdded = false;
    bool mOwnerIsKnown = false;
    std::string mOwner; // unique name; empty while nobody owns the service
    DBusPendingCallPtr mSeeding;
    // Signals that came before the owner was first known; bounded, newest kept.
    std::deque<DBusMessagePtr> mEarly;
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
