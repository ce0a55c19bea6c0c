/*
 * Exercises a device class with timed reads, writes and control calls against real kernel objects:
 * a plain file, FIFOs and a local device server. The calls report a result, and the tests then
 * read getLastError() and in places errno, so those checks have to follow the call directly.
 * DeviceServer plays the far end of the control calls. One test runs it in a child process and
 * judges it by the exit code, another runs it on a thread so that both sides can share an event.
 * In both, the client's disconnect is what stops the server loop.
 */
#include "framework/CVQIODevice.h"
#include "framework/CVQThreadCtrl.h"
#include "platform/ResourceManager.h"
#include "tests/framework/FrameworkTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::TempDir;

constexpr int kVersionCommand = 0x40060502;
constexpr int kRefusedCommand = 0x2;
constexpr int kSlowCommand = 0x3;

// A device server as the trace server would be: answers the version query,
// refuses one command, keeps one waiting, and greets each client with data.
class DeviceServer : public qnx::ResourceManagerServer::IHandler {
public:
    // The return value is the status the client sees: 0 makes devctl() succeed, and another value
    // arrives there as errno. Bytes put into data and the number put into info travel back with
    // the answer.
    int onDevctl(int, uint32_t command, std::vector<uint8_t>& data, int& info) override
    {
        switch (command) {
        case kVersionCommand: {
            const uint16_t version[3] = {1, 8, 3};
            // Replaces whatever the client sent with the six bytes of three 16-bit words, which
            // the client reads back as 1, 8 and 3.
            data.assign(reinterpret_cast<const uint8_t*>(version), reinterpret_cast<const uint8_t*>(version) + 6);
            info = 77;
            return 0;
        }
        case kSlowCommand:
            // Blocks the thread that runs the server, so no other request or disconnect is handled
            // until the test sets the event or the wait ends.
            mSlowAnswer.wait();
            return 0;
        default:
            return EPERM;
        }
    }
    void onConnect(int client) override { mServer->sendData(client, "hi", 2); }
    void onWrite(int, const uint8_t* data, size_t size) override
    {
        // Appends rather than assigns, so the text is complete even if it arrives in more than one
        // piece.
        mWritten.append(reinterpret_cast<const char*>(data), size);
    }
    // Ends run(), which lets the child process return its verdict and the serving thread be
    // joined.
    void onDisconnect(int) override { mServer->stop(); }

    // Set after construction, because the server's constructor already needs the handler. It must
    // be set before a client connects, since onConnect() and onDisconnect() use it unchecked.
    qnx::ResourceManagerServer* mServer = nullptr;
    testsupport::Event mSlowAnswer;
    std::string mWritten;
};

TEST(IoDevice, SecondOpenFailsAndLeavesTheDeviceOpen)
{
    TempDir dir;
    const std::string path = dir.write("device", "abc");
    CVQIODevice device;
    EXPECT_FALSE(device.isOpened());
    ASSERT_TRUE(device.open(path.c_str(), CVQIODevice::Read));
    EXPECT_EQ(CVQIODevice::NoError, device.getLastError());
    // The refused second open must not replace or close the first descriptor. The read below
    // proves it by still getting all three bytes from the start of the file.
    EXPECT_FALSE(device.open(path.c_str(), CVQIODevice::Read));
    EXPECT_EQ(CVQIODevice::Failed, device.getLastError());
    EXPECT_TRUE(device.isOpened());
    // Zeroed, because read() delivers three bytes without a terminator and the string comparison
    // needs one.
    char buffer[8] = {};
    EXPECT_EQ(3, device.read(buffer, sizeof(buffer), 1000));
    EXPECT_STREQ("abc", buffer);
    EXPECT_TRUE(device.close());
    EXPECT_FALSE(device.isOpened());
}

TEST(IoDevice, OpenAndCloseFailuresSetLastErrorThree)
{
    TempDir dir;
    CVQIODevice device;
    EXPECT_FALSE(device.open(dir.file("missing").c_str(), CVQIODevice::Read));
    EXPECT_EQ(CVQIODevice::Failed, device.getLastError());
    // A null name is an assertion (its call-stack file lands in the temporary root).
    EXPECT_FALSE(device.open(nullptr, CVQIODevice::ReadWrite));
    EXPECT_EQ(CVQIODevice::Failed, device.getLastError());
    EXPECT_FALSE(device.close());
    EXPECT_EQ(CVQIODevice::Failed, device.getLastError());
    // Closing a device that is not open leaves errno at EBADF, and the getLastError() call in
    // between must not disturb it.
    EXPECT_EQ(EBADF, errno);
}

TEST(IoDevice, ReadOnASilentFifoTimesOut)
{
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    CVQIODevice device;
    // Read and write: the open does not wait for a writer, and none ever writes.
    ASSERT_TRUE(device.open(path.c_str(), CVQIODevice::ReadWrite));
    char buffer[8];
    const auto start = Clock::now();
    // A time-out gives 0 and not -1, so getLastError() is what tells the caller that the wait ran
    // out.
    EXPECT_EQ(0, device.read(buffer, sizeof(buffer), 500));
    // Just a lower bound is checked, on a steady clock, so a busy machine cannot make the test
    // fail.
    EXPECT_GE(Clock::now() - start, milliseconds(500));
    EXPECT_EQ(CVQIODevice::TimedOut, device.getLastError());
    // The device stays usable.
    EXPECT_EQ(2, device.write("ok", 2, 1000));
    EXPECT_EQ(2, device.read(buffer, sizeof(buffer), 1000));
    EXPECT_EQ(CVQIODevice::NoError, device.getLastError());
}

TEST(IoDevice, ReadWithoutTimeOutKeepsWaitingThroughSignals)
{
    testsupport::InterruptingSignal signal;
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    CVQIODevice device;
    ASSERT_TRUE(device.open(path.c_str(), CVQIODevice::ReadWrite));

    std::atomic<int> readerTid{0};
    // Starts at a value that is not a byte count. As long as it is still -5, read() has not
    // returned.
    std::atomic<int> result{-5};
    std::thread reader([&] {
        // Published before the read begins, so that the main thread knows which thread to
        // interrupt.
        readerTid = CVQThreadCtrl::getCurrentThreadId();
        char buffer[8];
        result = device.read(buffer, sizeof(buffer), -1);
    });
    // Fetched before join(), after which the handle no longer refers to a thread.
    const pthread_t readerHandle = reader.native_handle();
    (void)testsupport::eventually([&] { return readerTid.load() != 0; },
                                  static_cast<int>(milliseconds(testsupport::kEventBound).count()), 1);
    EXPECT_TRUE(signal.interrupt(readerHandle, readerTid, 3));
    // The interruptions must not surface as a result: a read without a time limit goes back to
    // waiting.
    EXPECT_EQ(-5, result.load());
    // This open does not block, because the device already holds the read end of the FIFO.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(-1, writer);
    ASSERT_EQ(4, ::write(writer, "data", 4));
    reader.join();
    ::close(writer);
    EXPECT_EQ(4, result.load());
    EXPECT_EQ(CVQIODevice::NoError, device.getLastError());
}

// The server runs in another process; the device reaches it through its socket.
TEST(IoDevice, DevctlReturnsTheServersStatusAndData)
{
    TempDir dir;
    const std::string path = dir.file("kt7trace-register");
    testsupport::ChildProcess child([&](testsupport::ChildProcess::Link& link) {
        DeviceServer handler;
        qnx::ResourceManagerServer server(handler);
        handler.mServer = &server;
        const bool listening = server.listen(path);
        // Tells the parent whether the socket exists. The parent waits for this before it opens
        // the device, otherwise the open could come too early.
        link.put(listening ? 1 : 0);
        if (!listening) {
            return 2;
        }
        server.run(20000);
        // The exit code carries the verdict on the server side: 0 if exactly "frame" was written,
        // 1 if not, and 2 above if listening failed.
        return handler.mWritten == "frame" ? 0 : 1;
    });
    long listening = 0;
    ASSERT_TRUE(child.link().get(listening));
    ASSERT_EQ(1, listening);

    {
        // The device lives in an inner scope, so it is gone before child.wait() and the server
        // sees the disconnect that ends its loop.
        CVQIODevice device;
        ASSERT_TRUE(device.open(path.c_str(), CVQIODevice::ReadWrite));
        uint16_t version[3] = {};
        int info = 0;
        EXPECT_TRUE(device.devctl(kVersionCommand, version, sizeof(version), &info, 2000));
        EXPECT_EQ(CVQIODevice::NoError, device.getLastError());
        EXPECT_EQ(1, version[0]);
        EXPECT_EQ(8, version[1]);
        EXPECT_EQ(3, version[2]);
        EXPECT_EQ(77, info);

        // An error status: last error 3 and errno the server's status.
        EXPECT_FALSE(device.devctl(kRefusedCommand, version, sizeof(version), nullptr, -1));
        EXPECT_EQ(CVQIODevice::Failed, device.getLastError());
        EXPECT_EQ(EPERM, errno);

        char greeting[8] = {};
        // The greeting was sent on connecting, before the two control calls. Their answers must
        // neither swallow these bytes nor be mixed up with them.
        EXPECT_EQ(2, device.read(greeting, sizeof(greeting), 2000));
        EXPECT_STREQ("hi", greeting);
        EXPECT_EQ(5, device.write("frame", 5, 2000));
    }
    EXPECT_EQ(0, child.wait());
}

TEST(IoDevice, DevctlThatIsNotAnsweredInTimeTimesOut)
{
    TempDir dir;
    const std::string path = dir.file("slow");
    DeviceServer handler;
    qnx::ResourceManagerServer server(handler);
    handler.mServer = &server;
    ASSERT_TRUE(server.listen(path));
    std::thread serving([&] { server.run(20000); });

    CVQIODevice device;
    ASSERT_TRUE(device.open(path.c_str(), CVQIODevice::ReadWrite));
    const auto start = Clock::now();
    // The handler is still held by its event, so the 300 ms pass without an answer.
    EXPECT_FALSE(device.devctl(kSlowCommand, nullptr, 0, nullptr, 300));
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    EXPECT_EQ(CVQIODevice::TimedOut, device.getLastError());
    EXPECT_EQ(ETIMEDOUT, errno);
    // The order matters: the serving thread sits inside onDevctl() and can notice the disconnect
    // after it is released. Joining before the close would wait for run() to reach its own limit.
    handler.mSlowAnswer.set();
    EXPECT_TRUE(device.close());
    serving.join();
}

} // namespace
