/*
 * Checks that a text event counts as added even on a kernel without event tracing while a null
 * text is refused, and that a version object has the layout of three 16-bit words.
 */
#include "framework/CVQVersion.h"
#include "framework/VQKernelTrace.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(KernelTrace, KernelWithoutEventTracingIsNoFailure)
{
    EXPECT_TRUE(VQKernelTrace::addStringUserEvent(768 + 2, "[ERROR] tuner lost"));
    EXPECT_FALSE(VQKernelTrace::addStringUserEvent(768, nullptr));
}

TEST(Version, IsThreeWordsAsTheServerSendsThem)
{
    const unsigned short words[3] = {1, 8, 0};
    CVQVersion version(CVQVersion::invalid);
    EXPECT_EQ(0, version.mMajor + version.mMinor + version.mThird);
    // Works as long as the object starts with its three words and has no gaps between them.
    memcpy(&version, words, sizeof(words));
    const CVQVersion copy(version);
    EXPECT_EQ(1, copy.mMajor);
    EXPECT_EQ(8, copy.mMinor);
    EXPECT_EQ(0, copy.mThird);
}

} // namespace
