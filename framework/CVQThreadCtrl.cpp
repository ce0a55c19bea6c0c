#include "framework/CVQThreadCtrl.h"
#include "framework/VQDeadline.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// Priorities are logical values: Linux lets an ordinary process run its threads
// only under SCHED_OTHER, where a per-thread priority does not exist. The value
// is therefore recorded per thread (and inherited by threads it starts) and
// given to the kernel only for threads that already run under a real-time
// policy, which a process may have only when it is allowed to.
//
// Threads are addressed by their kernel id, as callers know them; the table
// below maps the ids of the threads started here to their pthread handles.

namespace {

struct SThreadEntry {
    pthread_t handle{};
    bool started = false; // started by startThread, so the handle is valid
    bool detached = false;
    bool joining = false;
    bool finished = false; // run() has returned
    int priority = CVQThreadCtrl::DEFAULTPRIORITY;
};

// The table's lock, and the condition its threads signal when they end.
pthread_mutex_t sTableLock = PTHREAD_MUTEX_INITIALIZER;

pthread_cond_t& threadEnded()
{
    static pthread_cond_t* ended = [] {
        static pthread_cond_t cond;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
        return &cond;
    }();
    return *ended;
}

class CTableGuard {
public:
    CTableGuard() { pthread_mutex_lock(&sTableLock); }
    ~CTableGuard() { pthread_mutex_unlock(&sTableLock); }
    CTableGuard(CTableGuard const&) = delete;
    CTableGuard& operator=(CTableGuard const&) = delete;
};

// Never destroyed: detached threads may still end while the process exits.
std::map<int, SThreadEntry>& table()
{
    static auto* threads = new std::map<int, SThreadEntry>;
    return *threads;
}

bool isRealTime(int policy)
{
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The logical priority of a thread; under the table lock.
int recordedPriority(int tid)
{
    auto it = table().find(tid);
    if (it != table().end()) {
        return it->second.priority;
    }
    sched_param param{};
    int policy = sched_getscheduler(tid);
    if (isRealTime(policy) && sched_getparam(tid, &param) == 0) {
        return param.sched_priority;
    }
    return CVQThreadCtrl::DEFAULTPRIORITY;
}

// Hand-over between startThread and the new thread: the new thread enters
// itself in the table before its creator learns its id.
struct SStartBlock {
    CVQThreadCtrl::IRunnable* body;
    bool detached;
    int priority;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t started = PTHREAD_COND_INITIALIZER;
    int tid = 0;
};

void* threadEntry(void* arg)
{
    SStartBlock* start = static_cast<SStartBlock*>(arg);
    CVQThreadCtrl::IRunnable* body = start->body;
    const int tid = static_cast<int>(gettid());
    const bool detached = start->detached;
    {
        CTableGuard guard;
        auto& threads = table();
        auto old = threads.find(tid);
        if (old != threads.end() && old->second.started && !old->second.detached) {
            // A thread that ended without being joined left its id behind and the
            // kernel has given the id to this thread: release the old one's resources.
            pthread_detach(old->second.handle);
        }
        SThreadEntry& entry = threads[tid];
        entry = SThreadEntry{};
        entry.handle = pthread_self();
        entry.started = true;
        entry.detached = detached;
        entry.priority = start->priority;
    }
    pthread_mutex_lock(&start->lock);
    start->tid = tid;
    pthread_cond_signal(&start->started);
    pthread_mutex_unlock(&start->lock);
    // From here on the start block may be gone.

    body->run();

    CTableGuard guard;
    auto it = table().find(tid);
    if (it != table().end() && pthread_equal(it->second.handle, pthread_self())) {
        if (detached) {
            table().erase(it);
        } else {
            it->second.finished = true;
        }
    }
    pthread_cond_broadcast(&threadEnded());
    return nullptr;
}

// A requested stack size below the platform's minimum is raised to it.
size_t usableStackSize(int stackSize)
{
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum < PTHREAD_STACK_MIN) {
        minimum = PTHREAD_STACK_MIN;
    }
    return static_cast<size_t>(stackSize < minimum ? minimum : stackSize);
}

class CThreadAttributes {
public:
    CThreadAttributes() : mValid(pthread_attr_init(&mAttr) == 0) {}
    ~CThreadAttributes()
    {
        if (mValid) {
            pthread_attr_destroy(&mAttr);
        }
    }
    CThreadAttributes(CThreadAttributes const&) = delete;
    CThreadAttributes& operator=(CThreadAttributes const&) = delete;

    bool valid() const { return mValid; }
    pthread_attr_t* get() { return &mAttr; }

private:
    pthread_attr_t mAttr;
    bool mValid;
};

} // namespace

int CVQThreadCtrl::startThread(IRunnable& body, bool detached, int priority, int stackSize)
{
    CThreadAttributes attributes;
    if (!attributes.valid()) {
        return 0;
    }
    pthread_attr_setdetachstate(attributes.get(), detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // The new thread inherits the creator's scheduling policy and parameters.
    pthread_attr_setinheritsched(attributes.get(), PTHREAD_INHERIT_SCHED);
    if (stackSize > 0 && pthread_attr_setstacksize(attributes.get(), usableStackSize(stackSize)) != 0) {
        return 0;
    }

    SStartBlock start;
    start.body = &body;
    start.detached = detached;
    {
        CTableGuard guard;
        start.priority = recordedPriority(getCurrentThreadId());
    }

    pthread_t handle;
    int rc = pthread_create(&handle, attributes.get(), &threadEntry, &start);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    pthread_mutex_lock(&start.lock);
    while (start.tid == 0) {
        pthread_cond_wait(&start.started, &start.lock);
    }
    const int tid = start.tid;
    pthread_mutex_unlock(&start.lock);
    pthread_cond_destroy(&start.started);
    pthread_mutex_destroy(&start.lock);

    if (priority != -1) {
        (void)setPriority(tid, priority);
    }
    return tid;
}

int CVQThreadCtrl::setPriority(int tid, int priority)
{
    if (tid <= 0) {
        errno = ESRCH;
        return -1;
    }
    const int policy = sched_getscheduler(tid);
    if (policy == -1) {
        return -1;
    }
    CTableGuard guard;
    const int previous = recordedPriority(tid);
    if (isRealTime(policy)) {
        sched_param param{};
        const int lowest = sched_get_priority_min(policy);
        const int highest = sched_get_priority_max(policy);
        param.sched_priority = priority < lowest ? lowest : (priority > highest ? highest : priority);
        (void)sched_setparam(tid, &param);
    }
    table()[tid].priority = priority;
    return previous;
}

// A time-limited join waits for the thread's end on the table's condition and
// then joins it, which no longer blocks for long.
int CVQThreadCtrl::join(int tid, int timeoutMs)
{
    pthread_t handle;
    {
        CTableGuard guard;
        auto it = table().find(tid);
        if (it == table().end() || !it->second.started) {
            errno = ESRCH;
            return -1;
        }
        if (it->second.detached || it->second.joining) {
            errno = EINVAL;
            return -1;
        }
        if (pthread_equal(it->second.handle, pthread_self())) {
            errno = EDEADLK;
            return -1;
        }
        handle = it->second.handle;
        if (timeoutMs > 0) {
            timespec const deadline = VQDeadlineAfter(CLOCK_MONOTONIC, static_cast<unsigned long>(timeoutMs));
            it->second.joining = true;
            while (!it->second.finished) {
                if (pthread_cond_timedwait(&threadEnded(), &sTableLock, &deadline) == ETIMEDOUT &&
                    !it->second.finished) {
                    it->second.joining = false;
                    errno = ETIMEDOUT;
                    return -2;
                }
            }
        }
        it->second.joining = true;
    }

    void* exitValue = nullptr;
    const int rc = pthread_join(handle, &exitValue);
    CTableGuard guard;
    auto it = table().find(tid);
    if (rc != 0) {
        if (it != table().end()) {
            it->second.joining = false;
        }
        errno = rc;
        return -1;
    }
    if (it != table().end() && pthread_equal(it->second.handle, handle)) {
        table().erase(it);
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(exitValue));
}

bool CVQThreadCtrl::setThreadName(int tid, char const* name)
{
    if (tid <= 0 || name == nullptr) {
        errno = EINVAL;
        return false;
    }
    // The kernel keeps 15 bytes; cut there, but never inside a UTF-8 character.
    size_t length = strnlen(name, 16);
    if (length > 15) {
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, name, length);
    } while (written == -1 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    errno = error;
    return written == static_cast<ssize_t>(length);
}

int CVQThreadCtrl::getCurrentThreadId()
{
    return static_cast<int>(gettid());
}
