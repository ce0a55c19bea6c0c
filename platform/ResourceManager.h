// Resource managers: a server process that serves device controls, reads and
// writes on a Unix socket at its path, and the client calls that reach it the
// way they reach any other file.
#pragma once

#include "platform/QnxIoWait.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qnx {

// Client side. A path that is a socket is connected to; anything else (plain
// file, FIFO, device) is opened as a file with these flags and mode, always
// close-on-exec. The open never blocks: a FIFO without the other end fails a
// write-only open with ENXIO; the descriptor is blocking unless O_NONBLOCK was
// asked for. With O_NOFOLLOW a link is never followed, to a socket neither.
// The connect to a socket honours an armed TimerTimeout for the send or reply
// state (ETIMEDOUT): a server that stopped accepting fills its queue of pending
// connections, and a connect waits for room there.
// Returns the descriptor or -1 with errno.
[[nodiscard]] int open(const char* path, int flags, mode_t mode = 0);
// Closes a descriptor of open(); repeated internally while interrupted.
int close(int fd);

// One read or write, returning the count (a read of 0 means the server closed)
// or -1 with errno. On a resource-manager socket a write is delivered as one
// piece and a read returns the data the server sent. Both honour an armed
// TimerTimeout for the send or reply state (ETIMEDOUT), on files and FIFOs
// too, and never fail with EINTR.
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);

// Device control: sends the command and nbytes of data, waits for the server's
// answer and copies its reply bytes (at most nbytes) back into data. Returns
// the server's status, an errno value (0 success), or the errno value of a
// failed exchange (ENOTTY when fd is no resource-manager socket, ESRCH when
// the server went away, ETIMEDOUT after an armed send/reply time-out). *info,
// when given, receives the server's extra result (unchanged when the request
// did not reach the server).
[[nodiscard]] int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info);

// Largest payload of one request or answer (a devctl's data, one piece of a
// write); longer writes are cut into pieces of this size.
constexpr size_t RM_MAX_PAYLOAD = 1u << 20;

// Server side: listens at a path and runs a poll loop on the calling thread,
// handing every request to the handler. Clients are numbered from 1, never
// reusing a number.
class ResourceManagerServer {
public:
    class IHandler {
    public:
        virtual ~IHandler() = default;
        virtual void onConnect(int client) { (void)client; }
        // data holds the request bytes and, on return, the reply bytes (the
        // client takes at most as many as it sent). Returns the status; info is
        // preset to 0.
        virtual int onDevctl(int client, uint32_t command, std::vector<uint8_t>& data, int& info) = 0;
        virtual void onWrite(int client, const uint8_t* data, size_t size) { (void)client, (void)data, (void)size; }
        // The client closed its socket (or its process died), or sent bytes that
        // are no request; it is gone after this call.
        virtual void onDisconnect(int client) { (void)client; }
    };

    explicit ResourceManagerServer(IHandler& handler);
    ~ResourceManagerServer();
    ResourceManagerServer(const ResourceManagerServer&) = delete;
    ResourceManagerServer& operator=(const ResourceManagerServer&) = delete;

    // Creates the socket at path, readable and writable by owner and group
    // only. An existing socket there is replaced; any other file is left alone
    // and the call fails (EEXIST). Returns false with errno on failure.
    [[nodiscard]] bool listen(const std::string& path);

    // Serves until stop() or, with timeoutMs >= 0, until nothing happened for
    // that long. Returns false when the poll itself failed. A stop() that came
    // before run() ends it at once.
    bool run(int timeoutMs = -1);
    // Serves whatever is pending, waiting at most timeoutMs (-1: for ever) for
    // the first event. Returns the number of sockets served (0 when the wait
    // ended without any), or -1 when the poll failed.
    int serveOnce(int timeoutMs);
    // Ends run(); callable from any thread and from a signal handler.
    void stop();

    // Sends data that the client's read() returns. False when the client is
    // unknown or its socket failed (it is then disconnected).
    bool sendData(int client, const void* data, size_t size);
    // Drops a client as if it had closed (onDisconnect is called).
    void disconnect(int client);
    // The client's process as the kernel saw it connect, or -1.
    pid_t clientPid(int client) const;
    // The number of connected clients.
    size_t clientCount() const;
    const std::string& path() const { return mPath; }

private:
    struct Client;
    void acceptClients();
    void readClient(int client);
    bool sendFrame(Client& c, uint32_t kind, int32_t status, int32_t info, const void* data, size_t size);

    IHandler& mHandler;
    std::string mPath;
    Fd mListenFd;
    Fd mWakeFd;
    std::atomic<bool> mStop{false};
    int mNextClient = 1;
    std::map<int, std::unique_ptr<Client>> mClients;
};

} // namespace qnx
