// Command bytes of any content from the trace device: reading and executing
// them must neither crash nor allocate beyond the payload bound.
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

std::string const& deviceFile()
{
    static std::string const path = [] {
        char dir[] = "/tmp/tracecommandfuzz.XXXXXX";
        std::string const root = mkdtemp(dir) == nullptr ? "/tmp" : dir;
        setenv("VQ_PLATFORM_ROOT", root.c_str(), 1);
        (void)mkdir((root + "/dev").c_str(), 0700);
        (void)mkdir((root + "/dev/kt7trace").c_str(), 0700);
        (void)freopen("/dev/null", "w", stderr); // unknown commands are reported there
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
    // The helper has no channel: commands run, their replies go nowhere.
    CVQTraceChannel channel("fuzz");
    if (!channel.connect()) {
        return 0;
    }
    for (size_t i = 0; i <= size && channel.isConnected(); ++i) {
        channel.readMessage(0);
    }
    return 0;
}
