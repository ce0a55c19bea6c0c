// Standard output and standard error that never hold up the thread that prints: a log
// collector that stops reading (a pipe nobody reads, a journal's stream socket, a
// terminal, a full disk) or goes away must not stop or end the process. A line the outlet
// cannot take now is dropped whole and counted; the count is said before the next line it
// takes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace qnx {

// One stream (standard output, standard error) onto a console descriptor, written without
// waiting. Any thread. Lines arrive whole and in order: a line whose beginning the console
// took has its rest kept (at most kMaxKept bytes) and sent before anything else; a line
// whose beginning it did not take is dropped whole, however many pieces it comes in, and
// counts once. Streams onto one console take turns by whole lines: while one stream's
// print is handing a line over, the other stream's lines wait (at most kMaxWaiting bytes)
// and go as soon as that line ends; a line left unfinished by a print that has returned
// holds nobody.
class ConsoleOutlet {
public:
    // fd stays open for the outlet's life and is not closed by it; streamName is said in
    // the count of dropped lines ("standard output").
    ConsoleOutlet(int fd, char const* streamName);
    // A second stream onto the console of another outlet (standard error into the pipe of
    // standard output); either may go first.
    ConsoleOutlet(ConsoleOutlet const& sameConsole, char const* streamName);
    ~ConsoleOutlet();
    ConsoleOutlet(ConsoleOutlet const&) = delete;
    ConsoleOutlet& operator=(ConsoleOutlet const&) = delete;

    // Hands text over; what the console does not take now is dropped, or, when a line
    // was taken in part, its rest is kept and goes first next time. Always returns size.
    size_t put(char const* text, size_t size);
    // The same from a caller that may wait for the console's lock at most until deadline
    // (CLOCK_MONOTONIC): its holder may be stuck on the console (a file system that
    // stopped answering). False, and nothing handed over, when the lock did not come.
    bool putBy(char const* text, size_t size, timespec const& deadline);

    // Lines dropped since the count was last said.
    unsigned long dropped() const;

    // The stream that prints through this outlet: while another thread holds its lock, a
    // print of it is under way. Without one, a line this outlet has begun holds the
    // console until it ends. An unbuffered stream's long print comes in pieces of which
    // only the last comes with the stream's lock held (the C library formats into 8 KiB
    // of its own and hands each full one over without the lock): from an unbuffered
    // stream, a piece handed over by a thread that does not hold the lock leaves its
    // print under way.
    void printsFor(FILE* stream, bool unbuffered = false);

    // The end of the process: lines waiting behind the other stream's line go now, and
    // a console written by a thread of its own has written what it was handed, or
    // deadline (CLOCK_MONOTONIC) has passed. False in the latter case, and when the
    // console's lock did not come by the deadline (its holder is stuck on the console),
    // which passes the console over.
    bool finish(timespec const& deadline);
    // Whether the console is written by a thread of its own.
    bool written() const;

    // A line's rest kept for a console that took its beginning is at most this long;
    // beyond it the line is cut, and still ends with its line break.
    static constexpr size_t kMaxKept = 16 * 1024;
    // A console that cannot be written without waiting (one that cannot be opened again
    // as a description of our own) is written by a thread of its own, which alone waits;
    // it takes at most this much ahead of it.
    static constexpr size_t kMaxQueued = 16 * 1024;
    // Lines of one stream waiting for the other's line to end take at most this much;
    // those that do not fit are dropped and counted.
    static constexpr size_t kMaxWaiting = 16 * 1024;

    struct Console; // shared by the streams onto one console

private:
    // Where this stream's last piece left its line: between lines; begun on the console;
    // passed over to its end; begun among the lines waiting for the other stream.
    enum class Line { Start, Taking, Dropping, Waiting };

    void take(char const* text, size_t size);
    bool printing() const;
    void freeIdleOwner();
    void beginLines(char const* data, size_t size);
    bool ready();
    bool sayDropped();
    void begin(char const* data, size_t size);
    void takeRest(char const* data, size_t size, bool ends);
    void keepRest(char const* data, size_t size, bool ends);
    void dropLines(char const* data, size_t size);
    void wait(char const* data, size_t size);
    void waitRest(char const* data, size_t size, bool ends);
    void behind(unsigned long before);
    void sendWaiting();

    std::shared_ptr<Console> mConsole;
    char const* mStreamName;
    // Which of the console's streams this is (0 or 1).
    int mIndex = 0;
    FILE* mStream = nullptr;
    // Whether the lock of mStream tells pieces of a print that goes on (an unbuffered
    // stream whose lock's owner can be read), and under the console's lock, whether this
    // stream's last piece was one.
    bool mPiecesTold = false;
    bool mPrintGoesOn = false;
    // Under the console's lock: where this stream's last piece left its line, and the
    // lines dropped since the count was said.
    Line mLine = Line::Start;
    unsigned long mDropped = 0;
    // Dropped after lines of this stream that still wait; said behind them.
    unsigned long mDroppedBehind = 0;
};

// Ignores SIGPIPE in the process, so that a reader of its output that goes costs lines,
// not the process; a child it starts (libdbus may start one) has the default again.
// Called by main before any thread starts.
void ignoreBrokenPipes();

// Opens each of descriptors 0, 1 and 2 that is not open on /dev/null, so that no file,
// socket or pipe of the process ever takes the place of a standard descriptor (a launcher
// may start it with some closed). Called first by main, before anything is opened.
void openMissingStandardDescriptors();

// Makes stdout and stderr streams over outlets on descriptors 1 and 2, so that every
// printf, fputs and perror of the process, and of the libraries in it, goes through
// them: standard output line by line, standard error unbuffered. Descriptors 1 and 2 on
// one console share it. Called once by main before any other thread runs; false when a
// stream could not be made (that one is left as it was).
bool installConsoleOutlets();

// Whether standard output or standard error is written by a thread of its own (a
// console that cannot be opened again): the end then leaves it time to write.
bool consoleWriterRuns();

// Hands text to standard output's outlet past stdio's stream and its lock, for the last
// words of an end whose other threads may be stuck anywhere: it waits for the outlet's
// lock at most until deadline (CLOCK_MONOTONIC), and the text is passed over when that
// did not come.
void sayOnStandardOutput(char const* text, size_t size, timespec const& deadline);

// Before the process ends: lines waiting behind the other stream's unfinished line go,
// and what the consoles' own threads were handed is written, waiting at most until
// deadline (CLOCK_MONOTONIC); a console whose lock does not come by then is passed over.
// False when something was left unwritten at the deadline.
bool finishConsoleOutlets(timespec const& deadline);

} // namespace qnx
