#include "xrb/CXRBServicebroker.h"

#include "framework/VQSyslog.h"
#include "platform/PlatformPaths.h"
#include "platform/ResourceManager.h"
#include "xrb/CXRBServer.h"
#include "xrb/XRB.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How often a lost broker is looked for: often enough that its return is seen
// at once, seldom enough that the wait costs nothing.
const int kRetryMs = 300;
// After a return the listeners are told again this long after it (ms), for the
// links that found their server not registered yet.
const int kRecheckMs[] = {1000, 3000};

// Made once and never destroyed: the watch thread runs until the process ends,
// past the destruction of static objects.
struct WatchState {
    std::shared_mutex handleLock;
    int handle = -1;             // under handleLock
    unsigned int generation = 0; // under handleLock
    std::mutex listenerLock;
    std::vector<CXRBServicebroker::IListener*> listeners; // under listenerLock
    // The watch's end at process exit: wakeFd wakes it, stop tells it to end,
    // ended says it has (under stopLock).
    int wakeFd = -1;
    std::mutex stopLock;
    std::condition_variable endedChanged;
    bool stop = false;
    bool ended = false;
};

WatchState& state()
{
    static WatchState* const s = new WatchState();
    return *s;
}

thread_local unsigned int tUsedGeneration = 0;

bool stopping()
{
    std::lock_guard<std::mutex> lock(state().stopLock);
    return state().stop;
}

// Waits at most ms for the wake-up descriptor; true when woken (the watch is to end).
bool pause(int ms)
{
    pollfd p{state().wakeFd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 || stopping();
}

std::string brokerPath()
{
    const char* env = std::getenv("XRBSERVICEBROKER");
    return env != nullptr ? std::string(env) : qnx::platformPath("/srv/servicebroker");
}

// With state().handleLock held alone.
bool openLocked(bool quiet)
{
    if (state().handle >= 0) {
        return true;
    }
    const std::string path = brokerPath();
    const int handle = SBOpen(path.c_str());
    if (handle < 0) {
        if (!quiet) {
            VQSyslog::logMsg(0, VQSyslog::Error, "XRB: Error opening servivebroker (%s)", path.c_str());
        }
        return false;
    }
    state().handle = handle;
    ++state().generation;
    return true;
}

// One request on the handle, opened first when it is not; the lock is shared
// for the call, so that the watch cannot close the handle under it.
template <typename Request>
int call(Request request)
{
    {
        std::shared_lock<std::shared_mutex> lock(state().handleLock);
        if (state().handle >= 0) {
            tUsedGeneration = state().generation;
            return request(state().handle);
        }
    }
    {
        std::unique_lock<std::shared_mutex> lock(state().handleLock);
        (void)openLocked(false);
    }
    std::shared_lock<std::shared_mutex> lock(state().handleLock);
    tUsedGeneration = state().generation;
    return request(state().handle);
}

void tellListeners()
{
    std::lock_guard<std::mutex> lock(state().listenerLock);
    for (CXRBServicebroker::IListener* listener : state().listeners) {
        listener->brokerReturned();
    }
}

// The watch: blocks on the open handle until the broker's end closes; without
// a handle tries to open one every kRetryMs. Never busy: every wait has a
// time-out of at least kRetryMs or none.
void watch()
{
    (void)pthread_setname_np(pthread_self(), "XRB_brokerWatch");
    typedef std::chrono::steady_clock Clock;
    unsigned int told = 0;
    std::vector<Clock::time_point> rechecks;
    bool lost = false;
    for (;;) {
        int handle = -1;
        unsigned int generation = 0;
        {
            std::unique_lock<std::shared_mutex> lock(state().handleLock);
            (void)openLocked(true);
            handle = state().handle;
            generation = state().generation;
        }
        if (handle < 0) {
            if (pause(kRetryMs)) {
                break;
            }
            continue;
        }
        if (generation != told) {
            if (lost) {
                VQSyslog::logMsg(0, VQSyslog::Warning, "XRB: servicebroker serves again (%s)", brokerPath().c_str());
            }
            told = generation;
            lost = false;
            rechecks.clear();
            for (int ms : kRecheckMs) {
                rechecks.push_back(Clock::now() + std::chrono::milliseconds(ms));
            }
            tellListeners();
        }
        int timeoutMs = -1;
        if (!rechecks.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(rechecks.front() - Clock::now());
            timeoutMs = static_cast<int>(std::max<long long>(0, wait.count()));
        }
        // Only the closing is asked for: replies to other threads' requests
        // stay theirs to read.
        pollfd fds[2] = {{handle, POLLRDHUP, 0}, {state().wakeFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, timeoutMs);
        const pollfd& p = fds[0];
        if (fds[1].revents != 0 || stopping()) {
            break;
        }
        if (rc == 0) {
            rechecks.erase(rechecks.begin());
            tellListeners();
            continue;
        }
        if (rc < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0) {
            if (rc < 0 && errno != EINTR && pause(kRetryMs)) {
                break;
            }
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> lock(state().handleLock);
            if (state().handle == handle) {
                (void)qnx::close(handle);
                state().handle = -1;
            }
        }
        lost = true;
        VQSyslog::logMsg(0, VQSyslog::Warning, "XRB: servicebroker lost (%s)", brokerPath().c_str());
    }
    std::lock_guard<std::mutex> lock(state().stopLock);
    state().ended = true;
    state().endedChanged.notify_all();
}

// Starts the watch; at exit ends it (bounded) before the static objects it
// uses (the platform's descriptor tables, the system log) are destroyed: made
// after them, it is destroyed before them. A forked child that exits has no watch.
class WatchThread {
public:
    WatchThread() : mOwner(::getpid())
    {
        state().wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread(watch).detach();
    }
    ~WatchThread()
    {
        if (::getpid() != mOwner) {
            return;
        }
        std::unique_lock<std::mutex> lock(state().stopLock);
        state().stop = true;
        const uint64_t one = 1;
        if (state().wakeFd >= 0) {
            (void)!::write(state().wakeFd, &one, sizeof(one));
        }
        (void)state().endedChanged.wait_for(lock, std::chrono::seconds(1), [] { return state().ended; });
    }
    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

private:
    const pid_t mOwner;
};

} // namespace

void CXRBServicebroker::addListener(IListener& listener)
{
    std::lock_guard<std::mutex> lock(state().listenerLock);
    state().listeners.push_back(&listener);
    static WatchThread watchThread;
}

void CXRBServicebroker::removeListener(IListener& listener)
{
    std::lock_guard<std::mutex> lock(state().listenerLock);
    std::vector<IListener*>& listeners = state().listeners;
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &listener), listeners.end());
}

unsigned int CXRBServicebroker::generation()
{
    std::shared_lock<std::shared_mutex> lock(state().handleLock);
    return state().generation;
}

unsigned int CXRBServicebroker::usedGeneration()
{
    return tUsedGeneration;
}

int CXRBServicebroker::GetSBHandle()
{
    std::unique_lock<std::shared_mutex> lock(state().handleLock);
    // Descriptor 0 is a valid handle too; only a failed open is retried.
    (void)openLocked(false);
    return state().handle;
}

bool CXRBServicebroker::registerInterface(const SFNDInterfaceDescription& description, int chid,
                                          const CVQString& /*group*/, SPartyID& party)
{
    return call([&](int h) {
               return SBRegisterInterface(h, description.name, description.major, description.minor, chid, &party);
           }) == 0;
}

bool CXRBServicebroker::registerInterfaceTCP(const SFNDInterfaceDescription& description, unsigned int address,
                                             unsigned int port, SPartyID& party)
{
    return call([&](int h) {
               return SBRegisterInterfaceTCP(h, description.name, description.major, description.minor, address, port,
                                             &party);
           }) == 0;
}

bool CXRBServicebroker::registerInterface(CXRBServer& server, int chid, const CVQString& group)
{
    return registerInterface(server.getDescription(), chid, group, server.mServerParty);
}

bool CXRBServicebroker::registerInterfaceTCP(CXRBServer& server, unsigned int address, int port)
{
    return port >= 1 &&
           registerInterfaceTCP(server.getDescription(), address, static_cast<unsigned int>(port), server.mTCPParty);
}

int CXRBServicebroker::unregisterInterface(const SPartyID& party)
{
    return call([&](int h) { return SBUnregisterInterface(h, 0, party.first, party.second); });
}

int CXRBServicebroker::attachInterface(const SFNDInterfaceDescription& description, SConnectionInfo& info)
{
    return call(
        [&](int h) { return SBAttachInterface(h, description.name, description.major, description.minor, &info); });
}

int CXRBServicebroker::attachInterfaceTCP(const SFNDInterfaceDescription& description, STCPConnectionInfo& info)
{
    return call(
        [&](int h) { return SBAttachInterfaceTCP(h, description.name, description.major, description.minor, &info); });
}

int CXRBServicebroker::detachInterface(const SPartyID& party)
{
    return call([&](int h) { return SBDetachInterface(h, 0, party.first, party.second); });
}

unsigned int CXRBServicebroker::setServerAvailableNotification(const SFNDInterfaceDescription& description, int chid,
                                                               int value)
{
    unsigned int handle = 0;
    const int status = call([&](int h) {
        return SBSetServerAvailableNotification(h, description.name, description.major, description.minor, chid,
                                                XRB::PULSE_SERVER_AVAILABLE, static_cast<unsigned int>(value), &handle);
    });
    return status == 0 ? handle : 0;
}

unsigned int CXRBServicebroker::setServerDisconnectNotification(const SPartyID& server, int chid, unsigned int value)
{
    unsigned int handle = 0;
    const int status = call([&](int h) {
        return SBSetServerDisconnectNotification(h, 0, server.first, server.second, chid, XRB::PULSE_SERVER_DISCONNECT,
                                                 value, &handle);
    });
    return status == 0 ? handle : 0;
}

unsigned int CXRBServicebroker::setClientDetachNotification(const SPartyID& client, int chid, unsigned int value)
{
    unsigned int handle = 0;
    const int status = call([&](int h) {
        return SBSetClientDetachNotification(h, 0, client.first, client.second, chid, XRB::PULSE_CLIENT_DETACHED, value,
                                             &handle);
    });
    return status == 0 ? handle : 0;
}

int CXRBServicebroker::clearNotification(unsigned int handle)
{
    return call([&](int h) { return SBClearNotification(h, handle); });
}
