// The buffer and cache options of the trace helper reach the channel only
// with values it accepts; any other value leaves the channel as it was.
#include "tests/framework/trace/TraceTestSupport.h"

#include "framework/trace/CVQTraceMessageData.h"

#include <ostream>

constexpr unsigned int kCacheBefore = 3;

struct TraceOptionCase {
    char const* option;
    unsigned int queuedAfterOneFrame; // the buffer holds the first frame back
    unsigned int cacheSize;
};

std::ostream& operator<<(std::ostream& out, TraceOptionCase const& c)
{
    return out << c.option;
}

class TraceOptionsTest : public TraceFileDeviceTest, public ::testing::WithParamInterface<TraceOptionCase> {};

TEST_P(TraceOptionsTest, OnlyAcceptedValuesReachTheChannel)
{
    // A cache set before shows whether a refused value left it alone.
    mChannel.setCacheSize(kCacheBefore);
    char const* argv[] = {"radiomux", GetParam().option};
    CVQTraceHelper::getInstance().initialize(2, argv, false);
    EXPECT_EQ(mChannel.getCacheSize(), GetParam().cacheSize);

    CVQTraceMessageData frame(38, 0, 16);
    frame.writeUInt8(1);
    frame.setLength(1);
    mChannel.writeMessage(frame);
    EXPECT_EQ(mChannel.getQueuedCount(), GetParam().queuedAfterOneFrame);
    EXPECT_EQ(frames().size(), 1U - GetParam().queuedAfterOneFrame);
}

INSTANTIATE_TEST_SUITE_P(Options, TraceOptionsTest,
                         ::testing::Values(TraceOptionCase{"--buffsize=25", 0, kCacheBefore},
                                           TraceOptionCase{"--buffsize=21", 0, kCacheBefore},
                                           TraceOptionCase{"--buffsize=20", 1, kCacheBefore},
                                           TraceOptionCase{"--buffsize=0", 0, kCacheBefore},
                                           TraceOptionCase{"--buffsize=many", 0, kCacheBefore},
                                           TraceOptionCase{"--trcbuffsize=2", 1, kCacheBefore},
                                           TraceOptionCase{"--trcbuffsize=25", 0, kCacheBefore},
                                           TraceOptionCase{"--trccachesize=0", 0, kCacheBefore},
                                           TraceOptionCase{"--trccachesize=none", 0, kCacheBefore},
                                           TraceOptionCase{"--trccachesize=7", 0, 7}));
