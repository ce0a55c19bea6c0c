// An anonymous pipe owning both ends; the dispatcher's wake-up channel.
#pragma once

namespace vivizu {

class Pipe {
public:
    Pipe() = default;
    ~Pipe();
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;

    // Ends whose flag is false are made non-blocking; on any failure nothing is kept.
    [[nodiscard]] bool open(bool blockingRead, bool blockingWrite);
    bool close();
    [[nodiscard]] int read(void* buffer, unsigned int size);
    [[nodiscard]] int write(void const* buffer, unsigned int size);
    int getReadFd() const { return mReadFd; }
    int getWriteFd() const { return mWriteFd; }

private:
    int mReadFd = -1;
    int mWriteFd = -1;
};

} // namespace vivizu
