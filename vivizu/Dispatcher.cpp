#include "vivizu/Dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "vivizu/Command.h"
#include "vivizu/Connection.h"
#include "vivizu/DispatcherThread.h"
#include "vivizu/VivIzuError.h"

namespace vivizu {

namespace {

constexpr int kMaxPollMsec = 3000;
constexpr unsigned int kMaxPollFailurePauseMsec = 10;
constexpr unsigned int kReadable = NSysDep::VIVIZU_WATCH_READABLE;
constexpr unsigned int kError = NSysDep::VIVIZU_WATCH_ERROR;
constexpr unsigned int kHangUp = NSysDep::VIVIZU_WATCH_HANGUP;
static_assert(kReadable == unsigned{DBUS_WATCH_READABLE} &&
                  unsigned{NSysDep::VIVIZU_WATCH_WRITABLE} == unsigned{DBUS_WATCH_WRITABLE} &&
                  kError == unsigned{DBUS_WATCH_ERROR} && kHangUp == unsigned{DBUS_WATCH_HANGUP},
              "watch flags go to and from libdbus unchanged");

} // namespace

uint64_t nextLoopItemSerial()
{
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

// ---- Timeout ----

Timeout::Timeout(int interval, bool repeat, bool enabled)
    : mInterval(interval), mExpiry(0), mRepeat(repeat), mEnabled(enabled)
{
    resetExpiry();
}

void Timeout::resetExpiry()
{
    mExpiry = NSysDep::VIVIZU_getSystemTime() + static_cast<int64_t>(mInterval);
}

void Timeout::enabled(bool enabled)
{
    mEnabled = enabled;
    if (mEnabled) {
        resetExpiry();
    }
}

void Timeout::interval(int interval)
{
    mInterval = interval;
    if (mEnabled) {
        resetExpiry();
    }
}

// ---- PipeWatch ----

PipeWatch::PipeWatch(int fd, unsigned int flags, bool enabled, Callback callback, void* data, Dispatcher* dispatcher)
    : Watch(flags, enabled), mCallback(callback), mData(data), mDispatcher(dispatcher)
{
    mFd = fd;
    mDispatcher->addWatch(this);
}

PipeWatch::~PipeWatch()
{
    mDispatcher->removeWatch(this);
}

bool PipeWatch::handle(unsigned int flags)
{
    return mCallback != nullptr ? mCallback(flags, mData) : false;
}

// ---- DBusWatchWrapper ----

DBusWatchWrapper::DBusWatchWrapper(DBusWatch* watch, Dispatcher* dispatcher)
    : Watch(0, false), mWatch(watch), mDispatcher(dispatcher)
{
    dbus_watch_set_data(mWatch, this, nullptr);
    mFd = dbus_watch_get_unix_fd(mWatch);
    mFlags = dbus_watch_get_flags(mWatch);
    mEnabled = dbus_watch_get_enabled(mWatch) != 0;
    mDispatcher->addWatch(this);
}

DBusWatchWrapper::~DBusWatchWrapper()
{
    mDispatcher->removeWatch(this);
    dbus_watch_set_data(mWatch, nullptr, nullptr);
}

bool DBusWatchWrapper::enabled()
{
    mEnabled = dbus_watch_get_enabled(mWatch) != 0;
    return mEnabled;
}

unsigned int DBusWatchWrapper::flags()
{
    mFlags = dbus_watch_get_flags(mWatch);
    return mFlags;
}

void DBusWatchWrapper::toggle()
{
    mEnabled = dbus_watch_get_enabled(mWatch) != 0;
}

bool DBusWatchWrapper::handle(unsigned int flags)
{
    return dbus_watch_handle(mWatch, flags) != 0;
}

// ---- DBusTimeoutWrapper ----

DBusTimeoutWrapper::DBusTimeoutWrapper(DBusTimeout* timeout, Dispatcher* dispatcher)
    : Timeout(0, true, true), mTimeout(timeout), mDispatcher(dispatcher)
{
    dbus_timeout_set_data(mTimeout, this, nullptr);
    interval(dbus_timeout_get_interval(mTimeout));
    enabled(dbus_timeout_get_enabled(mTimeout) != 0);
    mDispatcher->addTimeout(this);
}

DBusTimeoutWrapper::~DBusTimeoutWrapper()
{
    mDispatcher->removeTimeout(this);
    dbus_timeout_set_data(mTimeout, nullptr, nullptr);
}

void DBusTimeoutWrapper::toggle()
{
    enabled(dbus_timeout_get_enabled(mTimeout) != 0);
    interval(dbus_timeout_get_interval(mTimeout));
}

bool DBusTimeoutWrapper::handle()
{
    return dbus_timeout_handle(mTimeout) != 0;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher() : Thread(), mHandleCounter(0)
{
    if (!mPipe.open(true, false)) {
        throw PosixError(errno);
    }
    mPipeWatch.reset(
        new PipeWatch(mPipe.getReadFd(), kReadable | kError | kHangUp, true, &Dispatcher::onCommand, this, this));
}

Dispatcher::~Dispatcher()
{
    stop();
    // Wake the loop so that it sees the stop now rather than at its next time limit.
    unsigned char const wake = 0;
    (void)mPipe.write(&wake, 1);
    (void)wait(-1);
    {
        ScopedLock guard(mCommandLock);
        while (!mCommands.empty()) {
            BaseCommand* const command = mCommands.front();
            mCommands.pop_front();
            try {
                command->cancel(*this);
            } catch (std::exception const&) {
            }
            delete command;
        }
    }
    mPipeWatch.reset();
    mPipe.close();
}

VIVIZU_tHandle Dispatcher::getNextHandle()
{
    ScopedLock guard(mCommandLock);
    if (++mHandleCounter == 0) {
        mHandleCounter = 1;
    }
    return mHandleCounter;
}

VIVIZU_tHandle Dispatcher::submitCommand(BaseCommand* command)
{
    if (command == nullptr) {
        return 0;
    }
    ScopedLock guard(mCommandLock);
    if (!isRunning()) {
        return 0;
    }
    VIVIZU_tHandle const handle = getNextHandle();
    mCommands.push_back(command);
    // The loop runs the queue before it blocks, so only a loop in poll needs the pipe, and
    // one unread byte wakes it for every command queued meanwhile. A command queued on the
    // loop's own thread (from a handler or a callback) thus costs no system call at all.
    if (mPolling.load() && !mWakePending) {
        unsigned char const wake = 0;
        if (mPipe.write(&wake, 1) != 1) {
            mCommands.pop_back();
            command->handle = 0;
            return 0;
        }
        mWakePending = true;
    }
    command->handle = handle;
    return handle;
}

VIVIZU_tStatus Dispatcher::cancelCommand(unsigned int handle)
{
    return Connection::cancelPendingByHandle(handle);
}

void Dispatcher::addWatch(Watch* watch)
{
    mWatches.insert(watch);
}

void Dispatcher::removeWatch(Watch* watch)
{
    mWatches.erase(watch);
}

void Dispatcher::addTimeout(Timeout* timeout)
{
    mTimeouts.insert(timeout);
}

void Dispatcher::removeTimeout(Timeout* timeout)
{
    mTimeouts.erase(timeout);
}

void Dispatcher::addPending(Connection* connection)
{
    mDispatchList.push_back(connection);
}

void Dispatcher::removePending(Connection* connection)
{
    mDispatchList.remove(connection);
    mRetryList.remove(connection);
}

void Dispatcher::dispatchPending()
{
    // Entries are taken from the front one by one: a connection that ends meanwhile
    // removes itself from both lists, so no iterator or pointer is kept across a dispatch.
    while (!mDispatchList.empty()) {
        Connection* const connection = mDispatchList.front();
        mDispatchList.pop_front();
        if (!connection->dispatchMessages()) {
            mRetryList.push_back(connection);
        }
    }
    mDispatchList.swap(mRetryList);
}

void Dispatcher::dispatch()
{
    {
        // Commands queued while the loop was awake carry no wake-up byte: they run now.
        // From here on a submitter sees that the loop may be blocked and writes one.
        ScopedLock guard(mCommandLock);
        (void)runQueue();
        mPolling = true;
    }
    if (stopRequested()) {
        // A command of the queue ended the loop; nothing is left to wait for.
        mPolling = false;
        return;
    }

    mPollList.clear();
    mPollWatches.clear();
    for (Watch* watch : mWatches) {
        if (watch->enabled()) {
            mPollList.push_back(
                NSysDep::VIVIZU_tPollFd{watch->fd(), static_cast<uint16_t>(watch->flags() & 0xFFFFu), 0});
            mPollWatches.push_back(PolledWatch{watch, watch->serial()});
        }
    }

    int limit = kMaxPollMsec;
    uint64_t const now = NSysDep::VIVIZU_getSystemTime();
    for (Timeout* timeout : mTimeouts) {
        if (!timeout->isEnabled()) {
            continue;
        }
        if (timeout->expiry() <= now) {
            limit = 0;
            break;
        }
        limit = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(limit), timeout->expiry() - now));
    }

    int const ready = NSysDep::VIVIZU_poll(mPollList, limit);
    mPolling = false;
    if (ready < 0) {
        uint64_t const spent = NSysDep::VIVIZU_getSystemTime() - now;
        if (spent < static_cast<uint64_t>(limit)) {
            NSysDep::VIVIZU_sleep(static_cast<unsigned int>(
                std::min<uint64_t>(static_cast<uint64_t>(limit) - spent, kMaxPollFailurePauseMsec)));
        }
    }

    // An earlier handler may remove (and libdbus re-create) a later one: only an item
    // still registered, with the serial it was collected with, is fired or handled.
    struct Due {
        Timeout* timeout;
        uint64_t serial;
    };
    std::vector<Due> due;
    uint64_t const later = NSysDep::VIVIZU_getSystemTime();
    for (Timeout* timeout : mTimeouts) {
        if (timeout->isEnabled() && timeout->expiry() <= later) {
            due.push_back(Due{timeout, timeout->serial()});
        }
    }
    for (Due const& item : due) {
        auto const found = mTimeouts.find(item.timeout);
        if (found == mTimeouts.end() || (*found)->serial() != item.serial) {
            continue;
        }
        if (item.timeout->isRepeating()) {
            item.timeout->resetExpiry();
        }
        item.timeout->handle();
    }

    if (ready <= 0) {
        return;
    }
    // Each entry goes to the watch it was polled for. libdbus keeps a read and a write
    // watch on one socket; each gets only the conditions it asked for, once per pass.
    for (size_t i = 0; i < mPollList.size(); ++i) {
        unsigned int const flags = mPollList[i].revents;
        PolledWatch const& polled = mPollWatches[i];
        if (flags == 0) {
            continue;
        }
        auto const found = mWatches.find(polled.watch);
        if (found == mWatches.end() || (*found)->serial() != polled.serial || !polled.watch->enabled()) {
            continue;
        }
        polled.watch->handle(flags);
    }
}

namespace {
thread_local bool tDispatcherThread = false;
}

bool onDispatcherThread()
{
    return tDispatcherThread;
}

void markDispatcherThread()
{
    tDispatcherThread = true;
}

bool Dispatcher::execute()
{
    markDispatcherThread();
    try {
        dispatchPending();
        dispatch();
    } catch (std::exception const&) {
        // A failed pass is dropped; the next one begins.
    }
    return true;
}

bool Dispatcher::takeWakeByte()
{
    unsigned char byte = 0;
    for (;;) {
        int const n = mPipe.read(&byte, 1);
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Under the command lock, on the dispatcher thread: takes the wake-up byte when one is
// unread and runs the whole queue, including what its commands queue meanwhile.
bool Dispatcher::runQueue()
{
    if (mWakePending) {
        // The byte is there (only this thread reads), so the blocking read returns at once.
        // The queue, not the byte, decides what runs: a failed read must not strand a command.
        (void)takeWakeByte();
        mWakePending = false;
    }
    bool ranAny = false;
    while (!mCommands.empty() && isRunning()) {
        BaseCommand* const command = mCommands.front();
        mCommands.pop_front();
        ranAny = true;
        bool destroy = true;
        try {
            command->execute(*this);
            destroy = command->execAndDestroy();
        } catch (std::exception const&) {
            destroy = command->execAndDestroy();
        }
        if (destroy) {
            delete command;
        }
    }
    return ranAny;
}

void Dispatcher::runCommands(unsigned int flags)
{
    // The byte is taken before the lock: the submitter that wrote it is still leaving the
    // lock, and waiting for it there would cost both threads a sleep and a wake-up.
    bool const tookByte = (flags & kReadable) != 0 && takeWakeByte();
    ScopedLock guard(mCommandLock);
    if (tookByte) {
        // Ours or one left over from elsewhere: either way one byte for one wake-up. When
        // it was not ours, ours stays readable and is taken like this at the next wake-up.
        mWakePending = false;
    }
    if (runQueue() || tookByte || !isRunning()) {
        return;
    }
    // Woken with nothing to read and nothing queued: a broken pipe, which can only report
    // its end. Stop watching it, so that the loop never spins on it.
    mPipeWatch->setEnabled(false);
}

bool Dispatcher::onCommand(unsigned int flags, void* dispatcher)
{
    if (dispatcher != nullptr) {
        static_cast<Dispatcher*>(dispatcher)->runCommands(flags);
    }
    return true;
}

// The libdbus callbacks of watches and time-outs follow one pattern; each wrapper is
// found again through the data attached to its libdbus object.
namespace {

void* attached(DBusWatch* watch)
{
    return dbus_watch_get_data(watch);
}

void* attached(DBusTimeout* timeout)
{
    return dbus_timeout_get_data(timeout);
}

template <typename Wrapper, typename Item>
dbus_bool_t addWrapper(Item* item, void* data)
{
    if (data == nullptr) {
        return FALSE;
    }
    try {
        new Wrapper(item, static_cast<Dispatcher*>(data));
        return TRUE;
    } catch (std::exception const&) {
        return FALSE;
    }
}

template <typename Wrapper, typename Item>
void removeWrapper(Item* item, void* data)
{
    if (data != nullptr) {
        delete static_cast<Wrapper*>(attached(item));
    }
}

template <typename Wrapper, typename Item>
void toggleWrapper(Item* item, void* data)
{
    auto* const wrapper = data != nullptr ? static_cast<Wrapper*>(attached(item)) : nullptr;
    if (wrapper != nullptr) {
        wrapper->toggle();
    }
}

} // namespace

dbus_bool_t Dispatcher::onAddWatchCallback(DBusWatch* watch, void* data)
{
    return addWrapper<DBusWatchWrapper>(watch, data);
}

void Dispatcher::onRemoveWatchCallBack(DBusWatch* watch, void* data)
{
    removeWrapper<DBusWatchWrapper>(watch, data);
}

void Dispatcher::onToggleWatchCallback(DBusWatch* watch, void* data)
{
    toggleWrapper<DBusWatchWrapper>(watch, data);
}

dbus_bool_t Dispatcher::onAddTimeoutCallback(DBusTimeout* timeout, void* data)
{
    return addWrapper<DBusTimeoutWrapper>(timeout, data);
}

void Dispatcher::onRemoveTimeoutCallback(DBusTimeout* timeout, void* data)
{
    removeWrapper<DBusTimeoutWrapper>(timeout, data);
}

void Dispatcher::onToggleTimeoutCallback(DBusTimeout* timeout, void* data)
{
    toggleWrapper<DBusTimeoutWrapper>(timeout, data);
}

} // namespace vivizu
