#include "platform/ConsoleOutlet.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Hands everything over, waiting as long as the console needs; false when it fails.
bool writeAll(int fd, char const* data, size_t size)
{
    while (size > 0) {
        ssize_t const n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The shared description was made non-blocking by another holder.
            pollfd ready{fd, POLLOUT, 0};
            (void)::poll(&ready, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A console written by a thread of its own: what it is handed goes into a bounded ring,
// which the thread writes out in order, waiting as long as the console takes. The thread
// is started at the first line and holds its own description, so that neither outlives
// what they use.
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

    // As much as the ring has room for, without waiting; 0 once the console has failed.
    size_t take(std::shared_ptr<QueueWriter> const& self, char const* data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mFailed || (!mStarted && !start(self))) {
            return 0;
        }
        size_t const taken = std::min(size, kRing - mSize);
        size_t const tail = (mHead + mSize) % kRing;
        size_t const first = std::min(taken, kRing - tail);
        std::memcpy(mRing + tail, data, first);
        std::memcpy(mRing, data + first, taken - first);
        mSize += taken;
        if (taken > 0) {
            mWake.notify_one();
        }
        return taken;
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
            mFailed = true;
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
            lock.unlock();
            bool const written = writeAll(mFd, mRing + head, size);
            lock.lock();
            if (!written) {
                // A console that failed (its reader gone) takes nothing more.
                mFailed = true;
                mSize = 0;
                return;
            }
            mHead = (head + size) % kRing;
            mSize -= size;
        }
    }

    int const mFd;
    std::mutex mLock;
    std::condition_variable mWake;
    char mRing[kRing];
    size_t mHead = 0;
    size_t mSize = 0;
    bool mStarted = false;
    bool mStopping = false;
    bool mFailed = false;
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

    // One hand-over to the kernel (or the writer) that does not wait: the bytes taken, 0
    // when none were. A reader that has gone takes none.
    size_t attempt(char const* data, size_t size)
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
                return writer->take(writer, data, size);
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

    size_t offer(char const* data, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            size_t const n = attempt(data + done, size - done);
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
        kept.erase(0, offer(kept.data(), kept.size()));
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
    std::mutex lock;
    // Under lock: the rest of a line the console took the beginning of, and the stream
    // whose line is begun on the console and not ended yet (null between lines).
    std::string kept;
    ConsoleOutlet const* owner = nullptr;
};

ConsoleOutlet::ConsoleOutlet(int fd, char const* streamName)
    : mConsole(new (std::nothrow) Console(fd)), mStreamName(streamName)
{
}

ConsoleOutlet::ConsoleOutlet(ConsoleOutlet const& sameConsole, char const* streamName)
    : mConsole(sameConsole.mConsole), mStreamName(streamName)
{
}

ConsoleOutlet::~ConsoleOutlet()
{
    if (mConsole != nullptr) {
        std::lock_guard<std::mutex> lock(mConsole->lock);
        if (mConsole->owner == this) {
            mConsole->owner = nullptr;
        }
    }
}

unsigned long ConsoleOutlet::dropped() const
{
    if (mConsole == nullptr) {
        return mDropped;
    }
    std::lock_guard<std::mutex> lock(mConsole->lock);
    return mDropped;
}

size_t ConsoleOutlet::put(char const* text, size_t size)
{
    if (text == nullptr || size == 0 || mConsole == nullptr) {
        return size;
    }
    std::lock_guard<std::mutex> lock(mConsole->lock);
    char const* at = text;
    char const* const end = text + size;
    if (mLine != Line::Start) {
        auto const* const lineEnd = static_cast<char const*>(std::memchr(at, '\n', size));
        char const* const pieceEnd = lineEnd == nullptr ? end : lineEnd + 1;
        if (mLine == Line::Taking) {
            takeRest(at, static_cast<size_t>(pieceEnd - at), lineEnd != nullptr);
        } else if (lineEnd != nullptr) {
            // The end of a line whose beginning was dropped, and counted, goes with it.
            mLine = Line::Start;
        }
        at = pieceEnd;
    }
    if (at < end) {
        if (ready()) {
            begin(at, static_cast<size_t>(end - at));
        } else {
            dropLines(at, static_cast<size_t>(end - at));
        }
    }
    return size;
}

// Whether a line may begin now: nothing kept is left, no other stream's line is begun on
// the console, and this stream's count of dropped lines has gone.
bool ConsoleOutlet::ready()
{
    Console& console = *mConsole;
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
    size_t const taken = console.offer(line, size);
    if (taken == 0) {
        return false;
    }
    mDropped = 0;
    if (taken < size) {
        console.kept.assign(line + taken, size - taken);
        return false;
    }
    return true;
}

// Lines from their beginning, the console free: as much as it takes goes; a line it took
// the beginning of keeps its rest, the lines after it are dropped.
void ConsoleOutlet::begin(char const* data, size_t size)
{
    Console& console = *mConsole;
    size_t const taken = console.offer(data, size);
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
    size_t const taken = console.sendKept() ? console.offer(data, size) : 0;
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
        stdout = output;
    }
    if (error != nullptr) {
        stderr = error;
    }
    return output != nullptr && error != nullptr;
}

} // namespace qnx
