// The one event-loop thread of the service-IPC library: runs queued commands and drives
// the watches, time-outs and message dispatching of every libdbus connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <dbus/dbus.h>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "vivizu/Lock.h"
#include "vivizu/NSysDep.h"
#include "vivizu/Pipe.h"
#include "vivizu/Thread.h"
#include "vivizu/vivizu_api.h"

namespace vivizu {

class BaseCommand;
class Connection;
class Dispatcher;

// Each watch and time-out gets a serial, so that a handler that deletes one and
// makes another at the same address never has the newcomer fired in its place.
uint64_t nextLoopItemSerial();

// One descriptor to poll; flags are watch flags (NSysDep::VIVIZU_tWatchFlag).
class Watch {
public:
    Watch(unsigned int flags, bool enabled) : mFd(-1), mFlags(flags), mEnabled(enabled) {}
    Watch(Watch const&) = default;
    virtual ~Watch() = default;
    virtual bool enabled() { return mEnabled; }
    virtual unsigned int flags() { return mFlags; }
    virtual bool handle(unsigned int flags) = 0;
    int fd() const { return mFd; }
    void setEnabled(bool enabled) { mEnabled = enabled; }
    uint64_t serial() const { return mSerial; }

protected:
    int mFd;
    unsigned int mFlags;
    bool mEnabled;
    uint64_t mSerial = nextLoopItemSerial();
};

// One timer, measured on the engine clock.
class Timeout {
public:
    Timeout(int interval, bool repeat, bool enabled);
    Timeout(Timeout const&) = default;
    virtual ~Timeout() = default;
    virtual bool handle() = 0;

    void resetExpiry();
    void enabled(bool enabled);
    void interval(int interval);
    void repeat(bool repeat) { mRepeat = repeat; }
    bool isEnabled() const { return mEnabled; }
    bool isRepeating() const { return mRepeat; }
    uint64_t expiry() const { return mExpiry; }
    uint64_t serial() const { return mSerial; }

protected:
    int mInterval;
    uint64_t mExpiry;
    bool mRepeat;
    bool mEnabled;
    uint64_t mSerial = nextLoopItemSerial();
};

class PipeWatch : public Watch {
public:
    typedef bool (*Callback)(unsigned int flags, void* data);
    PipeWatch(int fd, unsigned int flags, bool enabled, Callback callback, void* data, Dispatcher* dispatcher);
    ~PipeWatch() override;
    bool handle(unsigned int flags) override;

private:
    Callback mCallback;
    void* mData;
    Dispatcher* mDispatcher;
};

class DBusWatchWrapper : public Watch {
public:
    DBusWatchWrapper(DBusWatch* watch, Dispatcher* dispatcher);
    ~DBusWatchWrapper() override;
    bool enabled() override;
    unsigned int flags() override;
    void toggle();
    bool handle(unsigned int flags) override;

private:
    DBusWatch* mWatch;
    Dispatcher* mDispatcher;
};

class DBusTimeoutWrapper : public Timeout {
public:
    DBusTimeoutWrapper(DBusTimeout* timeout, Dispatcher* dispatcher);
    ~DBusTimeoutWrapper() override;
    void toggle();
    bool handle() override;

private:
    DBusTimeout* mTimeout;
    Dispatcher* mDispatcher;
};

class Dispatcher : public Thread {
public:
    Dispatcher();
    ~Dispatcher() override;

    // Any thread: queues the command and returns its handle, or 0 when it was not queued.
    [[nodiscard]] VIVIZU_tHandle submitCommand(BaseCommand* command);
    VIVIZU_tHandle getNextHandle();
    [[nodiscard]] VIVIZU_tStatus cancelCommand(unsigned int handle);

    void addWatch(Watch* watch);
    void removeWatch(Watch* watch);
    void addTimeout(Timeout* timeout);
    void removeTimeout(Timeout* timeout);
    void addPending(Connection* connection);
    void removePending(Connection* connection);

    void dispatchPending();
    void dispatch();

    static bool onCommand(unsigned int flags, void* dispatcher);
    static dbus_bool_t onAddWatchCallback(DBusWatch* watch, void* data);
    static void onRemoveWatchCallBack(DBusWatch* watch, void* data);
    static void onToggleWatchCallback(DBusWatch* watch, void* data);
    static dbus_bool_t onAddTimeoutCallback(DBusTimeout* timeout, void* data);
    static void onRemoveTimeoutCallback(DBusTimeout* timeout, void* data);
    static void onToggleTimeoutCallback(DBusTimeout* timeout, void* data);

    size_t watchCount() const { return mWatches.size(); }
    Pipe& wakePipe() { return mPipe; }
    size_t timeoutCount() const { return mTimeouts.size(); }

protected:
    bool execute() override;

private:
    void runCommands(unsigned int flags);
    bool runQueue();
    bool takeWakeByte();

    std::list<Connection*> mDispatchList;
    std::list<Connection*> mRetryList;
    uint32_t mHandleCounter;
    std::deque<BaseCommand*> mCommands;
    MutexLock mCommandLock;
    // A wake-up byte was written and not read yet (under the command lock).
    bool mWakePending = false;
    // The loop is in (or about to enter) poll: a submitter must wake it through the pipe.
    std::atomic<bool> mPolling{false};
    std::set<Watch*> mWatches;
    std::set<Timeout*> mTimeouts;
    Pipe mPipe;
    std::unique_ptr<PipeWatch> mPipeWatch;
    std::vector<NSysDep::VIVIZU_tPollFd> mPollList;
    struct PolledWatch {
        Watch* watch;
        uint64_t serial;
    };
    std::vector<PolledWatch> mPollWatches; // the watch behind each poll entry
};

} // namespace vivizu
