// Subscriptions to "Emit" signals of one path and name, and to bus-name owner changes;
// each knows its match rule and recognises the signals meant for it.
#pragma once

#include <cstdint>
#include <dbus/dbus.h>
#include <string>

#include "vivizu/vivizu_api.h"

namespace vivizu {

class Connection;

class SignalSubscription {
public:
    explicit SignalSubscription(Connection* connection) : mConnection(connection) {}
    virtual ~SignalSubscription() = default;
    virtual std::string const& getRule() const = 0;
    virtual bool dispatchIfMatch(DBusMessage* message, uint64_t limitMsec) = 0;

    Connection* connection() const { return mConnection; }

private:
    Connection* mConnection;
};

class VivIzuSubscription : public SignalSubscription {
public:
    VivIzuSubscription(Connection* connection, std::string objectPath, std::string signalName,
                       VIVIZU_tSignalHandler handler, void* userData);
    std::string const& getRule() const override { return mRule; }
    bool dispatchIfMatch(DBusMessage* message, uint64_t limitMsec) override;

private:
    std::string mRule;
    std::string mObjectPath;
    std::string mSignalName;
    VIVIZU_tSignalHandler mHandler;
    void* mUserData;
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
