// Standard output and standard error that never hold up the thread that prints: a log
// collector that stops reading (a pipe nobody reads, a journal's stream socket, a
// terminal, a full disk) must not stop a thread of the process. A line the outlet cannot
// take now is dropped and counted; the count is said before the next line it takes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace qnx {

// One console descriptor written without waiting. Any thread; one lock, held only while
// bytes are handed to the kernel without waiting, keeps lines whole and in order.
class ConsoleOutlet {
public:
    // fd stays open for the outlet's life and is not closed by it; streamName is said in
    // the count of dropped lines ("standard output").
    ConsoleOutlet(int fd, char const* streamName);
    ~ConsoleOutlet();
    ConsoleOutlet(ConsoleOutlet const&) = delete;
    ConsoleOutlet& operator=(ConsoleOutlet const&) = delete;

    // Hands text over; what the descriptor does not take now is dropped, or, when a line
    // was taken in part, its rest is kept and goes first next time. Always returns size.
    size_t put(char const* text, size_t size);

    // Lines dropped since the count was last said.
    unsigned long dropped() const;

    // A line's rest kept for a descriptor that took its beginning is at most this long;
    // beyond it the line is cut.
    static constexpr size_t kMaxKept = 16 * 1024;

private:
    enum class Way { File, Socket, OwnDescription, Polled, None };

    size_t offer(char const* data, size_t size);
    long attempt(char const* data, size_t size);
    bool sendKept();
    bool sayDropped();
    void keep(char const* data, size_t size);
    void drop(char const* data, size_t size);

    int mFd;
    int mOwnFd = -1;
    Way mWay = Way::None;
    char const* mStreamName;
    mutable std::mutex mLock;
    std::string mKept;
    unsigned long mDropped = 0;
    bool mMidLine = false; // the last byte handed over ended no line
};

// Makes stdout and stderr streams over outlets on descriptors 1 and 2, so that every
// printf, fputs and perror of the process, and of the libraries in it, goes through
// them: standard output line by line, standard error unbuffered. Called once by main
// before any other thread runs; false when a stream could not be made (that one is left
// as it was).
bool installConsoleOutlets();

} // namespace qnx
