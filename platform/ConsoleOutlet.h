// Standard output and standard error that never hold up the thread that prints: a log
// collector that stops reading (a pipe nobody reads, a journal's stream socket, a
// terminal, a full disk) or goes away must not stop or end the process. A line the outlet
// cannot take now is dropped whole and counted; the count is said before the next line it
// takes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qnx {

// One stream (standard output, standard error) onto a console descriptor, written without
// waiting. Any thread. Lines arrive whole and in order: a line whose beginning the console
// took has its rest kept (at most kMaxKept bytes) and sent before anything else; a line
// whose beginning it did not take is dropped whole, however many pieces it comes in, and
// counts once. Streams onto one console take turns by whole lines.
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

    // Lines dropped since the count was last said.
    unsigned long dropped() const;

    // A line's rest kept for a console that took its beginning is at most this long;
    // beyond it the line is cut, and still ends with its line break.
    static constexpr size_t kMaxKept = 16 * 1024;
    // A console that cannot be written without waiting (one that cannot be opened again
    // as a description of our own) is written by a thread of its own, which alone waits;
    // it takes at most this much ahead of it.
    static constexpr size_t kMaxQueued = 16 * 1024;

    struct Console; // shared by the streams onto one console

private:
    enum class Line { Start, Taking, Dropping };

    bool ready();
    bool sayDropped();
    void begin(char const* data, size_t size);
    void takeRest(char const* data, size_t size, bool ends);
    void keepRest(char const* data, size_t size, bool ends);
    void dropLines(char const* data, size_t size);

    std::shared_ptr<Console> mConsole;
    char const* mStreamName;
    // Under the console's lock: where this stream's last piece left its line, and the
    // lines dropped since the count was said.
    Line mLine = Line::Start;
    unsigned long mDropped = 0;
};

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

} // namespace qnx
