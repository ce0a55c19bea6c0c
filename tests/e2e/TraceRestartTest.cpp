// The trace server is a link radiomux lives without: when it crashes and is
// started again, radiomux registers again by itself, so a developer can watch
// and steer the running service without restarting it.
#include "tests/e2e/E2EFixture.h"
#include "tests/support/CpuTime.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using testsupport::E2ESystem;
using testsupport::HeadUnitClient;

namespace {

class E2ETraceRestartTest : public E2ETest {
protected:
    // Waits, bounded, until the trace log holds text after its first from bytes.
    bool waitTraceAfter(size_t from, std::string const& text)
    {
        return testsupport::eventually([&] {
            std::string const log = mSystem.traceLog();
            return log.size() > from && log.find(text, from) != std::string::npos;
        });
    }

    // Sends a tool command and waits for radiomux's answer to the process
    // query behind it: commands run in order, so the first has been executed.
    bool commandExecuted(std::string const& line)
    {
        size_t const from = mSystem.traceLog().size();
        mSystem.traceCommand(line);
        mSystem.traceCommand("process");
        return waitTraceAfter(from, "process " + std::to_string(mSystem.radiomux().pid()) + " ");
    }

    void invokeStation()
    {
        HeadUnitClient::Answer const answer =
            mSystem.bus().invoke(E2ESystem::kStationBus, "requestForceUpdate", "{\"updateId\":2}");
        EXPECT_EQ(answer.result, "{\"code\":0,\"description\":\"success\"}");
    }
};

} // namespace

TEST_F(E2ETraceRestartTest, CrashedTraceServerStartedAgainIsRejoinedAndSteersRadiomux)
{
    ASSERT_TRUE(mSystem.waitStationService()) << mSystem.radiomux().output();
    ASSERT_TRUE(mSystem.waitTrace(" radiomux_")) << mSystem.traceLog();

    mSystem.killTraceServer();
    // While no server is there radiomux waits between its attempts: over a few
    // of them the whole process uses a small part of one processor.
    pid_t const pid = mSystem.radiomux().pid();
    double const before = testsupport::processCpuSeconds(pid);
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const after = testsupport::processCpuSeconds(pid);
    double const wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    EXPECT_LT((after - before) * 1000.0, wallMs / 4) << "radiomux spins while the trace server is away";

    ASSERT_TRUE(mSystem.startTraceServerAgain()) << mSystem.error();
    ASSERT_TRUE(mSystem.waitTrace("connected ")) << mSystem.traceLog();
    // The new server learns each scope again before its first line.
    invokeStation();
    ASSERT_TRUE(mSystem.waitTrace(" radiomux_CVIVIZUTKPTunerStationServer")) << mSystem.traceLog();

    // The tool steers radiomux again: a filter set through it reaches the
    // process (its scope list shows the new level) and the lines go on.
    ASSERT_TRUE(commandExecuted("scopes")) << mSystem.traceLog();
    ASSERT_TRUE(commandExecuted("filter radiomux_CVIVIZUTKPTunerStationServer 46")) << mSystem.traceLog();
    size_t const listed = mSystem.traceLog().size();
    mSystem.traceCommand("scopes");
    EXPECT_TRUE(testsupport::eventually([&] {
        std::istringstream lines(mSystem.traceLog().substr(listed));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("scope ", 0) == 0 && line.find(" 46 01 ") != std::string::npos &&
                line.find(" radiomux_CVIVIZUTKPTunerStationServer") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << mSystem.traceLog().substr(listed);
    size_t const steered = mSystem.traceLog().size();
    invokeStation();
    EXPECT_TRUE(waitTraceAfter(steered, " radiomux_CVIVIZUTKPTunerStationServer")) << mSystem.traceLog();
    EXPECT_TRUE(mSystem.radiomux().running());
}
