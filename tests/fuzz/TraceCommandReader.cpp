// Command bytes of any content from the trace device: reading and executing
// them must neither crash nor allocate beyond the payload bound.
#include "FuzzSetup.h"

#include "framework/trace/CVQTraceCallback.h"
#include "framework/trace/CVQTraceChannel.h"
#include "framework/trace/CVQTraceScopeDef.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CVQTraceScopeDef gsTraceServerScopeDef_fuzz_CCommand_a("fuzz_CCommand", "a");

int withParams(int argument)
{
    return argument;
}

CVQTraceCallbackDef gCallback(&withParams, "fuzzCallback", "typed parameters");
CVQTraceCallbackParam gNumber(gCallback, "number", VQTraceCallbackType::eInt);
CVQTraceCallbackParam gText(gCallback, "text", VQTraceCallbackType::eString);
CVQTraceCallbackParam gBytes(gCallback, "bytes", VQTraceCallbackType::eArray);

// Unknown commands and console trace are printed through the C streams
// stdout and stderr. Those two are pointed at a file of the run's root that
// holds the output of the latest input only. The process's descriptors 1 and
// 2 stay as they are: libFuzzer prints its statistics through a stream of its
// own made before this runs, and the sanitizers write their reports to
// descriptor 2 directly, so both stay visible.
FILE* gSystemOutput = nullptr;

std::string const& deviceFile()
{
    static std::string const path = [] {
        std::string const root = fuzzsetup::root();
        (void)mkdir((root + "/dev").c_str(), 0700);
        (void)mkdir((root + "/dev/kt7trace").c_str(), 0700);
        gSystemOutput = std::fopen((root + "/output").c_str(), "w");
        if (gSystemOutput != nullptr) {
            stdout = gSystemOutput;
            stderr = gSystemOutput;
        }
        return root + "/dev/kt7trace/fuzz";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FILE* f = std::fopen(deviceFile().c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (gSystemOutput != nullptr) {
        std::rewind(gSystemOutput);
        (void)ftruncate(fileno(gSystemOutput), 0);
    }
    // The helper has no channel: commands run, their replies go nowhere.
    CVQTraceChannel channel("fuzz");
    if (!channel.connect()) {
        return 0;
    }
    for (size_t i = 0; i <= size && channel.isConnected(); ++i) {
        channel.readMessage(0);
    }
    if (gSystemOutput != nullptr) {
        std::fflush(gSystemOutput);
    }
    return 0;
}
