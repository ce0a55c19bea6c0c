#include "platform/ConsoleOutlet.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qnx {

namespace {

// A descriptor of the process's own never takes the place of a standard one.
int aboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)::close(fd);
    return moved;
}

std::chrono::steady_clock::time_point steadyAt(timespec const& deadline)
{
    // The steady clock is CLOCK_MONOTONIC.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(deadline.tv_sec) +
                                                 std::chrono::nanoseconds(deadline.tv_nsec));
}

// Takes lock, or fails once deadline (CLOCK_MONOTONIC) has passed. Only the end of the
// process takes a lock so, and each at most once: it is asked again every millisecond.
bool lockBy(std::mutex& lock, timespec const& deadline)
{
    auto const until = steadyAt(deadline);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The C library's lock of a stream: recursive, and its owner is the thread pointer that
// pthread_self gives. Whether a thread holds it is read from its owner only where the
// layout has shown itself to be that one (streamLockReadable).
struct StreamLock {
    int word;
    int count;
    void* owner;
};

StreamLock* streamLockOf(FILE* stream)
{
#if defined(__GLIBC__)
    return static_cast<StreamLock*>(stream->_lock);
#else
    (void)stream;
    return nullptr;
#endif
}

void* ownerOf(StreamLock const* held)
{
    // Written by whichever thread takes the lock; only the calling thread ever writes its
    // own pointer there.
    return __atomic_load_n(&held->owner, __ATOMIC_RELAXED);
}

void* thisThread()
{
    return reinterpret_cast<void*>(::pthread_self());
}

// Whether the calling thread holds the lock of stream (one whose lock is readable).
bool heldByThisThread(FILE* stream)
{
    return ownerOf(streamLockOf(stream)) == thisThread();
}

// Whether the lock of stream reads as that of the C library this was built for: taken
// twice and let go by the calling thread, which no other thread may hold it against, its
// owner and count say so at each step. Otherwise no piece tells a print that goes on.
bool streamLockReadable(FILE* stream)
{
    StreamLock const* const held = streamLockOf(stream);
    if (held == nullptr || ownerOf(held) != nullptr || held->count != 0) {
        return false;
    }
    ::flockfile(stream);
    bool readable = ownerOf(held) == thisThread() && held->count == 1;
    ::flockfile(stream);
    readable = readable && held->count == 2;
    ::funlockfile(stream);
    readable = readable && ownerOf(held) == thisThread() && held->count == 1;
    ::funlockfile(stream);
    return readable && ownerOf(held) == nullptr && held->count == 0;
}

// Hands everything over, waiting as long as the console needs; what it took, less than
// size when it failed.
size_t writeAll(int fd, char const* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t const n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The shared description was made non-blocking by another holder.
            pollfd ready{fd, POLLOUT, 0};
            (void)::poll(&ready, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return done;
}

// A console written by a thread of its own: what it is handed goes into a bounded ring,
// which the thread writes out in order, waiting as long as the console takes. The thread
// is started at the first line and holds its own description, so that neither outlives
// what they use. A write that fails (its reader gone) drops what the ring holds, counted
// by stream; the lines after it are tried again, so that a reader that comes back gets
// them, on a line of their own when the failed write left one unfinished.
class QueueWriter {
public:
    // Null when the descriptor cannot be held.
    static std::shared_ptr<QueueWriter> make(int fd)
    {
        int const own = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (own < 0) {
            return nullptr;
        }
        std::shared_ptr<QueueWriter> writer(new (std::nothrow) QueueWriter(own));
        if (writer == nullptr) {
            (void)::close(own);
        }
        return writer;
    }

    ~QueueWriter() { (void)::close(mFd); }
    QueueWriter(QueueWriter const&) = delete;
    QueueWriter& operator=(QueueWriter const&) = delete;

    // As much of stream's text as the ring has room for, without waiting. A count of
    // dropped lines (carried, the number it says) is taken whole or not at all, and
    // carried goes back to the stream's failed lines when it cannot be written.
    size_t take(std::shared_ptr<QueueWriter> const& self, int stream, char const* data, size_t size,
                unsigned long carried)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mBroken || (!mStarted && !start(self))) {
            return 0;
        }
        size_t passed = 0;
        if (carried > 0) {
            // Said at a line's start: a line whose end was being passed over has ended.
            mSkipping[stream] = false;
        } else if (mSkipping[stream]) {
            // The rest of a line dropped when the console failed goes with it.
            auto const* const lineEnd = static_cast<char const*>(std::memchr(data, '\n', size));
            if (lineEnd == nullptr) {
                return size;
            }
            mSkipping[stream] = false;
            passed = static_cast<size_t>(lineEnd + 1 - data);
            data += passed;
            size -= passed;
        }
        size_t const room = kRing - mSize;
        if (size == 0 || room == 0 || (carried > 0 && size > room)) {
            return passed;
        }
        size_t const taken = std::min(size, room);
        size_t const tail = (mHead + mSize) % kRing;
        size_t const first = std::min(taken, kRing - tail);
        std::memcpy(mRing + tail, data, first);
        std::memcpy(mRing, data + first, taken - first);
        mSize += taken;
        if (carried == 0 && !mPieces.empty() && mPieces.back().stream == stream && mPieces.back().carried == 0) {
            mPieces.back().size += taken;
        } else {
            mPieces.push_back(Piece{taken, stream, carried});
        }
        mWake.notify_one();
        return passed + taken;
    }

    // Lines of stream the console failed to take since last asked.
    unsigned long takeFailed(int stream)
    {
        std::lock_guard<std::mutex> lock(mLock);
        unsigned long const failed = mFailed[stream];
        mFailed[stream] = 0;
        return failed;
    }

    // Waits until everything handed over has been written or dropped, at most until
    // deadline; false when the deadline came first.
    bool waitWritten(timespec const& deadline)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mWritten.wait_until(lock, steadyAt(deadline), [this] { return mSize == 0 || mBroken; });
    }

    // The thread ends once it has written what it holds.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        mWake.notify_one();
    }

private:
    static constexpr size_t kRing = ConsoleOutlet::kMaxQueued;

    // A run of the ring's bytes from one stream; a count line is one of its own.
    struct Piece {
        size_t size;
        int stream;
        unsigned long carried;
    };

    explicit QueueWriter(int fd) : mFd(fd) {}

    // Under mLock.
    bool start(std::shared_ptr<QueueWriter> const& self)
    {
        auto* const held = new (std::nothrow) std::shared_ptr<QueueWriter>(self);
        pthread_attr_t attributes;
        bool started = held != nullptr && pthread_attr_init(&attributes) == 0;
        if (started) {
            pthread_t thread;
            started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                      pthread_create(&thread, &attributes, &QueueWriter::run, held) == 0;
            (void)pthread_attr_destroy(&attributes);
        }
        if (!started) {
            delete held;
            mBroken = true;
            return false;
        }
        mStarted = true;
        return true;
    }

    static void* run(void* held)
    {
        std::shared_ptr<QueueWriter> const self = std::move(*static_cast<std::shared_ptr<QueueWriter>*>(held));
        delete static_cast<std::shared_ptr<QueueWriter>*>(held);
        self->drain();
        return nullptr;
    }

    void drain()
    {
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            mWake.wait(lock, [this] { return mSize > 0 || mStopping; });
            if (mSize == 0) {
                return;
            }
            // The bytes being written stay counted in the ring, and nobody else touches them.
            size_t const head = mHead;
            size_t const size = std::min(mSize, kRing - head);
            bool const breakFirst = mLineCut;
            lock.unlock();
            // After a failed write that cut a line, what comes next begins a line of its own.
            bool const lineBegins = !breakFirst || writeAll(mFd, "\n", 1) == 1;
            size_t const written = lineBegins ? writeAll(mFd, mRing + head, size) : 0;
            lock.lock();
            if (written > 0) {
                mMidLine = mRing[head + written - 1] != '\n';
            } else if (lineBegins && breakFirst) {
                mMidLine = false;
            }
            mLineCut = false;
            pass(written);
            if (written < size) {
                dropAll();
                mLineCut = mMidLine;
            }
            if (mSize == 0) {
                mWritten.notify_all();
            }
        }
    }

    // Under mLock: the first size bytes of the ring are gone.
    void pass(size_t size)
    {
        mHead = (mHead + size) % kRing;
        mSize -= size;
        while (size > 0) {
            Piece& piece = mPieces.front();
            size_t const gone = std::min(size, piece.size);
            piece.size -= gone;
            size -= gone;
            if (piece.size == 0) {
                mPieces.pop_front();
            }
        }
    }

    // Under mLock: the console failed; what the ring holds is dropped, each line counted
    // once for its stream, and the rest of a line left unfinished is passed over.
    void dropAll()
    {
        bool ends[2] = {true, true};
        size_t at = mHead;
        for (Piece const& piece : mPieces) {
            if (piece.carried > 0) {
                mFailed[piece.stream] += piece.carried;
                ends[piece.stream] = true;
            } else {
                unsigned long lines = 0;
                for (size_t i = 0; i < piece.size; ++i) {
                    lines += mRing[(at + i) % kRing] == '\n' ? 1 : 0;
                }
                mFailed[piece.stream] += lines;
                ends[piece.stream] = mRing[(at + piece.size - 1) % kRing] == '\n';
            }
            at = (at + piece.size) % kRing;
        }
        for (int stream = 0; stream < 2; ++stream) {
            if (!ends[stream]) {
                ++mFailed[stream];
                mSkipping[stream] = true;
            }
        }
        std::deque<Piece>().swap(mPieces);
        mHead = 0;
        mSize = 0;
    }

    int const mFd;
    std::mutex mLock;
    std::condition_variable mWake;
    std::condition_variable mWritten;
    char mRing[kRing];
    size_t mHead = 0;
    size_t mSize = 0;
    std::deque<Piece> mPieces;
    unsigned long mFailed[2] = {0, 0};
    bool mSkipping[2] = {false, false};
    // Whether what the console took last leaves a line unfinished, and whether that line
    // was cut by a failed write, so that a line break goes first.
    bool mMidLine = false;
    bool mLineCut = false;
    bool mStarted = false;
    bool mStopping = false;
    bool mBroken = false; // no thread could be started
};

} // namespace

struct ConsoleOutlet::Console {
    explicit Console(int consoleFd) : fd(consoleFd)
    {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            return;
        }
        if (S_ISREG(st.st_mode)) {
            // A plain file never waits (a full disk fails at once); through the shared
            // description, so that the file's offset stays the one every holder writes at.
            way = Way::File;
            return;
        }
        if (S_ISSOCK(st.st_mode)) {
            // A socket cannot be opened again; each send alone does not wait.
            way = Way::Socket;
            return;
        }
        // A pipe, a terminal or a device: a description of our own that does not wait. The
        // shared one keeps its blocking mode: that belongs to every process that holds it.
        char path[32];
        (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ownFd = aboveStandard(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (ownFd >= 0) {
            way = Way::OwnDescription;
            return;
        }
        // Not ours to open again (another user's, or no /proc): only a thread of its own
        // may wait on it.
        writer = QueueWriter::make(fd);
        way = writer != nullptr ? Way::Queued : Way::None;
    }

    ~Console()
    {
        if (writer != nullptr) {
            writer->stop();
        }
        if (ownFd >= 0) {
            (void)::close(ownFd);
        }
    }

    Console(Console const&) = delete;
    Console& operator=(Console const&) = delete;

    // One hand-over to the kernel (or the writer) of stream's text that does not wait:
    // the bytes taken, 0 when none were. A reader that has gone takes none. carried is
    // the number a count of dropped lines says (0 for any other text).
    size_t attempt(int stream, char const* data, size_t size, unsigned long carried)
    {
        for (;;) {
            ssize_t n = -1;
            switch (way) {
            case Way::File:
                n = ::write(fd, data, size);
                break;
            case Way::Socket:
                n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Way::OwnDescription:
                n = ::write(ownFd, data, size);
                break;
            case Way::Queued:
                return writer->take(writer, stream, data, size, carried);
            case Way::None:
                return 0;
            }
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            if (errno != EINTR) {
                return 0;
            }
        }
    }

    size_t offer(int stream, char const* data, size_t size, unsigned long carried = 0)
    {
        size_t done = 0;
        while (done < size) {
            size_t const n = attempt(stream, data + done, size - done, carried);
            if (n == 0) {
                break;
            }
            done += n;
        }
        return done;
    }

    // The rest of a line goes before anything else; true once nothing is kept.
    bool sendKept()
    {
        if (kept.empty()) {
            return true;
        }
        kept.erase(0, offer(keptStream, kept.data(), kept.size()));
        if (!kept.empty()) {
            return false;
        }
        std::string().swap(kept);
        return true;
    }

    enum class Way { File, Socket, OwnDescription, Queued, None };

    int const fd;
    int ownFd = -1;
    Way way = Way::None;
    std::shared_ptr<QueueWriter> writer;
    // The end takes it by a deadline (lockBy): a holder may be stuck on the console.
    std::mutex lock;
    // Under lock: the rest of a line the console took the beginning of, and its stream;
    // the stream whose line is begun on the console and not ended yet (null between
    // lines); the lines of another stream waiting for that line to end, and their stream.
    std::string kept;
    int keptStream = 0;
    ConsoleOutlet* owner = nullptr;
    std::string waiting;
    ConsoleOutlet* waiter = nullptr;
    // The streams onto the console so far.
    int streams = 0;
};

ConsoleOutlet::ConsoleOutlet(int fd, char const* streamName)
    : mConsole(new (std::nothrow) Console(fd)), mStreamName(streamName)
{
    if (mConsole != nullptr) {
        mIndex = mConsole->streams++;
    }
}

ConsoleOutlet::ConsoleOutlet(ConsoleOutlet const& sameConsole, char const* streamName)
    : mConsole(sameConsole.mConsole), mStreamName(streamName)
{
    if (mConsole != nullptr) {
        std::lock_guard<std::mutex> lock(mConsole->lock);
        mIndex = std::min(mConsole->streams++, 1);
    }
}

ConsoleOutlet::~ConsoleOutlet()
{
    if (mConsole != nullptr) {
        std::lock_guard<std::mutex> lock(mConsole->lock);
        if (mConsole->owner == this) {
            mConsole->owner = nullptr;
        }
        if (mConsole->waiter == this) {
            std::string().swap(mConsole->waiting);
            mConsole->waiter = nullptr;
        }
    }
}

unsigned long ConsoleOutlet::dropped() const
{
    if (mConsole == nullptr) {
        return mDropped;
    }
    std::lock_guard<std::mutex> lock(mConsole->lock);
    return mDropped + mDroppedBehind;
}

void ConsoleOutlet::printsFor(FILE* stream, bool unbuffered)
{
    if (mConsole == nullptr) {
        return;
    }
    bool const told = unbuffered && stream != nullptr && streamLockReadable(stream);
    std::lock_guard<std::mutex> lock(mConsole->lock);
    mStream = stream;
    mPiecesTold = told;
    mPrintGoesOn = false;
}

bool ConsoleOutlet::written() const
{
    return mConsole != nullptr && mConsole->way == Console::Way::Queued;
}

bool ConsoleOutlet::finish(timespec const& deadline)
{
    if (mConsole == nullptr) {
        return true;
    }
    {
        // A holder stuck on the console (a write into a file system that stopped
        // answering) would hold the end past its deadline: the console is passed over.
        if (!lockBy(mConsole->lock, deadline)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mConsole->lock, std::adopt_lock);
        // Nobody finishes a line from here on.
        if (mConsole->owner != nullptr) {
            mConsole->owner->mLine = Line::Start;
            mConsole->owner = nullptr;
        }
        sendWaiting();
    }
    return mConsole->writer == nullptr || mConsole->writer->waitWritten(deadline);
}

size_t ConsoleOutlet::put(char const* text, size_t size)
{
    if (text == nullptr || size == 0 || mConsole == nullptr) {
        return size;
    }
    std::lock_guard<std::mutex> lock(mConsole->lock);
    mPrintGoesOn = mPiecesTold && !heldByThisThread(mStream);
    take(text, size);
    return size;
}

bool ConsoleOutlet::putBy(char const* text, size_t size, timespec const& deadline)
{
    if (text == nullptr || size == 0 || mConsole == nullptr) {
        return true;
    }
    if (!lockBy(mConsole->lock, deadline)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mConsole->lock, std::adopt_lock);
    take(text, size);
    return true;
}

// Under the console's lock: text handed over, in whatever pieces it comes.
void ConsoleOutlet::take(char const* text, size_t size)
{
    char const* at = text;
    char const* const end = text + size;
    if (mLine != Line::Start) {
        auto const* const lineEnd = static_cast<char const*>(std::memchr(at, '\n', size));
        char const* const pieceEnd = lineEnd == nullptr ? end : lineEnd + 1;
        if (mLine == Line::Taking) {
            takeRest(at, static_cast<size_t>(pieceEnd - at), lineEnd != nullptr);
        } else if (mLine == Line::Waiting) {
            waitRest(at, static_cast<size_t>(pieceEnd - at), lineEnd != nullptr);
        } else if (lineEnd != nullptr) {
            // The end of a line whose beginning was dropped, and counted, goes with it.
            mLine = Line::Start;
        }
        at = pieceEnd;
    }
    if (at < end) {
        beginLines(at, static_cast<size_t>(end - at));
    }
    // Lines of the other stream that waited go once this one's line has ended, and this
    // stream's once the other's print has returned.
    freeIdleOwner();
    if (mConsole->owner == nullptr) {
        sendWaiting();
    }
}

// Whether a print of this stream is under way in another thread (or, without a stream to
// ask, may be).
bool ConsoleOutlet::printing() const
{
    if (mStream == nullptr || mPrintGoesOn) {
        return true;
    }
    if (::ftrylockfile(mStream) != 0) {
        return true;
    }
    ::funlockfile(mStream);
    return false;
}

// A line begun on the console by another stream whose print has returned holds the
// console no longer: what that stream prints next begins a line of its own.
void ConsoleOutlet::freeIdleOwner()
{
    ConsoleOutlet* const owner = mConsole->owner;
    if (owner == nullptr || owner == this || owner->printing()) {
        return;
    }
    owner->mLine = Line::Start;
    mConsole->owner = nullptr;
}

// Lines from their beginning: after the other stream's lines that waited, behind the
// other stream's line while its print hands it over, else onto the console.
void ConsoleOutlet::beginLines(char const* data, size_t size)
{
    Console& console = *mConsole;
    freeIdleOwner();
    if (console.owner == nullptr) {
        sendWaiting();
    }
    if (console.waiter == this || (console.owner != nullptr && console.owner != this)) {
        wait(data, size);
    } else if (ready()) {
        begin(data, size);
    } else {
        dropLines(data, size);
    }
}

// Whether a line may begin now: nothing kept is left, no other stream's line is begun on
// the console, and this stream's count of dropped lines has gone.
bool ConsoleOutlet::ready()
{
    Console& console = *mConsole;
    if (console.writer != nullptr) {
        mDropped += console.writer->takeFailed(mIndex);
    }
    if (!console.sendKept()) {
        return false;
    }
    if (console.owner != nullptr && console.owner != this) {
        return false;
    }
    return mDropped == 0 || sayDropped();
}

bool ConsoleOutlet::sayDropped()
{
    char line[192];
    int const printed = std::snprintf(line, sizeof line, "%s: %lu line(s) dropped while %s took none\n",
                                      program_invocation_short_name, mDropped, mStreamName);
    if (printed <= 0) {
        return true;
    }
    size_t const size = std::min(static_cast<size_t>(printed), sizeof line - 1);
    line[size - 1] = '\n';
    Console& console = *mConsole;
    size_t const taken = console.offer(mIndex, line, size, mDropped);
    if (taken == 0) {
        return false;
    }
    mDropped = 0;
    if (taken < size) {
        console.kept.assign(line + taken, size - taken);
        console.keptStream = mIndex;
        return false;
    }
    return true;
}

// Lines from their beginning, the console free: as much as it takes goes; a line it took
// the beginning of keeps its rest, the lines after it are dropped.
void ConsoleOutlet::begin(char const* data, size_t size)
{
    Console& console = *mConsole;
    size_t const taken = console.offer(mIndex, data, size);
    if (taken == size) {
        if (data[size - 1] == '\n') {
            mLine = Line::Start;
        } else {
            mLine = Line::Taking;
            console.owner = this;
        }
        return;
    }
    char const* const end = data + size;
    char const* const cut = data + taken;
    auto const* const lastEnd = static_cast<char const*>(::memrchr(data, '\n', taken));
    if (cut == (lastEnd == nullptr ? data : lastEnd + 1)) {
        dropLines(cut, size - taken);
        return;
    }
    auto const* const lineEnd = static_cast<char const*>(std::memchr(cut, '\n', size - taken));
    char const* const restEnd = lineEnd == nullptr ? end : lineEnd + 1;
    mLine = Line::Taking;
    console.owner = this;
    keepRest(cut, static_cast<size_t>(restEnd - cut), lineEnd != nullptr);
    if (restEnd < end) {
        dropLines(restEnd, static_cast<size_t>(end - restEnd));
    }
}

// The next piece of a line the console took the beginning of: it goes, or waits kept.
void ConsoleOutlet::takeRest(char const* data, size_t size, bool ends)
{
    Console& console = *mConsole;
    size_t const taken = console.sendKept() ? console.offer(mIndex, data, size) : 0;
    if (taken < size) {
        keepRest(data + taken, size - taken, ends);
    } else if (ends) {
        mLine = Line::Start;
        console.owner = nullptr;
    }
}

void ConsoleOutlet::keepRest(char const* data, size_t size, bool ends)
{
    Console& console = *mConsole;
    console.keptStream = mIndex;
    // While the line is unfinished its rest leaves room for the line break.
    size_t const room = kMaxKept - console.kept.size();
    if (size < room || (ends && size == room)) {
        console.kept.append(data, size);
        if (ends) {
            mLine = Line::Start;
            console.owner = nullptr;
        }
        return;
    }
    // The rest of a line this long is cut, and the line still ends; what is left of it
    // is passed over.
    console.kept.append(data, room - 1);
    console.kept.push_back('\n');
    console.owner = nullptr;
    mLine = ends ? Line::Start : Line::Dropping;
}

// Lines from their beginning that the console does not take: each counts once, and one
// left unfinished is passed over to its end.
void ConsoleOutlet::dropLines(char const* data, size_t size)
{
    bool const ends = data[size - 1] == '\n';
    mDropped += static_cast<unsigned long>(std::count(data, data + size, '\n')) + (ends ? 0 : 1);
    mLine = ends ? Line::Start : Line::Dropping;
}

// Lines from their beginning that wait for the other stream's line to end: those that
// fit go behind this stream's lines already waiting; the first that does not and the
// ones after it are dropped.
void ConsoleOutlet::wait(char const* data, size_t size)
{
    Console& console = *mConsole;
    size_t const room = kMaxWaiting - console.waiting.size();
    size_t fits = size;
    if (size > room) {
        auto const* const lastEnd = static_cast<char const*>(::memrchr(data, '\n', room));
        fits = lastEnd == nullptr ? 0 : static_cast<size_t>(lastEnd + 1 - data);
    }
    if (fits > 0) {
        console.waiting.append(data, fits);
        console.waiter = this;
        mLine = data[fits - 1] == '\n' ? Line::Start : Line::Waiting;
    }
    if (fits < size) {
        unsigned long const before = mDropped;
        dropLines(data + fits, size - fits);
        behind(before);
    }
}

// Lines dropped since before came after lines that still wait: their count is said
// behind those.
void ConsoleOutlet::behind(unsigned long before)
{
    if (mConsole->waiter == this) {
        mDroppedBehind += mDropped - before;
        mDropped = before;
    }
}

// The next piece of this stream's line that waits: it joins it, or the line no longer
// fits and is dropped whole.
void ConsoleOutlet::waitRest(char const* data, size_t size, bool ends)
{
    Console& console = *mConsole;
    if (size <= kMaxWaiting - console.waiting.size()) {
        console.waiting.append(data, size);
        if (ends) {
            mLine = Line::Start;
        }
        return;
    }
    size_t const lineEnd = console.waiting.rfind('\n');
    console.waiting.resize(lineEnd == std::string::npos ? 0 : lineEnd + 1);
    if (console.waiting.empty()) {
        std::string().swap(console.waiting);
        console.waiter = nullptr;
    }
    ++mDropped;
    behind(mDropped - 1);
    mLine = ends ? Line::Start : Line::Dropping;
}

// Under the console's lock, no line begun on it: the lines that waited go, as their
// stream's, as though printed now.
void ConsoleOutlet::sendWaiting()
{
    Console& console = *mConsole;
    ConsoleOutlet* const waiter = console.waiter;
    if (waiter == nullptr || console.owner != nullptr) {
        return;
    }
    std::string lines;
    lines.swap(console.waiting);
    console.waiter = nullptr;
    waiter->mLine = Line::Start;
    if (lines.empty()) {
        // Its waiting line no longer fitted and went.
    } else if (waiter->ready()) {
        waiter->begin(lines.data(), lines.size());
    } else {
        waiter->dropLines(lines.data(), lines.size());
    }
    waiter->mDropped += waiter->mDroppedBehind;
    waiter->mDroppedBehind = 0;
}

namespace {

void defaultBrokenPipes()
{
    (void)std::signal(SIGPIPE, SIG_DFL);
}

} // namespace

void ignoreBrokenPipes()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
    // A child runs what it executes with the disposition it had at the fork.
    (void)::pthread_atfork(nullptr, nullptr, &defaultBrokenPipes);
}

void openMissingStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one, the ones below being open.
        int const null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            (void)::dup2(null, fd);
            (void)::close(null);
        }
    }
}

namespace {

// The outlets of standard output and standard error once installed; never freed.
ConsoleOutlet* gsOutputOutlet = nullptr;
ConsoleOutlet* gsErrorOutlet = nullptr;

ssize_t writeToOutlet(void* outlet, char const* data, size_t size)
{
    return static_cast<ssize_t>(static_cast<ConsoleOutlet*>(outlet)->put(data, size));
}

// A stream over the outlet, or null (the outlet then goes). Neither is ever freed: any
// thread may print until the process has ended.
FILE* outletStream(ConsoleOutlet* outlet, int mode, char* buffer, size_t size)
{
    if (outlet == nullptr) {
        return nullptr;
    }
    cookie_io_functions_t const io{nullptr, &writeToOutlet, nullptr, nullptr};
    FILE* const stream = ::fopencookie(outlet, "w", io);
    if (stream == nullptr) {
        delete outlet;
        return nullptr;
    }
    (void)std::setvbuf(stream, buffer, mode, size);
    return stream;
}

// Two descriptors onto one pipe, socket, terminal or file.
bool sameConsole(int one, int other)
{
    struct stat a {};
    struct stat b {};
    return ::fstat(one, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

} // namespace

bool installConsoleOutlets()
{
    ConsoleOutlet* const outputOutlet = new (std::nothrow) ConsoleOutlet(STDOUT_FILENO, "standard output");
    ConsoleOutlet* const errorOutlet = outputOutlet != nullptr && sameConsole(STDOUT_FILENO, STDERR_FILENO)
                                           ? new (std::nothrow) ConsoleOutlet(*outputOutlet, "standard error")
                                           : new (std::nothrow) ConsoleOutlet(STDERR_FILENO, "standard error");
    // Line by line, as on a terminal, so that a log collector has each line as it comes;
    // the buffer holds one line at a time.
    static char sOutputBuffer[BUFSIZ];
    FILE* const output = outletStream(outputOutlet, _IOLBF, sOutputBuffer, sizeof sOutputBuffer);
    FILE* const error = outletStream(errorOutlet, _IONBF, nullptr, 0);
    // The C library reads these two names at every call.
    if (output != nullptr) {
        outputOutlet->printsFor(output);
        gsOutputOutlet = outputOutlet;
        stdout = output;
    }
    if (error != nullptr) {
        errorOutlet->printsFor(error, true);
        gsErrorOutlet = errorOutlet;
        stderr = error;
    }
    return output != nullptr && error != nullptr;
}

bool consoleWriterRuns()
{
    return (gsOutputOutlet != nullptr && gsOutputOutlet->written()) ||
           (gsErrorOutlet != nullptr && gsErrorOutlet->written());
}

void sayOnStandardOutput(char const* text, size_t size, timespec const& deadline)
{
    if (gsOutputOutlet != nullptr) {
        (void)gsOutputOutlet->putBy(text, size, deadline);
    }
}

bool finishConsoleOutlets(timespec const& deadline)
{
    bool finished = true;
    for (ConsoleOutlet* outlet : {gsOutputOutlet, gsErrorOutlet}) {
        if (outlet != nullptr && !outlet->finish(deadline)) {
            finished = false;
        }
    }
    return finished;
}

} // namespace qnx
