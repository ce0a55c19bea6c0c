// radiomux ignores SIGPIPE, so that a reader of its output that goes costs lines, not the
// process. A child it starts must not inherit that: libdbus starts one when the session
// bus is to be autolaunched (no bus address, a display set), and what the child runs
// expects a broken pipe to end it, as every program does. The test puts a dbus-launch of
// its own in front of the system's (an overlay over /usr/bin, in a mount namespace of
// radiomux's own) that records the signals it was started with.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/TempPlatformRoot.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

using testsupport::E2EOptions;

namespace {

std::string readAll(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class E2EChildSignalsTest : public E2ETest {
protected:
    E2EOptions options() const override
    {
        E2EOptions o;
        o.startRadiomux = false;
        return o;
    }

    void SetUp() override
    {
        E2ETest::SetUp();
        mBin = mSystem.root() + "/launch-bin";
        testsupport::makeDirs(mBin);
        mRecord = mSystem.root() + "/dbus-launch.status";
        std::ofstream(mBin + "/dbus-launch") << "#!/bin/sh\ngrep '^Sig' /proc/self/status > '" << mRecord
                                              << "'\nexit 1\n";
        ASSERT_EQ(::chmod((mBin + "/dbus-launch").c_str(), 0755), 0);
        // Only a process that may make a mount namespace and an overlay can run the case.
        std::string const overlay = "mount -t overlay overlay -o lowerdir='" + mBin + "':/usr/bin /usr/bin";
        std::string const probe = "unshare -m --propagation private sh -c \"" + overlay +
                                  " && test -x /usr/bin/dbus-launch\" >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            GTEST_SKIP() << "needs a mount namespace and an overlay over /usr/bin (root)";
        }
        // No session bus address and no runtime directory's bus, but a display: libdbus
        // autolaunches.
        mSystem.radiomux().setLauncher({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                        overlay + " && exec env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "
                                                  "DISPLAY=:77 \"$@\"",
                                        "sh"});
    }

    std::string mBin;
    std::string mRecord;
};

} // namespace

TEST_F(E2EChildSignalsTest, TheAutolaunchChildStartsWithBrokenPipesAtTheirDefault)
{
    ASSERT_TRUE(mSystem.radiomux().start(std::string(RADIOMUX_BINARY_DIR) + "/app/radiomux", mSystem.root(), {}));
    // The launch fails (the stand-in starts no bus): radiomux ends as without a bus.
    EXPECT_EQ(mSystem.radiomux().waitExit(15000), 1) << mSystem.radiomux().output();
    std::string const signals = readAll(mRecord);
    ASSERT_NE(signals.find("SigIgn:"), std::string::npos) << "dbus-launch was not started:\n"
                                                          << mSystem.radiomux().output();
    std::string const ignored = signals.substr(signals.find("SigIgn:") + 7);
    unsigned long long const mask = std::strtoull(ignored.c_str(), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0ULL) << "the child started with SIGPIPE ignored: " << signals;
}
