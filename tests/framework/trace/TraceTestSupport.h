// Shared pieces of the trace tests: a temporary platform root, a trace device
// that is a plain file (so the written bytes can be read back), and a small
// frame reader; a live trace thread.
#pragma once

#include "framework/CVQThreadCtrl.h"
#include "framework/trace/CTraceThread.h"
#include "framework/trace/CVQTraceChannel.h"
#include "framework/trace/CVQTraceHelper.h"
#include "framework/trace/IVQTracePersistence.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

struct TestFrame {
    uint8_t type;
    uint8_t subtype;
    uint16_t length;
    std::vector<uint8_t> body;
};

inline std::vector<uint8_t> readFileBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<TestFrame> splitFrames(std::vector<uint8_t> const& bytes)
{
    std::vector<TestFrame> frames;
    size_t pos = 0;
    while (bytes.size() - pos >= 8) {
        uint8_t const* h = &bytes[pos];
        uint32_t const n = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
        if (bytes.size() - pos - 8 < n) {
            break;
        }
        frames.push_back(TestFrame{h[0], h[1], uint16_t(h[2] | h[3] << 8), std::vector<uint8_t>(h + 8, h + 8 + n)});
        pos += 8 + n;
    }
    EXPECT_EQ(pos, bytes.size()) << "trailing bytes after the last frame";
    return frames;
}

inline uint32_t le32(std::vector<uint8_t> const& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline uint16_t le16(std::vector<uint8_t> const& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// A temporary platform root with /dev/kt7trace/ and the system log in a file.
class TraceRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tracetest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        setenv("VQ_PLATFORM_ROOT", mRoot.c_str(), 1);
        ASSERT_EQ(mkdir((mRoot + "/dev").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((mRoot + "/dev/kt7trace").c_str(), 0700), 0);
        mSlog = mRoot + "/slog";
        setenv("VQ_SLOG_FILE", mSlog.c_str(), 1);
    }

    void TearDown() override
    {
        CVQTraceHelper::getInstance().setChannel(nullptr);
        std::string const cmd = "rm -rf '" + mRoot + "'";
        (void)!std::system(cmd.c_str());
    }

    std::string devicePath(std::string const& name) const { return mRoot + "/dev/kt7trace/" + name; }

    // Makes the device of name a plain file, so that connect() opens it.
    void makeFileDevice(std::string const& name) const { std::ofstream(devicePath(name), std::ios::binary).flush(); }

    std::string slog() const
    {
        std::ifstream in(mSlog);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string mRoot;
    std::string mSlog;
};

// The trace helper connected to a device that is a plain file named radiomux.
class TraceFileDeviceTest : public TraceRootTest {
protected:
    void SetUp() override
    {
        TraceRootTest::SetUp();
        makeFileDevice("radiomux");
        CVQTraceHelper& helper = CVQTraceHelper::getInstance();
        helper.setProcessName("radiomux");
        helper.setChannel(&mChannel);
        ASSERT_TRUE(mChannel.connect());
    }

    std::vector<TestFrame> frames() { return splitFrames(readFileBytes(devicePath("radiomux"))); }

    CVQTraceChannel mChannel{"radiomux"};
};

// A live trace thread of this process, as start-up makes it (no settings store);
// the fixture's TearDown calls stopThread() before it ends its trace servers.
class TraceThreadRootTest : public TraceRootTest {
protected:
    void startThread(std::vector<char const*> args)
    {
        mArgs = args;
        mArgs.insert(mArgs.begin(), "radiomux");
        mConfig = std::make_unique<CTraceThread::CVQConfig>(int(mArgs.size()), const_cast<char**>(mArgs.data()),
                                                            "radiomux", CVQNullTracePersistence::sInstance);
        mThread = std::make_unique<CTraceThread>(*mConfig);
        mTid = CVQThreadCtrl::startThread(*mThread, false, -1, 32768);
        ASSERT_NE(mTid, 0);
    }

    void stopThread()
    {
        if (mThread) {
            mThread->stop();
            if (mTid != 0) {
                EXPECT_EQ(CVQThreadCtrl::join(mTid, 10000), 0);
            }
            mThread.reset();
        }
        if (mConfig) {
            delete mConfig->mpChannel; // the process would keep it to its end
        }
    }

    std::vector<char const*> mArgs;
    std::unique_ptr<CTraceThread::CVQConfig> mConfig;
    std::unique_ptr<CTraceThread> mThread;
    int mTid = 0;
};
