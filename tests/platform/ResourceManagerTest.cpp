// Resource-manager servers and the client calls that reach them.
#include "platform/ResourceManager.h"
#include "platform/QnxMsg.h"
#include "platform/ResourceManagerFrame.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FullListenQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using testsupport::ChildProcess;

namespace {

constexpr uint32_t kEcho = 0xC0200504; // answers the bytes reversed, info = size
constexpr uint32_t kPush = 0x00000001; // sends "pushed" as data before answering
constexpr uint32_t kQuit = 0x00000002;

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rmtestXXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Echoes devctls, turns writes into data for the client's reads and records
// who came and went.
class EchoHandler : public qnx::ResourceManagerServer::IHandler {
public:
    // Set by the owner after construction, because the server's constructor already needs the
    // handler. It must be in place before the first request is served.
    qnx::ResourceManagerServer* server = nullptr;
    int connects = 0;
    int disconnects = 0;
    int lastGone = 0;
    bool quit = false;

    void onConnect(int) override { ++connects; }
    // The return value becomes the result of the client's devctl; data and info travel back with
    // it. Unknown commands answer ENOSYS with info -5, which lets a test see that info arrives
    // along with an error too.
    int onDevctl(int client, uint32_t command, std::vector<uint8_t>& data, int& info) override
    {
        if (command == kEcho) {
            std::reverse(data.begin(), data.end());
            info = int(data.size());
            return 0;
        }
        if (command == kPush) {
            // Sent before returning, so the data is on its way ahead of the answer the client is
            // waiting for.
            server->sendData(client, "pushed", 6);
            return 0;
        }
        if (command == kQuit) {
            // Tells an end the client asked for from run() returning for another reason; the
            // server process turns this into exit code 0 or 2.
            quit = true;
            server->stop();
            return 0;
        }
        info = -5;
        return ENOSYS;
    }
    void onWrite(int client, const uint8_t* data, size_t size) override { server->sendData(client, data, size); }
    void onDisconnect(int client) override
    {
        ++disconnects;
        lastGone = client;
    }
};

// A server in a child process; ready once the child says so.
struct ServerProcess {
    std::string path;
    ChildProcess child;
    explicit ServerProcess(const std::string& p)
        : path(p), child([p](ChildProcess::Link& link) {
              EchoHandler handler;
              qnx::ResourceManagerServer server(handler);
              handler.server = &server;
              if (!server.listen(p))
                  return 1;
              // Reported only once listen has succeeded, so an open right after the constructor
              // finds the socket. If listen fails, the child ends without a word and the parent's
              // get reports it.
              link.put(1);
              server.run();
              return handler.quit ? 0 : 2;
          })
    {
        long ready = 0;
        EXPECT_TRUE(child.link().get(ready));
    }
};

TEST(ResourceManager, DevctlRoundTripToAnotherProcess)
{
    TempDir dir;
    ServerProcess server(dir.path + "/servicebroker");
    const int fd = qnx::open(server.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // More than 256 bytes, so the values wrap: the last byte is 279 % 256 = 23 and comes back
    // first, while the 0 from the front ends up last.
    uint8_t data[280];
    for (size_t i = 0; i < sizeof(data); ++i)
        data[i] = uint8_t(i);
    int info = -1;
    EXPECT_EQ(qnx::devctl(fd, int(kEcho), data, sizeof(data), &info), 0);
    EXPECT_EQ(info, 280);
    EXPECT_EQ(data[0], 279 % 256);
    EXPECT_EQ(data[279], 0);
    // An error status comes back as the result, with the server's info.
    EXPECT_EQ(qnx::devctl(fd, 0x1234, data, 4, &info), ENOSYS);
    EXPECT_EQ(info, -5);
    EXPECT_EQ(qnx::devctl(fd, int(kQuit), nullptr, 0, nullptr), 0);
    EXPECT_EQ(server.child.wait(), 0);
    // The server is gone: the request cannot reach it and info stays as it was.
    info = -1;
    EXPECT_EQ(qnx::devctl(fd, int(kEcho), data, 4, &info), ESRCH);
    EXPECT_EQ(info, -1);
    EXPECT_EQ(qnx::close(fd), 0);
}

TEST(ResourceManager, WritesAndServerDataReachTheClientsReads)
{
    TempDir dir;
    ServerProcess server(dir.path + "/dev");
    const int fd = qnx::open(server.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Data the server sends while a devctl waits is kept for the next read.
    EXPECT_EQ(qnx::devctl(fd, int(kPush), nullptr, 0, nullptr), 0);
    const std::string text = "mk:radiomux";
    EXPECT_EQ(qnx::write(fd, text.c_str(), text.size() + 1), ssize_t(text.size() + 1));
    char buf[64] = {};
    // Taking 4 of the 6 pushed bytes leaves 2 for the next read. That read has room for 64 but
    // stops at the end of this piece and does not go on into the echoed text.
    EXPECT_EQ(qnx::read(fd, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "push");
    EXPECT_EQ(qnx::read(fd, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "ed");
    EXPECT_EQ(qnx::read(fd, buf, sizeof(buf)), ssize_t(text.size() + 1));
    EXPECT_STREQ(buf, text.c_str());
    // A write longer than one frame arrives whole.
    std::string big(qnx::RM_MAX_PAYLOAD + 1000, 'x');
    // A different last byte shows that the end of the data arrived, and in its place.
    big.back() = 'y';
    EXPECT_EQ(qnx::write(fd, big.data(), big.size()), ssize_t(big.size()));
    std::string back;
    // A single read may return less than was written, so the pieces are collected until the length
    // is right.
    while (back.size() < big.size()) {
        std::vector<char> chunk(100000);
        const ssize_t n = qnx::read(fd, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        back.append(chunk.data(), size_t(n));
    }
    EXPECT_EQ(back, big);
    EXPECT_EQ(qnx::devctl(fd, int(kQuit), nullptr, 0, nullptr), 0);
    EXPECT_EQ(server.child.wait(), 0);
    // With the server gone and nothing left to read, the result is end of file and not an error.
    EXPECT_EQ(qnx::read(fd, buf, sizeof(buf)), 0);
    qnx::close(fd);
}

// A server in this process, served by the test between its steps.
struct LocalServer {
    TempDir dir;
    // The member order matters: path needs dir, and server needs handler. Destruction runs
    // backwards, so the server is gone before its directory is removed.
    std::string path = dir.path + "/rm";
    EchoHandler handler;
    qnx::ResourceManagerServer server{handler};
    LocalServer()
    {
        handler.server = &server;
        EXPECT_TRUE(server.listen(path));
    }
    // Serves until the condition holds, within a bound.
    template <typename Cond>
    bool serveUntil(Cond cond)
    {
        // The condition is checked before each round and once more after the last, so a change
        // made by the final serveOnce still counts.
        for (int i = 0; i < 200 && !cond(); ++i)
            if (server.serveOnce(50) < 0)
                return false;
        return cond();
    }
};

// A plain socket connection that goes around qnx::open, so a test can send bytes a proper client
// would not. Returns -1 when the connection fails.
int rawConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// size is the length the header claims and payloadSent is what really follows. Letting them differ
// makes the broken frames: ShortPayload claims 100 bytes and sends 10.
std::string frameBytes(uint32_t magic, uint32_t kind, uint32_t size, size_t payloadSent)
{
    const qnx::rm::FrameHeader h{magic, kind, kEcho, 0, 0, size};
    std::string s(reinterpret_cast<const char*>(&h), sizeof(h));
    return s + std::string(payloadSent, 'p');
}

struct Garbage {
    const char* name;
    std::string bytes;
};

void PrintTo(const Garbage& g, std::ostream* os)
{
    *os << g.name;
}

class GarbledPeer : public ::testing::TestWithParam<Garbage> {};

TEST_P(GarbledPeer, IsDroppedAndTheServerServesOthers)
{
    LocalServer local;
    const int bad = rawConnect(local.path);
    ASSERT_GE(bad, 0);
    const std::string& bytes = GetParam().bytes;
    // The server has not accepted yet; the kernel completes the connection and holds the bytes.
    // The close that follows is what tells the server that the rest of a short frame is not
    // coming.
    ASSERT_EQ(::send(bad, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ::close(bad);
    EXPECT_TRUE(local.serveUntil([&] { return local.handler.disconnects == 1; }));
    EXPECT_EQ(local.server.clientCount(), 0u);

    // A well-behaved client in another process is still served.
    ChildProcess client([&](ChildProcess::Link&) {
        const int fd = qnx::open(local.path.c_str(), O_RDWR);
        uint8_t data[3] = {1, 2, 3};
        int info = 0;
        if (qnx::devctl(fd, int(kEcho), data, 3, &info) != 0 || data[0] != 3 || info != 3)
            return 1;
        return 0;
    });
    // wait(0) does not block and is negative while the client still runs, so this thread can serve
    // the very request the client is waiting on.
    EXPECT_TRUE(local.serveUntil([&] { return client.wait(0) >= 0; }));
    EXPECT_EQ(client.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GarbledPeer,
    ::testing::Values(Garbage{"ShortHeader", "RMF"},
                      Garbage{"BadMagic", frameBytes(0xdeadbeef, qnx::rm::KIND_DEVCTL, 0, 0)},
                      Garbage{"AnswerKindFromClient", frameBytes(qnx::rm::FRAME_MAGIC, qnx::rm::KIND_DATA, 0, 0)},
                      Garbage{"HugeSize", frameBytes(qnx::rm::FRAME_MAGIC, qnx::rm::KIND_DEVCTL, 0xffffffffu, 16)},
                      Garbage{"ShortPayload", frameBytes(qnx::rm::FRAME_MAGIC, qnx::rm::KIND_DEVCTL, 100, 10)}),
    [](const ::testing::TestParamInfo<Garbage>& info) { return std::string(info.param.name); });

TEST(ResourceManager, ServerSeesAClientProcessDie)
{
    LocalServer local;
    ChildProcess client([&](ChildProcess::Link& link) {
        const int fd = qnx::open(local.path.c_str(), O_RDWR);
        link.put(fd);
        long never = 0;
        // Nothing is sent for this, so the client keeps its connection open until it is killed.
        link.get(never, 60000);
        return 0;
    });
    long fd = -1;
    // The open has succeeded although the server has not been served yet, so the connection is
    // only waiting in the queue at this point.
    ASSERT_TRUE(client.link().get(fd));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(local.serveUntil([&] { return local.handler.connects == 1; }));
    EXPECT_EQ(local.server.clientPid(1), client.pid());
    client.kill();
    EXPECT_TRUE(local.serveUntil([&] { return local.handler.disconnects == 1; }));
    EXPECT_EQ(local.handler.lastGone, 1);
    EXPECT_EQ(local.server.clientPid(1), -1);
}

TEST(ResourceManager, ListenReplacesOnlyAStaleSocket)
{
    TempDir dir;
    EchoHandler handler;
    const std::string file = dir.path + "/file";
    const std::string link = dir.path + "/link";
    const std::string sock = dir.path + "/sock";
    ASSERT_EQ(std::system(("echo keep > '" + file + "'").c_str()), 0);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // Neither a file nor a link to one may be replaced. The lstat afterwards looks at the link
    // itself and shows that it is still there.
    for (const std::string& taken : {file, link}) {
        qnx::ResourceManagerServer server(handler);
        EXPECT_FALSE(server.listen(taken));
        EXPECT_EQ(errno, EEXIST);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A socket left behind by a server that died.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket's file and closing does not remove it, which leaves a name that
    // nobody listens on.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(stale);
    qnx::ResourceManagerServer server(handler);
    ASSERT_TRUE(server.listen(sock));
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Users other than the owner and the group get no access to the socket.
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST(ResourceManager, FilesAndFifosBehaveAsFiles)
{
    TempDir dir;
    const std::string file = dir.path + "/plain";
    const int w = qnx::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(w, 0);
    EXPECT_EQ(qnx::write(w, "abc", 3), 3);
    EXPECT_EQ(qnx::devctl(w, int(kEcho), nullptr, 0, nullptr), ENOTTY);
    EXPECT_EQ(qnx::close(w), 0);
    EXPECT_NE(::fcntl(w, F_GETFD), 0); // closed
    const int r = qnx::open(file.c_str(), O_RDONLY);
    // The descriptor is closed on exec although the caller did not ask for it.
    EXPECT_NE(::fcntl(r, F_GETFD) & FD_CLOEXEC, 0);
    char buf[8];
    EXPECT_EQ(qnx::read(r, buf, sizeof(buf)), 3);
    qnx::close(r);

    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both directions, the FIFO has this descriptor as a writer too, so a read of the
    // empty FIFO waits instead of reporting end of file.
    const int f = qnx::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(f, 0);
    // Nobody writes: an armed time-out ends the read.
    const uint64_t ns = 30000000u;
    ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, nullptr, &ns, nullptr), 0);
    EXPECT_EQ(qnx::read(f, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The failed read has used up the time-out, so the FIFO works as usual from here.
    EXPECT_EQ(qnx::write(f, "z", 1), 1);
    EXPECT_EQ(qnx::read(f, buf, sizeof(buf)), 1);
    qnx::close(f);
}

TEST(ResourceManager, DevctlToAServerThatDoesNotAnswerTimesOut)
{
    LocalServer local; // listens, never serves
    // Succeeds without a server at work, because the kernel queues the connection. Only the devctl
    // needs an answer, and that is where the time-out strikes.
    const int fd = qnx::open(local.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t ns = 30000000u;
    ASSERT_EQ(qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, nullptr, &ns, nullptr), 0);
    uint8_t data[4] = {};
    int info = -1;
    EXPECT_EQ(qnx::devctl(fd, int(kEcho), data, sizeof(data), &info), ETIMEDOUT);
    EXPECT_EQ(info, -1);
    qnx::close(fd);
}

// A stopped server takes no connections and its queue of pending ones fills;
// an open then ends at the armed time-out instead of waiting for room.
TEST(ResourceManager, OpenOfAServerThatTakesNoConnectionsEndsAtTheArmedTimeOut)
{
    LocalServer local; // listens, never serves
    const testsupport::FullListenQueue queue(local.path);
    ASSERT_TRUE(queue.full());
    // Gives 0 when the open succeeds, its errno when it fails, and -1 when the time-out could not
    // be armed, which no errno equals.
    auto openWithin30ms = [&] {
        const uint64_t ns = 30000000u;
        if (qnx::TimerTimeout(CLOCK_MONOTONIC, qnx::TIMEOUT_SEND | qnx::TIMEOUT_REPLY, nullptr, &ns, nullptr) != 0)
            return -1;
        const int fd = qnx::open(local.path.c_str(), O_RDWR);
        if (fd < 0)
            return errno;
        qnx::close(fd);
        return 0;
    };
    // In a child, so that an open that waits for ever fails the test.
    ChildProcess opener([&](ChildProcess::Link& link) {
        link.put(openWithin30ms());
        return 0;
    });
    long result = -1;
    ASSERT_TRUE(opener.link().get(result)) << "the open waited past its time-out";
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_EQ(opener.wait(), 0);
    // With room in the queue again the same open goes through.
    ASSERT_GE(local.server.serveOnce(0), 1);
    EXPECT_EQ(openWithin30ms(), 0);
}

} // namespace
