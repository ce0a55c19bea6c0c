// Standard output and standard error on one console take turns by whole lines: a line of
// one stream waits while the other stream's print is handing its line over, and goes as
// soon as that line ends; a line that a returned print left unfinished holds nobody.
// The console here takes everything, so nothing may be counted as dropped but what did
// not fit the wait.
#include "platform/ConsoleOutlet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using qnx::ConsoleOutlet;

namespace {

class ConsoleOutletTurnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::pipe2(mFds, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_GT(::fcntl(mFds[1], F_SETPIPE_SZ, 1024 * 1024), 0);
        mOutput.reset(new ConsoleOutlet(mFds[1], "standard output"));
        mError.reset(new ConsoleOutlet(*mOutput, "standard error"));
        // Only its lock is used: whoever holds it is printing on standard output.
        mOutputStream = std::tmpfile();
        ASSERT_NE(mOutputStream, nullptr);
        mOutput->printsFor(mOutputStream);
    }

    void TearDown() override
    {
        mError.reset();
        mOutput.reset();
        if (mOutputStream != nullptr) {
            (void)std::fclose(mOutputStream);
        }
        ::close(mFds[0]);
        ::close(mFds[1]);
    }

    std::string read()
    {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(mFds[0], chunk, sizeof chunk)) > 0) {
            mRead.append(chunk, static_cast<size_t>(n));
        }
        return mRead;
    }

    static void put(ConsoleOutlet& outlet, std::string const& text) { (void)outlet.put(text.data(), text.size()); }

    // A print of standard output under way in another thread: it holds the stream's lock
    // from begun until it is let go, and hands its line over in two pieces.
    class OutputPrint {
    public:
        OutputPrint(ConsoleOutletTurnsTest& test, std::string const& begun, std::string const& rest)
            : mThread([this, &test, begun, rest] {
                  ::flockfile(test.mOutputStream);
                  put(*test.mOutput, begun);
                  std::unique_lock<std::mutex> lock(mLock);
                  mBegun = true;
                  mChanged.notify_all();
                  mChanged.wait(lock, [this] { return mLetGo; });
                  put(*test.mOutput, rest);
                  ::funlockfile(test.mOutputStream);
              })
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [this] { return mBegun; });
        }
        ~OutputPrint() { finish(); }

        void finish()
        {
            {
                std::lock_guard<std::mutex> lock(mLock);
                mLetGo = true;
                mChanged.notify_all();
            }
            if (mThread.joinable()) {
                mThread.join();
            }
        }

    private:
        std::mutex mLock;
        std::condition_variable mChanged;
        bool mBegun = false;
        bool mLetGo = false;
        std::thread mThread;
    };

    int mFds[2] = {-1, -1};
    std::unique_ptr<ConsoleOutlet> mOutput;
    std::unique_ptr<ConsoleOutlet> mError;
    FILE* mOutputStream = nullptr;
    std::string mRead;
};

} // namespace

TEST_F(ConsoleOutletTurnsTest, ALineWaitsWhileTheOtherStreamsPrintHandsItsLineOver)
{
    OutputPrint print(*this, "Current version = ", "1.2\n");
    put(*mError, "first error\n");
    put(*mError, "second ");
    put(*mError, "error\n");
    EXPECT_EQ(read(), "Current version = ");
    print.finish();
    EXPECT_EQ(read(), "Current version = 1.2\nfirst error\nsecond error\n");
    EXPECT_EQ(mError->dropped(), 0u);
    EXPECT_EQ(mOutput->dropped(), 0u);
}

TEST_F(ConsoleOutletTurnsTest, ALineLeftUnfinishedByAReturnedPrintHoldsNobody)
{
    // As the version text is printed: no line break, flushed, the print returned.
    put(*mOutput, "Current version = 1.2");
    put(*mError, "an error\n");
    EXPECT_EQ(read(), "Current version = 1.2an error\n");
    // What standard output prints next begins behind it.
    put(*mOutput, "next\n");
    EXPECT_EQ(read(), "Current version = 1.2an error\nnext\n");
    EXPECT_EQ(mError->dropped(), 0u);
    EXPECT_EQ(mOutput->dropped(), 0u);
}

TEST_F(ConsoleOutletTurnsTest, LinesBeyondTheWaitAreDroppedAndCountedOnce)
{
    std::string const line = std::string(999, 'e') + "\n";
    size_t const fit = ConsoleOutlet::kMaxWaiting / line.size();
    {
        OutputPrint print(*this, "begun ", "ended\n");
        for (size_t i = 0; i < fit + 3; ++i) {
            put(*mError, line);
        }
        // A line of several pieces whose beginning does not fit is dropped whole.
        put(*mError, "part " + std::string(line.size(), 'p'));
        put(*mError, "of one\n");
        EXPECT_EQ(mError->dropped(), 4u);
    }
    put(*mError, "after\n");
    std::string expected = "begun ended\n";
    for (size_t i = 0; i < fit; ++i) {
        expected += line;
    }
    expected += std::string(program_invocation_short_name) + ": 4 line(s) dropped while standard error took none\n";
    EXPECT_EQ(read(), expected + "after\n");
    EXPECT_EQ(mError->dropped(), 0u);
}

TEST_F(ConsoleOutletTurnsTest, TheEndSendsWhatWaitsBehindALineNobodyEnds)
{
    OutputPrint print(*this, "begun and never ended", "");
    put(*mError, "last words\n");
    EXPECT_EQ(read(), "begun and never ended");
    timespec deadline{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &deadline), 0);
    deadline.tv_sec += 5;
    EXPECT_TRUE(mError->finish(deadline));
    EXPECT_EQ(read(), "begun and never endedlast words\n");
}
